// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
#include "qv-core/sources/sources_ops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <sys/stat.h>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/sources/attribution.h"
#include "qv-core/sources/path_keys.h"
#include "qv-core/sources/sources_state.h"
#include "qv-core/sources/walk.h"

namespace qv {
namespace {

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

// The key of a stored source path, resolved within a drive look's deadline.
// A source on a drive that does not answer keeps its path as stored, which was
// resolved when it was added.
std::string stored_path_key(const std::string& path) {
  if (auto key = look_at_drive<std::string>(path, [path] { return canonical_path_key(path); })) return *key;
  return path_compare_key(path);
}

// The keys of the live sources' paths, looked up with no lock held: resolving
// a path looks at its drive, which may hang. A source added meanwhile is keyed
// under the lock by its stored path alone.
std::map<std::string, std::string> live_source_keys(CoreState& core) {
  std::vector<std::string> paths;
  {
    LibraryLock lk(core);
    auto rows = db_query_list(lk.db(), "SELECT path FROM source WHERE workspace_id=?1 AND deleted_at IS NULL",
                              {kWorkspaceId}, [](DbRow& r) { return r.text(0); });
    if (rows) paths = std::move(*rows);
  }
  std::map<std::string, std::string> keys;
  for (const auto& p : paths) keys.emplace(p, stored_path_key(p));
  return keys;
}

std::string known_key(const std::map<std::string, std::string>& keys, const std::string& path) {
  if (auto it = keys.find(path); it != keys.end()) return it->second;
  return path_compare_key(path);
}

// The error a path that is there answers (EIO from a failing disk, EACCES
// and the like); 0 when it can be read or is simply not there.
static int path_read_error(const std::string& path) {
  struct stat st;
  if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) == 0) return 0;
  const int err = errno;
  return err == ENOENT || err == ENOTDIR ? 0 : err;
}

bool is_existing_folder(const std::string& path) {
  struct stat st;
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// The last component of the dropped text; the whole text when it has none.
std::string drop_name(const std::string& text) {
  std::string_view t = text;
  while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
  size_t slash = t.rfind('/');
  std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return utf8_sanitize(text);
  return utf8_sanitize(name);
}

std::string parent_of(const std::string& resolved) {
  if (resolved == "/") return "";
  size_t slash = resolved.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : resolved.substr(0, slash);
}

LocalizedText rescan_title(RescanReason reason, const std::string& label, const std::string& run) {
  const Json label_arg = Json::object({{"label", Json(label)}});
  switch (reason) {
    case RescanReason::Manual:
      return new_keyed_text("msg.batch.rescanManual", fill_template("重新扫描：{}", {label}), label_arg);
    case RescanReason::WatchOn:
      return new_keyed_text("msg.batch.rescanAutoOn", fill_template("打开自动发现：{}", {label}), label_arg);
    case RescanReason::Startup:
      break;
  }
  return new_keyed_text("msg.batch.rescanStartup", fill_template("启动时自动扫描：{}", {label}),
                        Json::object({{"label", Json(label)}, {"run", Json(run)}}));
}

bool threads_running(CoreState& core) {
  std::lock_guard lk(core.threads_mu);
  return !core.threads.empty();
}

// Asks the watcher whether it now watches the new source, waiting at most
// kWatchAnswerWait, never holding the library connection (the watcher needs
// it for the pass that answers).
bool watcher_confirms(CoreState& core, SourcesState& st, const std::string& id) {
  if (!threads_running(core) || core.stop.load()) {
    st.rewatch_requested.store(true);
    return true;  // nothing to ask: the entry stays for the watcher's first pass
  }
  auto reply = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = reply->get_future();
  {
    std::lock_guard lk(st.watch_queries_mu);
    st.watch_queries.push_back({id, std::move(reply)});
  }
  st.rewatch_requested.store(true);
  bool watched = false;
  if (answer.wait_for(kWatchAnswerWait) == std::future_status::ready) {
    try {
      watched = answer.get();
    } catch (const std::future_error&) {
      watched = false;  // the watcher went away
    }
  }
  {
    std::lock_guard lk(st.watch_queries_mu);
    std::erase_if(st.watch_queries, [&](const WatchQuery& q) { return q.source_id == id; });
  }
  return watched;
}

}  // namespace

std::expected<std::string, std::string> resolve_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(std::string(std::strerror(ENOENT)));
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) {
    const int err = errno;
    return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  std::string out = utf8_sanitize(r);
  std::free(r);
  return out;
}

Answer<bool> add_source(CoreState& core, const Candidate& candidate) {
  const std::string& given = candidate.path;
  auto resolve_failed = [&given](const std::string& why) {
    return std::unexpected(api_error("E_IO", "err.core.folderPathResolveFailed",
                                     fill_template("无法规范文件夹 {}：{}", {given, why}),
                                     Json::object({{"path", Json(given)}, {"e", Json(why)}})));
  };
  // The folder is looked at once, within the drive look's deadline: a folder
  // on a drive that does not answer is refused instead of holding the call.
  struct Found {
    bool exists = false;
    int err = 0;
    std::expected<std::string, std::string> resolved;
    std::string key;
  };
  auto found = look_at_drive<Found>(given, [given] {
    Found f;
    f.exists = is_existing_folder(given);
    if (!f.exists) {
      f.err = path_read_error(given);
      return f;
    }
    f.resolved = resolve_path(given);
    if (f.resolved) f.key = canonical_path_key(*f.resolved);
    return f;
  });
  if (!found) {
    // A slow drive is not a gone one: its folder is taken as given, and
    // whether it is there is found by its first scan, which looks at the
    // drive at its pace on a worker; this command never waits for it.
    const std::filesystem::path as_given = std::filesystem::path(given).lexically_normal();
    if (!as_given.is_absolute() || given.find('\0') != std::string::npos)
      return std::unexpected(drive_not_answering_error(given));
    // A drive not yet known slow whose first look is still under way may be
    // a slow one: said so, and the page asks again while it waits.
    const std::string mount = mount_point_of(as_given);
    if (!drive_slow(mount)) return std::unexpected(drive_not_answering_error(given, drive_look_may_answer(mount)));
    Found taken;
    taken.exists = true;
    taken.resolved = path_key_as_given(as_given.string());
    if (taken.resolved->empty()) taken.resolved = "/";
    taken.key = path_key_as_given(*taken.resolved);
    found = std::move(taken);
  }
  if (!found->exists && found->err != 0) return std::unexpected(drive_unreadable_error(given, found->err));
  if (!found->exists)
    return std::unexpected(api_error("E_NOT_FOUND", "err.core.folderNotFound", fill_template("文件夹不存在：{}", {given}),
                                     Json::object({{"path", Json(given)}})));
  const auto& resolved = found->resolved;
  if (!resolved) return resolve_failed(resolved.error());
  const std::string& key = found->key;
  if (key == canonical_path_key(core.data_dir.string()))
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.appDataFolderCannotBeSource",
                                     "应用数据目录不能作为资料来源。请选它外面的资料文件夹。"));
  const bool removable = candidate.removable || is_on_removable_drive(*resolved);
  const auto keys = live_source_keys(core);

  const std::string id = new_id();
  {
    LibraryLock lk(core);
    auto paths = db_query_list(lk.db(), "SELECT path FROM source WHERE workspace_id=?1 AND deleted_at IS NULL",
                               {kWorkspaceId}, [](DbRow& r) { return r.opt_text(0); });
    if (!paths) return std::unexpected(db_fail(paths.error()));
    for (const auto& p : *paths)
      if (p && known_key(keys, *p) == key) return false;
    auto ins = db_execute(lk.db(),
                          "INSERT INTO source(id,workspace_id,label,path,removable,status,created_by,created_at)"
                          " VALUES(?1,?2,?3,?4,?5,'scanning',?6,?7)",
                          {id, kWorkspaceId, candidate.label, *resolved, int64_t{removable ? 1 : 0}, kLocalUserId,
                           std::max<int64_t>(0, now_ms())});
    if (!ins) return std::unexpected(db_fail(ins.error()));
    record_change(lk.db(), "source", id, "add", *resolved);
    if (auto r = setting_put_bool(lk.db(), kSettingFirstRunDone, true); !r) return std::unexpected(db_fail(r.error()));
  }

  SourcesState& st = core.sources.get();
  {
    std::lock_guard lk(st.recently_added_mu);
    st.recently_added[id] = std::chrono::steady_clock::now();
  }
  if (!watcher_confirms(core, st, id)) {
    std::lock_guard lk(st.recently_added_mu);
    st.recently_added.erase(id);
  }

  {
    LibraryLock lk(core);
    LocalizedText title = new_keyed_text("msg.batch.scan", fill_template("扫描 {}", {candidate.label}),
                                         Json::object({{"label", Json(candidate.label)}}));
    if (auto r = core_services(core).command.enqueue_scan(lk.db(), id, title); !r)
      return std::unexpected(db_fail(r.error()));
  }
  core.state_changed.store(true);
  log_activity(core, "info", "core", std::nullopt,
               bilingual_text(fill_template("添加文件夹：{}", {*resolved}), fill_template("Folder added: {}", {*resolved})));
  return true;
}

Answer<void> rescan_all_sources(CoreState& core, RescanReason reason) {
  {
    LibraryLock lk(core);
    auto sources = list_source_labels(lk.db());
    if (!sources) return std::unexpected(db_fail(sources.error()));
    const std::string run = std::to_string(std::max<int64_t>(0, now_ms()));
    const auto& enqueue = core_services(core).command.enqueue_scan;
    for (const auto& [id, label] : *sources) {
      if (auto r = enqueue(lk.db(), id, rescan_title(reason, label, run)); !r) return std::unexpected(db_fail(r.error()));
    }
  }
  core.state_changed.store(true);
  return {};
}

Answer<Json> classify_drop(CoreState& core, const Json& args) {
  std::vector<std::string> dropped;
  if (const Json* p = arg_member(args, "paths"); p && p->is_array()) {
    for (const Json& e : *p->as_array())
      if (const std::string* s = e.as_string()) dropped.push_back(*s);
  }
  if (dropped.size() > kMaxDroppedPaths)
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.dropTooMany",
                                     fill_template("一次最多拖进 {} 项，请分几次拖", {"500"}),
                                     Json::object({{"max", Json("500")}})));
  const Rules rules = read_scan_rules(core);
  const std::string data_key = canonical_path_key(core.data_dir.string());

  // Every file-system question is asked before the library lock is taken: a
  // hung mount must stall this command only, never every other one.
  struct Looked {
    std::string text, name;
    std::optional<std::string> resolved;
    std::string key;
    bool folder = false, removable = false;
    bool answered = false;  // its drive answered the look
    int err = 0;            // why it could not be read, when it is there but failed
  };
  // The person's home folder holds everything else they keep: as broad a
  // source as a whole drive, so the page proposes it unticked with a note.
  // Each path is looked at within the drive look's deadline; one on a drive
  // that does not answer cannot be resolved and is missing (a hung drive costs
  // one deadline, however many of its paths were dropped).
  std::string home_key;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    const std::string h = home;
    home_key = look_at_drive<std::string>(h, [h] {
                 auto r = resolve_path(h);
                 return r ? canonical_path_key(*r) : std::string();
               }).value_or(std::string());
  }
  std::vector<Looked> looked;
  looked.reserve(dropped.size());
  const auto keys = live_source_keys(core);
  for (auto& text : dropped) {
    Looked l;
    l.name = drop_name(text);
    if (!text.empty() && text.find('\0') == std::string::npos) {
      auto seen = look_at_drive<Looked>(text, [text] {
        Looked f;
        if (auto r = resolve_path(text)) {
          f.resolved = *r;
          f.key = canonical_path_key(*r);
          f.folder = is_existing_folder(*r);
        } else {
          f.err = path_read_error(text);
        }
        return f;
      });
      if (seen) {
        l.answered = true;
        l.resolved = std::move(seen->resolved);
        l.key = std::move(seen->key);
        l.folder = seen->folder;
        l.err = seen->err;
      }
    }
    if (l.folder) l.removable = is_on_removable_drive(*l.resolved);
    l.text = std::move(text);
    looked.push_back(std::move(l));
  }

  struct Src {
    std::string id, label, key;
  };
  LibraryLock lk(core);
  auto rows = db_query_list(lk.db(), "SELECT id,label,path FROM source WHERE workspace_id=?1 AND deleted_at IS NULL",
                            {kWorkspaceId}, [](DbRow& r) { return Src{r.text(0), r.text(1), r.text(2)}; });
  if (!rows) return std::unexpected(db_fail(rows.error()));
  for (auto& s : *rows) s.key = known_key(keys, s.key);

  JsonArray items;
  for (const Looked& l : looked) {
    if (!l.resolved) {
      // What the person can act on: the drive does not answer, or cannot be
      // read, rather than a path that is not there.
      const char* kind = l.text.empty() || l.text.find('\0') != std::string::npos ? "missing"
                         : !l.answered                                           ? "unreachable"
                         : l.err != 0                                             ? "unreadable"
                                                                                  : "missing";
      items.push_back(Json::object({{"path", Json(l.text)}, {"name", Json(l.name)}, {"kind", Json(kind)}}));
      continue;
    }
    const Src* best = nullptr;
    bool same = false;
    for (const Src& s : *rows) {
      const bool eq = s.key == l.key;
      const bool inside = !eq && (s.key.empty() ? !l.key.empty() && l.key.front() == '/'
                                                : l.key.size() > s.key.size() && l.key.starts_with(s.key) &&
                                                      l.key[s.key.size()] == '/');
      if ((eq || inside) && (!best || s.key.size() >= best->key.size())) {
        best = &s;
        same = eq;
      }
    }
    Json source = best ? Json::object({{"id", Json(best->id)}, {"label", Json(best->label)}, {"same", Json(same)}})
                       : Json();
    if (l.folder) {
      items.push_back(Json::object({{"path", Json(*l.resolved)},
                                    {"name", Json(l.name)},
                                    {"kind", Json("folder")},
                                    {"source", std::move(source)},
                                    {"removable", Json(l.removable)},
                                    {"appData", Json(l.key == data_key)},
                                    {"home", Json(!home_key.empty() && l.key == home_key)}}));
      continue;
    }
    const std::string ext = lower_extension(*l.resolved);
    auto file_id = find_file_id_by_path(lk.db(), *l.resolved);
    if (!file_id) return std::unexpected(db_fail(file_id.error()));
    items.push_back(Json::object({{"path", Json(*l.resolved)},
                                  {"name", Json(l.name)},
                                  {"kind", Json("file")},
                                  {"ext", Json(ext)},
                                  {"supported", Json(file_kind_for_ext(ext, rules) != 255)},
                                  {"legacy", Json(is_legacy_office_ext(ext))},
                                  {"source", std::move(source)},
                                  {"fileId", *file_id ? Json(**file_id) : Json()},
                                  {"parent", Json(parent_of(*l.resolved))}}));
  }
  return Json::object({{"items", Json(std::move(items))}});
}

}  // namespace qv
