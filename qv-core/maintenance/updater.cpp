// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/maintenance/updater.h"

#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/maintenance/update_http.h"
#include "qv-core/maintenance/update_rules.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Files any database error under the code "db" and keeps only the message of the converted error.
ApiError db_failure(const DbError& e) { return api_error_no_key("db", db_error_to_api_error(e).msg); }

// The answer of a check that ran but offers nothing. `reason` tells the cases apart: "no_key",
// "offline", "bad_sig", "latest" or "skipped".
Json no_offer(const std::string& current, std::string_view reason) {
  return Json::object({{"enabled", Json(true)},
                       {"current", Json(current)},
                       {"available", Json(nullptr)},
                       {"reason", Json(std::string(reason))}});
}

}  // namespace

UpdaterSetup built_in_updater_setup() { return {std::string(built_in_update_key()), current_app_version()}; }

Json get_update_state(CoreState& core, const UpdaterSetup& setup) {
  LibraryLock lk(core);
  Db& db = lk.db();
  // A library where the setting was never stored counts as switched on; check_for_update uses the
  // same default, so the card and the check agree.
  bool on = setting_get_bool(db, kSettingUpdateCheck).value_or(true);
  std::optional<std::string> skip = setting_get_string(db, kSettingUpdateSkip);
  // `available_in_build` says only that the key text is a usable key, not that a newer release
  // exists.
  return Json::object({{"on", Json(on)},
                       {"current", Json(setup.current_version)},
                       {"skip", skip ? Json(*skip) : Json(nullptr)},
                       {"available_in_build", Json(update_public_key(setup.key_hex).has_value())}});
}

std::expected<Json, ApiError> set_update_check(CoreState& core, bool on) {
  LibraryLock lk(core);
  if (auto r = setting_put_bool(lk.db(), kSettingUpdateCheck, on); !r) return std::unexpected(db_failure(r.error()));
  return Json(on);
}

std::expected<Json, ApiError> skip_update_version(CoreState& core, const std::string& version) {
  // Refused before the lock is taken, so what gets stored can be parsed again by check_for_update.
  // The text is saved trimmed but otherwise as given, a leading "v" included.
  if (!parse_update_version(version)) return std::unexpected(api_error_no_key("bad_version", version));
  LibraryLock lk(core);
  if (auto r = setting_put_string(lk.db(), kSettingUpdateSkip, std::string(trim_white_space(version))); !r)
    return std::unexpected(db_failure(r.error()));
  return Json(true);
}

std::expected<Feed, std::string> fetch_update_manifest(const std::string& url, const std::atomic<bool>* stop) {
  if (url.empty()) return std::unexpected(std::string("没有配置版本说明地址"));
  auto body = update_http_get(url, kFeedMaxBytes, stop);
  if (!body) return std::unexpected(body.error());
  // update_http_get returns up to one byte over the cap, so 65,537 bytes here means the feed was
  // too long and was cut. Testing this before parsing gives the right message instead of a format
  // error.
  if (body->size() > kFeedMaxBytes) return std::unexpected(std::string("版本说明文件太大"));
  auto feed = feed_from_json(*body);
  if (!feed) return std::unexpected(fill_template("格式不对：{}", {feed.error().message}));
  return *feed;
}

// Works by file name alone and leaves other names untouched. Among matching names only a version
// newer than the current one stays: with 1.9.0 running, 1.10.0 is kept and 1.9.0 is deleted. A
// version part that does not parse is deleted too, and if the current version does not parse,
// every matching file goes. A missing folder or a failed removal is passed over silently.
void clear_stale_installers(const fs::path& data_dir, const std::string& current_version) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / kUpdatesFolder, ec);
  if (ec) return;
  auto current = parse_update_version(current_version);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_sanitize(it->path().filename().string());
    std::string_view n = name;
    std::string_view version;
    if (!n.starts_with("morvanta-")) continue;
    // 19 is the prefix (9) plus the suffix (10). In "morvanta-setup.exe", 18 characters long, the
    // two share a hyphen, so both name tests pass and the length below would wrap without this
    // check.
    if (n.ends_with("-setup.exe") && n.size() >= 19) {
      // For "morvanta-1.10.0-setup.exe", 25 characters, this takes 6 characters from position 9:
      // "1.10.0".
      version = n.substr(9, n.size() - 9 - 10);
    } else if (n.ends_with("-setup.exe.part") && n.size() >= 24) {
      // The same cut for an unfinished download, whose suffix is 15 characters long with ".part".
      version = n.substr(9, n.size() - 9 - 15);
    } else {
      continue;
    }
    auto v = parse_update_version(version);
    if (v && current && *v > *current) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);  // a link is removed itself, never its target
  }
}

// Goes through the tests in a fixed order: switched on, key usable, feed read, signature valid,
// version newer, not skipped. The first that fails decides the answer. The settings are copied out
// under the lock, which is released before the clean-up and the request.
Json check_for_update(CoreState& core, bool manual, const UpdaterSetup& setup) {
  const std::string& current = setup.current_version;
  bool on = true;
  std::optional<std::string> skip, url_setting;
  {
    LibraryLock lk(core);
    on = setting_get_bool(lk.db(), kSettingUpdateCheck).value_or(true);
    skip = setting_get_string(lk.db(), kSettingUpdateSkip);
    url_setting = setting_get_string(lk.db(), kSettingUpdateUrl);
  }
  // Applies to a manual check as well; this answer has no `reason`.
  if (!on) return Json::object({{"enabled", Json(false)}, {"current", Json(current)}, {"available", Json(nullptr)}});
  // Done before the key is looked at, so old installers are cleared even in a build that cannot
  // update itself.
  clear_stale_installers(core.data_dir, current);
  auto key = update_public_key(setup.key_hex);
  if (!key) return no_offer(current, "no_key");
  auto feed = fetch_update_manifest(update_manifest_url(url_setting), &core.stop);
  if (!feed) {
    log_activity(core, "info", "update", std::nullopt,
                 bilingual_text(fill_template("检查更新：没读到版本说明（{}），这次不提示", {feed.error()}),
                                fill_template("Update check: could not read the release info ({}); nothing shown this "
                                              "time",
                                              {feed.error()})));
    return no_offer(current, "offline");
  }
  // Nothing in the feed is compared or offered before this passes; on a mismatch only its version
  // text is used, for the log entry.
  if (!verify_update_signature(*feed, *key)) {
    log_activity(core, "warn", "update", std::nullopt,
                 bilingual_text(fill_template("检查更新：版本说明 {} 的签名对不上，当作没有新版，不提示", {feed->version}),
                                fill_template("Update check: the signature of release info {} does not match; treated "
                                              "as no update",
                                              {feed->version})));
    return no_offer(current, "bad_sig");
  }
  auto offered = parse_update_version(feed->version);
  auto have = parse_update_version(current);
  // An equal or older release and a version that does not parse all end as "latest". This also
  // keeps a correctly signed but older feed from being offered.
  if (!offered || !have || !(*offered > *have)) return no_offer(current, "latest");
  bool skipped = false;
  if (skip) {
    auto s = parse_update_version(*skip);
    // A skip covers the stored version and those below it: after skipping 1.10.0, release 1.10.0
    // stays hidden and 1.10.1 is offered again. A stored text that does not parse counts as a
    // skip.
    skipped = !(s && *offered > *s);
  }
  // A manual check still shows a skipped release, with `skipped` set in the answer so the page can
  // tell.
  if (!manual && skipped) return no_offer(current, "skipped");
  log_activity(core, "info", "update", std::nullopt,
               bilingual_text(fill_template("检查更新：有新版本 {}（现在是 {}）", {feed->version, current}),
                              fill_template("Update check: new version {} is available (current {})",
                                            {feed->version, current})));
  return Json::object(
      {{"enabled", Json(true)},
       {"current", Json(current)},
       {"available",
        Json::object({{"version", Json(feed->version)}, {"size", Json(feed->size)}, {"notes", feed->notes}})},
       {"skipped", Json(skipped)}});
}

}  // namespace qv
