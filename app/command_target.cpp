// The command target over the core: `open_core`, the dispatcher, and the least
// shutdown the program needs until the background threads plug in behind it.
#include "app/command_target.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "qv-core/events.h"
#include "qv-core/threads.h"
#include "qv-core/command_services.h"
#include "qv-core/core.h"
#include "qv-core/dispatch.h"
#include "qv-core/health.h"
#include "qv-core/log.h"
#include "qv-core/mail_records.h"
#include "qv-core/on_demand.h"
#include "qv-core/platform/platform_autostart.h"
#include "qv-core/platform/platform_candidates.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/platform/platform_open.h"
#include "qv-core/platform/platform_release.h"

namespace qv::app {
namespace {

class CoreTarget final : public CommandTarget {
 public:
  explicit CoreTarget(std::shared_ptr<CoreState> core) : core_(std::move(core)) {}

  std::expected<Json, ApiError> call(std::string_view cmd, const Json& args) override {
    return dispatch(core_, cmd, args);
  }

  void set_event_sink(EventSink sink) override {
    install_event_sinks(core_, [sink](std::string_view name, std::string payload) { sink(name, std::move(payload)); });
  }

  void start_background() override { start_background_threads(core_); }

  void shutdown() override {
    if (shut_.exchange(true)) return;
    shutdown_core(core_);
  }

  void log_info(std::string_view src, const BilingualText& text) override {
    log_activity(*core_, "info", src, std::nullopt, text);
  }

  std::shared_ptr<CoreState> core() const override { return core_; }

 private:
  std::shared_ptr<CoreState> core_;
  std::atomic<bool> shut_{false};
};

OpenFailure open_failure(const ShellOpenError& e) { return OpenFailure{e.display_text(), e.code}; }

}  // namespace

std::vector<std::string> missing_engine_entries(const std::filesystem::path& folder) {
  static constexpr std::string_view kNames[] = {"python", "wheels", "models"};
  std::vector<std::string> out;
  const std::string_view* it = std::begin(kNames);
  while (auto name = next_missing_entry(it, std::end(kNames), folder)) out.push_back(std::move(*name));
  return out;
}

void install_platform_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto s = std::make_shared<CommandServices>(default_command_services());
    s->autostart_state = [](const std::filesystem::path& d) { return autostart_state(d); };
    s->set_autostart = [](const std::filesystem::path& d, bool on) { return set_autostart(d, on); };
    s->list_candidates = [](CoreState&) -> Answer<Json> {
      JsonArray out;
      for (const Candidate& c : list_candidates()) out.push_back(serialize_candidate(c));
      return Json(std::move(out));
    };
    s->count_files_capped = [](const std::string& path, uint64_t cap) -> uint64_t {
      return count_files_capped(path, static_cast<uint32_t>(std::min<uint64_t>(cap, UINT32_MAX)));
    };
    s->list_removable_drives = [] { return list_removable_drives(); };
    s->free_disk_gb = [](const std::string& root) { return free_disk_gb(root); };
    s->device_identity = [](const std::string& p) { return device_identity(p); };
    s->is_on_removable_drive = [](const std::string& p) { return is_on_removable_drive(p); };
    s->open_file_default_app = [](const std::string& path, const std::string& ext,
                                  uint32_t page) -> std::expected<bool, OpenFailure> {
      auto r = qv::open_file_default_app(path, ext, page);
      if (!r) return std::unexpected(open_failure(r.error()));
      return *r;
    };
    s->reveal_in_file_manager = [](const std::string& path) -> std::expected<void, OpenFailure> {
      auto r = qv::reveal_in_file_manager(path);
      if (!r) return std::unexpected(OpenFailure{r.error(), std::nullopt});
      return {};
    };
    s->open_error_text = [](std::optional<int64_t> code) {
      return qv::open_error_text(code ? static_cast<int>(*code) : 1);
    };
    install_command_services(s);

    auto od = std::make_shared<OnDemandServices>(default_on_demand_services());
    od->detect_offline_kit = [] {
      auto svc = installed_command_services();
      return detect_offline_kit(svc->find_offline_kits, missing_engine_entries) == 2;
    };
    install_on_demand_services(std::move(od));
  });
}

std::expected<std::shared_ptr<CommandTarget>, ApiError> open_command_target(const std::filesystem::path& data_folder) {
  install_platform_services();
  auto core = open_core(data_folder);
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<CommandTarget>(std::make_shared<CoreTarget>(*core));
}

}  // namespace qv::app
