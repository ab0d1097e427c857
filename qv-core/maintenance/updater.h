// The update commands: the update card's state and settings, and the check for
// a newer signed release. Settings live in the library (`update_check`,
// `update_skip`, and `update_url` for the feed address); the library lock is
// held only for those reads and writes, never across the network. Any thread.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"
#include "qv-core/records/update_feed.h"

namespace qv {

// What a running updater works with: the public key text and the current version.
struct UpdaterSetup {
  std::string key_hex;
  std::string current_version;
};
// The built-in key and this program's version.
UpdaterSetup built_in_updater_setup();

// The feed body is read whole into memory, never more than this.
inline constexpr size_t kFeedMaxBytes = 65'536;
inline constexpr std::string_view kSettingUpdateUrl = "update_url";

Json get_update_state(CoreState& core, const UpdaterSetup& setup);
std::expected<Json, ApiError> set_update_check(CoreState& core, bool on);
std::expected<Json, ApiError> skip_update_version(CoreState& core, const std::string& version);
// Never fails: every outcome is an answer with its reason.
Json check_for_update(CoreState& core, bool manual, const UpdaterSetup& setup);

// Fetches and parses the feed at the address; the failure text otherwise. The
// request ends early once `stop` (the core's stop flag) is set.
std::expected<Feed, std::string> fetch_update_manifest(const std::string& url,
                                                       const std::atomic<bool>* stop = nullptr);
// Deletes installers in "updates" that are not newer than the current version.
void clear_stale_installers(const std::filesystem::path& data_dir, const std::string& current_version);

}  // namespace qv
