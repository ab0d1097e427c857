/*
 * Connects the command services to the desktop functions of this platform by storing a small
 * lambda in each member. Nothing is looked up while installing; the work happens when a member is
 * later called. The lambdas mostly forward, and otherwise adapt types: candidates become JSON,
 * errors become OpenFailure, and looks at a drive get a fallback value.
 */
#include "qv-core/platform/platform_install.h"

#include <algorithm>
#include <cstdint>

#include "qv-core/assembly/core_services.h"
#include "qv-core/engine/kit_entries.h"
#include "qv-core/engine/kits.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_autostart.h"
#include "qv-core/platform/platform_candidates.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/platform/platform_open.h"
#include "qv-core/platform/platform_release.h"

namespace qv {
namespace {

OpenFailure open_failure(const ShellOpenError& e) { return OpenFailure{e.display_text(), e.code, e.display_text_en()}; }

}  // namespace

void install_platform(CoreServices& services) {
  CommandServices& s = services.command;
  s.autostart_state = [](const std::filesystem::path& d) { return autostart_state(d); };
  s.set_autostart = [](const std::filesystem::path& d, bool on) { return set_autostart(d, on); };
  s.list_candidates = [](CoreState&) -> Answer<Json> {
    JsonArray out;
    for (const Candidate& c : list_candidates()) out.push_back(serialize_candidate(c));
    return Json(std::move(out));
  };
  s.count_files_capped = [](const std::string& path, uint64_t cap) -> std::expected<uint64_t, int> {
    // Clamped before narrowing, since a bare cast would wrap: a cap of 4294967296 would become 0,
    // but here becomes 4294967295.
    return count_files_checked(path, static_cast<uint32_t>(std::min<uint64_t>(cap, UINT32_MAX)));
  };
  s.list_removable_drives = [] { return list_removable_drives(); };
  // Both look at the drive itself, which may not answer: unread free space is
  // 0 and an unread identity none, as for a drive that is not there.
  s.free_disk_gb = [](const std::string& root) {
    return look_at_drive<double>(root, [root] { return free_disk_gb(root); }).value_or(0);
  };
  s.device_identity = [](const std::string& p) {
    // The result is an optional inside an optional; value_or flattens it, so a look without an
    // answer and a drive without an identity both give none.
    return look_at_drive<std::optional<std::string>>(p, [p] { return device_identity(p); }).value_or(std::nullopt);
  };
  s.is_on_removable_drive = [](const std::string& p) { return is_on_removable_drive(p); };
  s.is_volume_root = [](const std::string& p) { return is_volume_root(p); };
  s.open_file_default_app = [](const std::string& path, const std::string& ext,
                               uint32_t page) -> std::expected<bool, OpenFailure> {
    auto r = qv::open_file_default_app(path, ext, page);
    if (!r) return std::unexpected(open_failure(r.error()));
    return *r;
  };
  s.reveal_in_file_manager = [](const std::string& path) -> std::expected<void, OpenFailure> {
    auto r = qv::reveal_in_file_manager(path);
    // This error is given no code, so open_failure does not fit; the zh text stands in when there
    // is no English one.
    if (!r) return std::unexpected(OpenFailure{r.error().zh, std::nullopt, r.error().en.value_or(r.error().zh)});
    return {};
  };
  s.open_error_text = [](std::optional<int64_t> code) {
    // A missing code is looked up as 1.
    return qv::open_error_text(code ? static_cast<int>(*code) : 1);
  };
  // The kit finder as the command services have it once every subsystem is in.
  services.on_demand.detect_offline_kit = [find = s.find_offline_kits] {
    // Uses the finder copied at install time, so find_offline_kits must be set before
    // install_platform runs; a later replacement is not seen here. Only a result of 2 counts as
    // detected.
    return detect_offline_kit(find, missing_kit_entries_bounded) == 2;
  };
}

}  // namespace qv
