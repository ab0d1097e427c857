// The watcher sleeps until a change arrives, a command asks for a pass, or the
// stop: at rest it never wakes. It keeps a timer only while something is owed:
// a source's changes waiting for their quiet period, a folder or a drive part
// that did not answer (tried again each pass, every few seconds), or a failed
// watch's retry. The library connection is held only to read the sources and
// to queue scans, never while folders are watched or while it waits.
#include "qv-core/sources/folder_watcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv-core/core/log.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/sources/attribution.h"
#include "qv-core/sources/sources_state.h"
#include "qv-core/sources/walk.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

struct WatchedSource {
  std::string folder;
  std::string key;
};

// Folders a source's waiting changes lie in, kept to tell whether a scan that
// began meanwhile still takes them all in; past this many, a scan after it is
// owed whatever it reads.
constexpr size_t kPendingFoldersKept = 64;

// A source's changes not yet acted on: when the first and the latest came,
// and the folders they lie in (none kept once there were too many).
struct Pending {
  Clock::time_point first;
  Clock::time_point last;
  std::vector<std::string> folders;
  bool many = false;
};

// The folder whose listing holds `path`: its parent, the source's own folder
// for that folder itself.
std::string_view listing_folder(std::string_view path, std::string_view root) {
  if (path.size() <= root.size()) return path;
  const size_t slash = path.rfind('/');
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// A drive mounted below a watched folder, watched apart from it.
struct Part {
  bool refused = false;  // its drive did not answer, or its watch failed, at least once
  Clock::time_point next_try{};
};

// A source on a drive that does not answer is not watched: adding its watch
// would hold this thread for as long as the drive hangs. A slow drive is
// waited for at its pace, within a slow drive's wait and until the stop.
bool is_directory(const std::string& path, StopFlag& stop) {
  const std::string mount = mount_point_of(path);
  auto is_dir = std::make_shared<std::atomic<bool>>(false);
  const bool answered = run_drive_look_turns(
      mount,
      [path, is_dir] {
        struct stat st;
        is_dir->store(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        return false;
      },
      drive_own_deadline(mount), &stop);
  return answered && is_dir->load();
}

void log_watch(CoreState& core, std::string_view code, BilingualText text) {
  log_activity(core, "warn", "watch", code, text);
}

class FolderWatcher {
 public:
  FolderWatcher(std::shared_ptr<CoreState> core, const FolderWatcherOptions& options)
      : core_(std::move(core)), opt_(options), st_(core_->sources.get()) {}

  void run(ReadySender ready) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    StopFlag::Listener on_stop(core_->stop, [this] { wake(); });
    st_.rewatch_requested.set_wake([this] { wake(); });
    st_.scan_reads.set_wake([this] { wake(); });
    bool ready_sent = false;
    Clock::time_point next_pass = Clock::now();
    auto pass_now = [&] {
      pass();
      // The start waits for the first pass; drives mounted below the
      // watched folders are watched after it, so none of them holds it.
      if (!ready_sent) {
        ready.send();
        ready_sent = true;
      }
      watch_parts();
      next_pass = Clock::now() + opt_.timing.pass_interval;
    };
    while (!core_->stop.load()) {
      if (st_.rewatch_requested.exchange(false)) next_pass = Clock::now();
      if (Clock::now() >= next_pass) pass_now();
      std::optional<std::chrono::milliseconds> wait;
      if (auto until = next_turn(next_pass))
        wait = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      std::vector<FsChange> changes;
      if (watcher_) {
        changes = watcher_->wait_changes(wait, wake_fd_);
      } else {
        struct pollfd p{wake_fd_, POLLIN, 0};
        (void)::poll(&p, 1, wait ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait->count(), 0)) : -1);
      }
      drain_wake();
      // Changes after a quiet spell: the rules, copy targets and labels they
      // are weighed against are read afresh first. No folder is looked at
      // for them: a change that counts keeps passes coming while it waits,
      // and one that does not (a log written every few seconds) costs a
      // read of the library, not a look at every source's drive.
      if (!changes.empty() && Clock::now() >= next_pass && Clock::now() >= next_read_ && !core_->stop.load())
        (void)read_library();
      for (const FsChange& c : changes) take(c);
      // A scan left changes to take in and ended before it read them all.
      for (const auto& id : st_.scan_reads.take_missed())
        if (watched_.contains(id)) changed(id, Clock::now(), {}, true);
      act_on_due();
      if (opt_.on_turn) {
        std::vector<std::string> paths;
        for (const FsChange& c : changes) paths.insert(paths.end(), c.paths.begin(), c.paths.end());
        opt_.on_turn(paths);
      }
    }
    st_.rewatch_requested.set_wake({});
    st_.scan_reads.set_wake({});
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

 private:
  void wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  void drain_wake() {
    uint64_t n;
    if (wake_fd_ >= 0) (void)!::read(wake_fd_, &n, sizeof n);
  }

  // When the loop must turn again with no change nor request: the earliest
  // moment a source's changes settle, and the next pass while a folder or a
  // part is owed a watch; none while nothing is owed.
  std::optional<Clock::time_point> next_turn(Clock::time_point next_pass) const {
    // Without a wake descriptor, the stop is looked at on a clock.
    if (wake_fd_ < 0) return Clock::now() + std::chrono::milliseconds(250);
    std::optional<Clock::time_point> at;
    auto sooner = [&](Clock::time_point t) {
      if (!at || t < *at) at = t;
    };
    if (unreached_) sooner(next_pass);
    for (const auto& [id, p] : pending_) {
      sooner(next_pass);  // a pass in between keeps the sources read fresh
      sooner(p.last + opt_.timing.quiet);
      sooner(p.first + opt_.timing.longest_delay);
    }
    for (const auto& [id, at_retry] : retry_) sooner(std::max(at_retry, next_pass));
    if (watcher_)
      for (const auto& [id, parts] : parts_)
        for (const auto& [m, part] : parts) sooner(std::max(part.next_try, next_pass));
    return at;
  }

  // A change of the source in `folder`; `many`: anywhere in it.
  void changed(const std::string& id, Clock::time_point now, std::string_view folder, bool many) {
    auto [it, fresh] = pending_.try_emplace(id, Pending{now, now, {}, false});
    Pending& p = it->second;
    p.last = now;
    if (many || p.folders.size() >= kPendingFoldersKept) {
      p.many = true;
      p.folders.clear();
    } else if (!p.many && std::find(p.folders.begin(), p.folders.end(), folder) == p.folders.end()) {
      p.folders.emplace_back(folder);
    }
  }

  void take(const FsChange& c) {
    const auto now = Clock::now();
    if (c.overflow) {
      // Changes were lost: any watched source may have changed.
      for (const auto& [id, w] : watched_) changed(id, now, {}, true);
      return;
    }
    WatchedList list;
    for (const auto& [id, w] : watched_) list.emplace_back(id, w.key);
    for (size_t i = 0; i < c.paths.size(); ++i) {
      const std::string& p = c.paths[i];
      auto id = source_for_changed_path(p, list, exclusion_keys_);
      if (!id) continue;
      // A change whose kind is not told is taken for one a scan could take in.
      const bool folder = i < c.folders.size() ? c.folders[i] : true;
      const std::string& root = watched_[*id].folder;
      // Left out by the rules, the path changes nothing the library holds.
      if (!walk_could_take_in(root, p, folder, rules_)) continue;
      const std::string_view in = listing_folder(p, root);
      // The running scan lists that folder after this change: it takes it in.
      if (st_.scan_reads.leave_to_running_scan(*id, in)) continue;
      changed(*id, now, in, false);
    }
  }

  LocalizedText batch_title(std::string_view key, std::string_view zh, const std::string& id) {
    const std::string label = labels_.contains(id) ? labels_[id] : std::string();
    return new_keyed_text(key, fill_template(zh, {label}), Json::object({{"label", Json(label)}}));
  }

  // The live sources, and whether watching is on; the rules, the folders
  // changes there never count in and the sources' labels are kept.
  std::pair<std::vector<IdPathLabel>, bool> read_library() {
    bool watch_on = true;
    std::vector<IdPathLabel> rows;
    std::vector<std::string> targets;
    {
      LibraryLock lk(*core_);
      watch_on = setting_get_bool(lk.db(), kSettingWatch).value_or(true);
      rules_ = setting_get_rules(lk.db(), kSettingRules).value_or(Rules{});
      if (auto r = list_sources_for_watch(lk.db())) rows = std::move(*r);
      if (auto r = list_copy_target_folders(lk.db())) targets = std::move(*r);
    }
    exclusion_keys_.clear();
    exclusion_keys_.push_back(path_compare_key(core_->data_dir.string()));
    for (const auto& t : targets) exclusion_keys_.push_back(path_compare_key(t));
    labels_.clear();
    for (const auto& r : rows) labels_[r.id] = r.label;
    next_read_ = Clock::now() + opt_.timing.pass_interval;
    return {std::move(rows), watch_on};
  }

  void pass() {
    std::vector<WatchQuery> queries;
    {
      std::lock_guard lk(st_.watch_queries_mu);
      queries.swap(st_.watch_queries);
    }
    auto [rows, watch_on] = read_library();
    std::map<std::string, std::string> wanted;
    for (const auto& r : rows)
      if (watch_on && is_directory(r.path, core_->stop)) wanted[r.id] = r.path;

    for (auto it = watched_.begin(); it != watched_.end();) {
      if (wanted.contains(it->first) && wanted[it->first] == it->second.folder) {
        ++it;
        continue;
      }
      if (watcher_) watcher_->unwatch(it->second.folder);
      it = watched_.erase(it);
    }

    std::vector<std::string> newly, retried;
    if (wanted.empty()) {
      watcher_.reset();
    } else if (!watcher_) {
      if (auto w = opt_.make_watcher()) {
        if (*w) (*w)->give_up_at(&core_->stop);
        watcher_ = std::move(*w);
      } else {
        log_watch(*core_, "E_WATCH",
                  bilingual_text(fill_template("这台电脑不支持自动发现文件变化（{}），改为启动时扫描 + 手动“重新扫描”",
                                               {w.error().text}),
                                 fill_template("This PC does not support detecting file changes automatically ({}); "
                                               "scanning at startup + manual \"Rescan\" instead",
                                               {w.error().text})));
      }
    }
    if (watcher_) {
      const auto now = Clock::now();
      for (const auto& [id, folder] : wanted) {
        if (watched_.contains(id)) continue;
        auto retry = retry_.find(id);
        if (retry != retry_.end() && retry->second > now) continue;
        const bool is_retry = retry != retry_.end();
        if (auto r = watcher_->watch(folder); r) {
          retry_.erase(id);
          watched_[id] = WatchedSource{folder, path_compare_key(folder)};
          newly.push_back(id);
          auto& parts = parts_[id];
          parts.clear();
          for (const auto& m : *r) parts[m] = Part{};
        } else if (r.error().err == ETIMEDOUT) {
          // Its drive stopped answering after the look at its folder: that
          // look is stuck now, so the next pass finds the folder unreachable
          // at once, and watches it again once its drive answers.
          continue;
        } else {
          watch_failed(id, folder, r.error());
          retry_[id] = now + opt_.timing.retry;
          // Unwatched, its changes are found only by scanning it now and then.
          if (is_retry) retried.push_back(id);
        }
      }
    }

    {
      std::lock_guard lk(st_.recently_added_mu);
      const auto now = Clock::now();
      std::erase_if(st_.recently_added, [&](const auto& e) { return now - e.second >= kRecentlyAddedLife; });
      std::erase_if(newly, [&](const std::string& id) { return st_.recently_added.erase(id) > 0; });
    }
    // A live source neither watched nor waiting for a retry: its folder or
    // its drive did not answer, and the next pass tries it again.
    unreached_ = false;
    if (watch_on)
      for (const auto& r : rows)
        if (!watched_.contains(r.id) && !retry_.contains(r.id)) unreached_ = true;
    if (!newly.empty() || !retried.empty()) {
      {
        LibraryLock lk(*core_);
        const auto& enqueue = core_services(*core_).command.enqueue_scan;
        for (const auto& id : newly)
          (void)enqueue(lk.db(), id, batch_title("msg.batch.autoStart", "开始自动发现：{}", id));
        for (const auto& id : retried)
          (void)enqueue(lk.db(), id, batch_title("msg.batch.changed", "发现文件变化：{}", id));
      }
      core_->state_changed.store(true);
    }

    for (auto& q : queries) {
      try {
        q.reply->set_value(watched_.contains(q.source_id));
      } catch (const std::future_error&) {
      }
    }
    std::erase_if(pending_, [&](const auto& e) { return !watched_.contains(e.first); });
    std::erase_if(parts_, [&](const auto& e) { return !watched_.contains(e.first); });
  }

  // Watches the drives mounted below the watched folders, each through a look
  // at its own drive. One that does not answer is tried again at the next
  // pass (at once refused while its look is still stuck); when it answers at
  // last, its source is scanned, as what changed there meanwhile was seen by
  // no one.
  void watch_parts() {
    if (!watcher_) return;
    std::vector<std::string> answered;
    for (auto& [id, parts] : parts_) {
      auto w = watched_.find(id);
      if (w == watched_.end()) continue;
      for (auto it = parts.begin(); it != parts.end();) {
        if (core_->stop.load()) return;
        const auto now = Clock::now();
        if (it->second.next_try > now) {
          ++it;
          continue;
        }
        auto r = watcher_->watch_part(w->second.folder, it->first);
        if (r) {
          if (it->second.refused && (answered.empty() || answered.back() != id)) answered.push_back(id);
          // The drives mounted below this one, in turn; each is tried in this round.
          for (const auto& m : *r) parts.try_emplace(m, Part{});
          it = parts.erase(it);
          continue;
        }
        if (r.error().err != ETIMEDOUT && !it->second.refused) watch_failed(id, it->first, r.error());
        it->second.refused = true;
        it->second.next_try = r.error().err == ETIMEDOUT ? now : now + opt_.timing.retry;
        ++it;
      }
    }
    if (answered.empty()) return;
    {
      LibraryLock lk(*core_);
      const auto& enqueue = core_services(*core_).command.enqueue_scan;
      for (const auto& id : answered)
        (void)enqueue(lk.db(), id, batch_title("msg.batch.changed", "发现文件变化：{}", id));
    }
    core_->state_changed.store(true);
  }

  void watch_failed(const std::string& id, const std::string& folder, const WatchFailure& f) {
    std::string why = f.text;
    if (f.err == ENOSPC) {
      why += "; fs.inotify.max_user_watches";
      if (!limit_noticed_) {
        limit_noticed_ = true;
        push_notice(*core_, "warn",
                    new_keyed_text("msg.watch.limit",
                                   "系统允许监听的文件夹数量到了上限（fs.inotify.max_user_watches），有些文件夹没法自动"
                                   "发现变化。它们每 10 分钟扫描一次；也可以调高这个上限"));
      }
    }
    (void)id;
    log_watch(*core_, "E_WATCH",
              bilingual_text(fill_template("没能自动监听“{}”（{}）。这个文件夹的变化要点“重新扫描”才能发现；10 分钟后再试",
                                           {folder, why}),
                             fill_template("Could not watch \"{}\" automatically ({}). Changes in this folder are found "
                                           "only after \"Rescan\"; retrying in 10 minutes",
                                           {folder, why})));
  }

  void act_on_due() {
    const auto now = Clock::now();
    std::vector<std::string> due, failures;
    for (const auto& [id, p] : pending_)
      if (now - p.last >= opt_.timing.quiet || now - p.first >= opt_.timing.longest_delay) due.push_back(id);
    if (due.empty()) return;
    {
      LibraryLock lk(*core_);
      Db& db = lk.db();
      if (setting_get_bool(db, kSettingWatch) == std::optional<bool>(false)) {
        pending_.clear();
        return;
      }
      for (const auto& id : due) {
        auto live = db_query_row(db, "SELECT EXISTS(SELECT 1 FROM source WHERE id=?1 AND workspace_id=?2 AND deleted_at IS NULL)",
                                 {id, kWorkspaceId}, [](DbRow& r) { return r.i64(0); });
        if (!live || !*live || **live == 0) {
          pending_.erase(id);
          continue;
        }
        auto status = db_query_row(db,
                                   "SELECT status FROM job WHERE workspace_id=?1 AND kind='scan' AND source_id=?2 AND "
                                   "status IN ('queued','running')\n             ORDER BY status='running' DESC LIMIT 1",
                                   {kWorkspaceId, id}, [](DbRow& r) { return r.text(0); });
        if (status && *status && **status == "running") {
          Pending& p = pending_[id];
          // A scan that began after these changes and is still to list every
          // folder they lie in takes them all in.
          if (!p.many && std::ranges::all_of(p.folders, [&](const std::string& f) {
                return st_.scan_reads.leave_to_running_scan(id, f);
              })) {
            pending_.erase(id);
            continue;
          }
          // It may have passed them already: the wait starts again, so a
          // scan follows it.
          p = Pending{now, now, {}, true};
          continue;
        }
        pending_.erase(id);
        if (status && *status) continue;  // the queued scan will see it
        if (auto r = core_services(*core_).command.enqueue_scan(db, id, batch_title("msg.batch.changed", "发现文件变化：{}", id));
            !r)
          failures.push_back(r.error().msg);
      }
    }
    // Logged once the connection is released.
    for (const auto& msg : failures)
      log_watch(*core_, "E_DB", bilingual_text(fill_template("排扫描失败：{}", {msg}),
                                               fill_template("Queuing a scan failed: {}", {msg})));
    core_->state_changed.store(true);
  }

  std::shared_ptr<CoreState> core_;
  FolderWatcherOptions opt_;
  SourcesState& st_;
  std::unique_ptr<FsWatcher> watcher_;
  std::map<std::string, WatchedSource> watched_;
  std::map<std::string, Clock::time_point> retry_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::map<std::string, Part>> parts_;
  Rules rules_;
  std::vector<std::string> exclusion_keys_;
  std::map<std::string, std::string> labels_;
  bool limit_noticed_ = false;
  bool unreached_ = false;
  // Before this the library was read, for a pass or for changes, too lately
  // to read it again for changes.
  Clock::time_point next_read_{};
  int wake_fd_ = -1;  // readable once the stop or a request wants the loop to look
};

}  // namespace

void run_folder_watcher(std::shared_ptr<CoreState> core, ReadySender ready, const FolderWatcherOptions& options) {
  FolderWatcher(std::move(core), options).run(std::move(ready));
}

}  // namespace qv
