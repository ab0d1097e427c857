// The command target over the core: the assembled core, the dispatcher, the
// event sinks, the background threads and the orderly shutdown.
#include "app/command_target.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "qv-core/state/events.h"
#include "qv-core/state/threads.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/core/core.h"
#include "qv-core/commands/dispatch.h"
#include "qv-core/core/health.h"
#include "qv-core/core/log.h"
#include "qv-core/records/mail_records.h"
#include "qv-core/state/on_demand.h"

namespace qv::app {
namespace {

// Adapter that shares ownership of one core and forwards each operation to a free function of the
// core library, holding no command logic itself. open_command_target builds it once the core has
// opened; the only state it adds is the flag that guards shutdown.
class CoreTarget final : public CommandTarget {
 public:
  explicit CoreTarget(std::shared_ptr<CoreState> core) : core_(std::move(core)) {}

  std::expected<Json, ApiError> call(std::string_view cmd, const Json& args) override {
    return dispatch(core_, cmd, args);
  }

  void set_event_sink(EventSink sink) override {
    // The lambda keeps its own copy of the sink, so the caller's object need not outlive this
    // call.
    install_event_sinks(core_, [sink](std::string_view name, std::string payload) { sink(name, std::move(payload)); });
  }

  void start_background() override { start_background_threads(core_); }

  void shutdown() override {
    // exchange sets the flag and returns its old value in one atomic step: the first call sees
    // false and goes on, a later or overlapping one sees true and returns at once, without waiting
    // for the first to finish.
    if (shut_.exchange(true)) return;
    shutdown_core(core_);
  }

  void log_info(std::string_view src, const BilingualText& text) override {
    log_activity(*core_, "info", src, std::nullopt, text);
  }

  // Returned by value, so a caller's copy can keep the core alive after this target is gone.
  std::shared_ptr<CoreState> core() const override { return core_; }

 private:
  std::shared_ptr<CoreState> core_;
  std::atomic<bool> shut_{false};
};

}  // namespace

std::expected<std::shared_ptr<CommandTarget>, ApiError> open_command_target(const std::filesystem::path& data_folder) {
  auto core = open_assembled_core(data_folder);
  // A failed open passes its error on unchanged, and no target is made.
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<CommandTarget>(std::make_shared<CoreTarget>(*core));
}

}  // namespace qv::app
