// The scan job: brings the file rows of one source into line with its folder.
// The walk runs without any library lock. The source's rows are then read and
// compared with the walk on a read-only connection of their own, still
// without the lock; the writes of the comparison happen under the lock in one
// write transaction, after the rows changed since that read are judged again
// (scan_compare.h), so a crash or a failure leaves either the whole
// comparison or none of it, and a rescan that finds nothing changed holds the
// lock for a few statements; the reads it owes are queued after its commit,
// in slices with the lock let go between them. The comparison first checks
// that the source is still the one the walk began from (live, same
// generation): a source removed meanwhile gets nothing back.
// Every row given a new size or time has its change counter raised, so a
// parse or embedding of its older state still running cannot commit. A stop
// of the program during the comparison rolls it back between two entries and
// leaves the scan queued for the next start, as a stop during the walk does:
// a million new files hold the lock for tens of seconds, longer than a stop
// may take.
//
// Files kept by their name only (pictures without the engine, old formats,
// cloud placeholders) get a name-only keyword document after the commit. The
// comparison's transaction also writes a mark for the scan that says so; it
// goes once every document is in. A stop or a crash in between leaves the
// mark, and the next scan of the source (the start rescans every source)
// writes what is missing first: a committed row never stays without its
// document.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "qv-base/id.h"
#include "qv-base/utf8.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/drive_wait.h"
#include "qv-core/jobs/file_change_follow.h"
#include "qv-core/jobs/file_stamp.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/jobs_state.h"
#include "qv-core/jobs/keyword_sweep.h"
#include "qv-core/jobs/keyword_writer.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/queue_slices.h"
#include "qv-core/jobs/scan_compare.h"
#include "qv-core/jobs/scan_root.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/sources/fs_watcher.h"
#include "qv-core/sources/name_search_members.h"
#include "qv-core/sources/sources_state.h"
#include "qv-core/sources/walk.h"
#include "qv-search/indexing.h"

namespace qv {

namespace {

ApiError db_failure(DbError e) { return db_error_to_api_error(std::move(e)); }

// Walks at least this long give their freed memory back to the system.
constexpr size_t kTrimAfterEntries = 20'000;

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Registers the walk's stop flag for the source while the scan runs, so that
// removing the source ends the walk.
class ScanStop {
 public:
  ScanStop(CoreState& core, std::string source_id)
      : jobs_(core.jobs.get()), source_id_(std::move(source_id)), flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard lk(jobs_.scans_mu);
    jobs_.scan_stops[source_id_] = flag_;
  }
  ~ScanStop() {
    std::lock_guard lk(jobs_.scans_mu);
    if (auto it = jobs_.scan_stops.find(source_id_); it != jobs_.scan_stops.end() && it->second == flag_)
      jobs_.scan_stops.erase(it);
  }
  const std::atomic<bool>* flag() const { return flag_.get(); }
  ScanStop(const ScanStop&) = delete;
  ScanStop& operator=(const ScanStop&) = delete;

 private:
  JobsState& jobs_;
  std::string source_id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Tells the folder watcher, from the walk's start to the run's end, which
// folders this run has read, so a change this run takes in brings no scan
// after it.
class ReadsEntry {
 public:
  ReadsEntry(CoreState& core, std::string source_id) : reads_(core.sources.get().scan_reads), source_id_(std::move(source_id)) {
    reads_.begin(source_id_);
  }
  ~ReadsEntry() { reads_.end(source_id_); }
  ReadsEntry(const ReadsEntry&) = delete;
  ReadsEntry& operator=(const ReadsEntry&) = delete;
  void walked() { reads_.walked(source_id_); }

 private:
  ScanReads& reads_;
  std::string source_id_;
};

// The scan's follow of the file rows changed since its read of the source's
// rows began, ended under the library lock however the run ends.
class FollowHold {
 public:
  explicit FollowHold(CoreState& core) : core_(core) {}
  ~FollowHold() {
    if (!follow_.following()) return;
    LibraryLock lk(core_, give_up_at_stop);
    if (lk.owns()) follow_.end(lk.db());
  }
  FollowHold(const FollowHold&) = delete;
  FollowHold& operator=(const FollowHold&) = delete;
  void begin(Db& library) { follow_ = FileChangeFollow::begin(library); }
  bool following() const { return follow_.following(); }
  std::optional<std::vector<int64_t>> changed(Db& library) const { return follow_.changed(library); }
  void end(Db& library) { follow_.end(library); }

 private:
  CoreState& core_;
  FileChangeFollow follow_;
};

// Puts a scan the program's stop cut short back in the queue, uncounted: it
// runs again at the next start.
// Not waited for behind a long write: a job left running is queued again by
// the next start all the same.
Answer<void> put_back_at_stop(CoreState& core, const ClaimedJob& job) {
  (void)put_back_uncounted(core, job, std::chrono::milliseconds(0));
  return {};
}

// Drops the source's scan-progress entry when the run ends, however it ends.
class ProgressEntry {
 public:
  ProgressEntry(CoreState& core, std::string source_id) : core_(core), source_id_(std::move(source_id)) {
    {
      std::lock_guard lk(core_.scan_mu);
      core_.scan_progress[source_id_] = ScanProgress{};
    }
    mark_state_changed(core_);
  }
  ~ProgressEntry() {
    std::lock_guard lk(core_.scan_mu);
    core_.scan_progress.erase(source_id_);
  }
  ProgressEntry(const ProgressEntry&) = delete;
  ProgressEntry& operator=(const ProgressEntry&) = delete;

 private:
  CoreState& core_;
  std::string source_id_;
};

// Marks the source offline and the job done, for a folder that is missing or became a link.
Answer<void> source_unreachable(CoreState& core, const ClaimedJob& job, const std::string& source_id) {
  LibraryLock lk(core);
  if (auto r = db_execute(lk.db(), "UPDATE source SET status='offline' WHERE id=?1", {source_id}); !r)
    return std::unexpected(db_failure(r.error()));
  if (auto d = mark_job_done(lk.db(), job.id, job_services(core).now()); !d)
    return std::unexpected(db_failure(d.error()));
  return {};
}

// Counts the files' name-only documents as owed until each is written (see
// write_name_only_documents); without a keyword index none will be.
void owe_name_only_documents(CoreState& core, const std::string& source_id, const std::vector<NameOnly>& files) {
  if (!core.keyword_index) return;
  std::map<std::string_view, int64_t> by_state;
  for (const NameOnly& n : files) ++by_state[n.state];
  for (const auto& [state, count] : by_state) core.name_only_owed.owe(source_id, state, count);
}

// Hands the files' name-only documents to the keyword writer, each written
// only while its row is as it was read, and waits for their outcomes. Looks at
// the stop flag between two documents and while it waits, so a stop never
// waits for thousands of them. True when every document was written or left
// out because its file changed meanwhile (its newer state gets its own).
// Each outcome pays its document off the source's owed count.
bool write_name_only_documents(CoreState& core, const std::string& source_id, const std::vector<NameOnly>& files) {
  if (files.empty()) return true;
  if (!core.keyword_index) return false;
  struct Outcomes {
    std::mutex mu;
    std::condition_variable ended_cv;
    size_t ended = 0;
    bool failed = false;
  };
  auto outcomes = std::make_shared<Outcomes>();
  KeywordWriter& writer = core.jobs.get().keyword_writer;
  size_t handed = 0;
  for (const NameOnly& n : files) {
    if (core.stop.load()) return false;
    KeywordWork work;
    work.doc = search::prepare_document({std::string(kWorkspaceId), n.id, n.name, {}});
    work.expect = n.stamp;
    work.after = [outcomes, &core, source_id, state = n.state](const search::SearchResult<bool>& r) {
      core.name_only_owed.pay(source_id, state);
      std::lock_guard lk(outcomes->mu);
      ++outcomes->ended;
      if (!r) outcomes->failed = true;
      outcomes->ended_cv.notify_all();
    };
    writer.submit(*core.keyword_index, std::move(work));
    ++handed;
  }
  std::unique_lock lk(outcomes->mu);
  while (outcomes->ended < handed) {
    // What was handed over is still written as the writer ends; whatever was
    // not is found by the next scan of the source.
    if (core.stop.load()) return false;
    outcomes->ended_cv.wait_for(lk, std::chrono::milliseconds(250));
  }
  return !outcomes->failed;
}

// The name-only documents an earlier scan of the source committed rows for
// and did not write: its mark says so. Once they are all in, the marks read
// here go (a scan running beside this one committed its rows before its mark,
// so its files are among those found).
void write_left_name_only_documents(CoreState& core, const std::string& source_id) {
  std::vector<std::string> marks;
  std::vector<NameOnly> files;
  {
    LibraryLock lk(core);
    auto m = db_query_list(lk.db(),
                           "SELECT key FROM setting WHERE workspace_id=?1 AND substr(key,1,?2)=?3 AND value=?4",
                           {kWorkspaceId, static_cast<int64_t>(kSettingNameOnlyPendingPrefix.size()),
                            std::string(kSettingNameOnlyPendingPrefix), source_id},
                           [](DbRow& r) { return r.text(0); });
    if (!m || m->empty()) return;
    marks = std::move(*m);
    auto f = db_query_list(lk.db(),
                           "SELECT id, name, size, mtime, generation, state FROM file WHERE workspace_id=?1 AND "
                           "source_id=?2 AND deleted_at IS NULL AND state IN ('needs_ocr','legacy','cloud') AND NOT EXISTS("
                           "SELECT 1 FROM search_docs d WHERE d.workspace_id=file.workspace_id AND d.file_id=file.id)",
                           {kWorkspaceId, source_id}, [](DbRow& r) {
                             return NameOnly{r.text(0), r.text(1), FileStamp{r.i64(2), r.i64(3), r.i64(4)}, r.text(5)};
                           });
    if (!f) return;
    files = std::move(*f);
  }
  owe_name_only_documents(core, source_id, files);
  if (!write_name_only_documents(core, source_id, files)) return;
  LibraryLock lk(core);
  for (const auto& key : marks)
    (void)db_execute(lk.db(), "DELETE FROM setting WHERE workspace_id=?1 AND key=?2", {kWorkspaceId, key});
}

std::pair<std::string, std::string> cloud_notes(uint32_t n, bool on_cloud_drive, bool cloud_body) {
  if (n == 0) return {"", ""};
  const std::string count = std::to_string(n);
  if (on_cloud_drive && !cloud_body)
    return {fill_template("；这个文件夹在 Google Drive 上，{} 个文件只记了文件名（没读正文，免得 Google Drive "
                          "把它们下载到电脑）",
                          {count}),
            fill_template("; this folder is on Google Drive, {} recorded by name only (contents not read, so Google "
                          "Drive does not download them to this PC)",
                          {count_phrase(static_cast<uint64_t>(n), "file", "files")})};
  return {fill_template("；其中 {} 个在云盘里、还没下载到电脑上，只按文件名收录", {count}),
          fill_template("; {} of them are in a cloud drive and not downloaded to this PC yet, recorded by name only",
                        {count})};
}

}  // namespace

Answer<void> run_scan_job(const std::shared_ptr<CoreState>& core_ptr, const ClaimedJob& job) {
  CoreState& core = *core_ptr;
  const JobServices& js = job_services(core);
  const CommandServices& cs = core_services(core).command;
  const std::string source_id = job.source_id.value_or("");

  SourceForScan src;
  Rules rules;
  int64_t generation = 0;
  std::optional<SourceDrive> last_drive;
  {
    LibraryLock lk(core);
    auto row = read_source_for_scan(lk.db(), source_id);
    if (!row) return std::unexpected(db_failure(row.error()));
    auto g = *row ? db_query_row(lk.db(), "SELECT generation FROM source WHERE id=?1", {source_id},
                                 [](DbRow& r) { return r.i64(0); })
                  : DbResult<std::optional<int64_t>>{};
    if (!g) return std::unexpected(db_failure(g.error()));
    if (!*row || !*g) {
      if (auto d = mark_job_done(lk.db(), job.id, js.now()); !d) return std::unexpected(db_failure(d.error()));
      return {};
    }
    src = std::move(**row);
    generation = **g;
    rules = setting_get_rules(lk.db(), kSettingRules).value_or(Rules{});
    last_drive = read_source_drive(lk.db(), source_id);
  }
  // Needs no look at the drive: the names are the library's.
  write_left_name_only_documents(core, source_id);

  // A drive that does not answer is as unreachable as an unplugged one; the
  // walk would otherwise hold this worker for as long as it hangs. The folder,
  // whether it became a link and the drives under it and under its parent are
  // looked at in one look, at a slow drive's pace when it is slow: the scan is
  // its own work. A folder its drive left bare (scan_root.h) is unreachable
  // too: walked, it would read as emptied.
  enum class Root { Unreachable, Folder, Link };
  const std::string root_drive = mount_point_of(src.path);
  const auto look_at_root = [&] {
    return look_at_mount<FolderNow>(root_drive, [path = src.path] { return folder_now(path); },
                                    drive_own_deadline(root_drive));
  };
  const std::optional<FolderNow> root_now = look_at_root();
  const Root root = !root_now || !root_now->folder                  ? Root::Unreachable
                    : root_now->link                                ? Root::Link
                    : !source_folder_there(last_drive, *root_now) ? Root::Unreachable
                                                                    : Root::Folder;
  const auto unreachable = [&]() -> Answer<void> {
    if (auto r = source_unreachable(core, job, source_id); !r) return r;
    log_activity(core, "warn", "core", "E_NOT_FOUND",
                 bilingual_text(fill_template("「{}」现在连不上（U 盘没插？），先跳过，插上后会自动扫描", {src.label}),
                                fill_template("\"{}\" is not reachable now (USB drive unplugged?); skipped, it is "
                                              "scanned automatically when plugged in",
                                              {src.label})));
    return {};
  };
  if (root == Root::Unreachable) return unreachable();
  if (root == Root::Link) {
    if (auto r = source_unreachable(core, job, source_id); !r) return r;
    log_activity(core, "error", "core", "E_LINK",
                 bilingual_text(fill_template("「{}」变成了快捷连接（符号链接或目录联接），可能指到别的位置。为安全起见先"
                                              "不扫描；请在文件管理里重新添加这个文件夹",
                                              {src.label}),
                                fill_template("\"{}\" has become a link (symbolic link or junction) that may point "
                                              "somewhere else. Not scanned, for safety; add this folder again in Files",
                                              {src.label})));
    return {};
  }

  if (js.scan_root_looked) js.scan_root_looked(core);

  ScanStop scan_stop(core, source_id);
  ProgressEntry progress(core, source_id);
  auto walk_started = std::chrono::steady_clock::now();
  std::vector<std::string> excluded;
  {
    LibraryLock lk(core);
    auto targets = list_copy_target_folders(lk.db());
    if (!targets) return std::unexpected(db_failure(targets.error()));
    excluded = std::move(*targets);
    excluded.push_back(core.data_dir.string());
    auto others = db_query_list(lk.db(), "SELECT path FROM source WHERE deleted_at IS NULL AND id<>?1", {source_id},
                                [](DbRow& r) { return r.text(0); });
    if (!others) return std::unexpected(db_failure(others.error()));
    for (auto& p : *others) excluded.push_back(std::move(p));
  }
  const bool on_cloud_drive = cs.is_cloud_drive_path ? cs.is_cloud_drive_path(src.path) : false;
  WalkOptions walk_options;
  walk_options.stop = scan_stop.flag();
  // A drive that stops answering during the walk holds the walk's own thread,
  // not this worker; one mounted below the root costs its own part of the
  // tree only, whose files are kept as they were.
  walk_options.give_up = give_up_when_drive_hangs(true);
  ReadsEntry reads(core, source_id);
  walk_options.on_folder = [core_ptr, source_id](const std::string& folder) {
    core_ptr->sources.get().scan_reads.reading(source_id, folder);
  };
  ScanWalkResult walk =
      walk_source_folder(src.path, rules, excluded, src.read_cloud_contents, {source_id, core_ptr}, walk_options);
  const int64_t walk_ms = elapsed_ms(walk_started);
  if (!walk.stopped) reads.walked();
  if (walk.stopped && !core.stop.load()) {
    // The source was removed during the walk: there is nothing left to bring in line.
    LibraryLock lk(core);
    if (auto d = mark_job_done(lk.db(), job.id, js.now()); !d) return std::unexpected(db_failure(d.error()));
    return {};
  }
  // Shutting down: a walk cut short would mark the files it missed deleted,
  // so nothing is compared and the scan runs again at the next start.
  if (core.stop.load()) return put_back_at_stop(core, job);
  // A drive unmounted during the walk leaves a walk of part of it, or of the
  // bare folder it was mounted on: nothing is compared, the source is away.
  const SourceDrive walked_drive = source_drive_of(*root_now);
  if (walked_drive.mount_point) {
    const std::optional<FolderNow> after = look_at_root();
    if (!after || !source_folder_there(walked_drive, *after)) return unreachable();
  }

  auto compare_started = std::chrono::steady_clock::now();
  // The source's rows are read and compared with the walk beside the library
  // lock first, on a read-only connection of their own; the lock is then held
  // to judge again the rows changed since that read and to write what differs
  // (scan_compare.h). The follow of those changes begins before the read. A
  // source's first scan (no rows yet) is compared whole: each entry is new.
  FollowHold follow(core);
  std::string library_file;
  {
    LibraryLock lk(core);
    auto has_rows = db_query_row(lk.db(), "SELECT EXISTS(SELECT 1 FROM file WHERE workspace_id=?1 AND source_id=?2)",
                                 {kWorkspaceId, source_id}, [](DbRow& r) { return r.flag(0); });
    if (!has_rows) return std::unexpected(db_failure(has_rows.error()));
    if (has_rows->value_or(false)) follow.begin(lk.db());
    const char* file = sqlite3_db_filename(lk.db().handle(), "main");
    library_file = file ? file : "";
  }
  std::optional<Db> aside;
  ScanPlanPtr plan;
  if (follow.following() && !library_file.empty()) {
    if (auto opened = open_db_file_readonly(library_file)) {
      aside = std::move(*opened);
      bool stopped = false;
      auto read = read_scan_plan(*aside, source_id, walk, core.stop, stopped);
      if (stopped) return put_back_at_stop(core, job);
      // A read that failed leaves the comparison whole, under the lock.
      if (read) plan = std::move(*read);
    }
  }
  if (plan && scan_plan_rows(*plan) == 0) plan.reset();
  if (js.scan_rows_read) js.scan_rows_read(core);
  Counts c;
  bool whole = !plan;
  if (plan) {
    // A few statements when little changed. Like the queue's own writes, they
    // take the keyword index's lock first, so the transaction's start never
    // sleeps in SQLite's busy wait for a keyword transaction while holding
    // the library lock.
    QueueWriteLock lk(core);
    WriteTransaction tx(lk.db());
    if (auto b = tx.begin(); !b) return std::unexpected(db_failure(b.error()));
    // With the transaction open no other connection commits until it ends: the
    // rows changed since the read are all known now. None when no connection
    // committed since; when they cannot be told, the comparison is made whole
    // below, with the library lock alone (it may be long: searches need the
    // index's lock meanwhile).
    std::optional<std::vector<int64_t>> changed;
    auto quiet = nothing_committed_since(*aside, *plan);
    if (quiet && *quiet) changed.emplace();
    else changed = follow.changed(lk.db());
    if (changed) {
      follow.end(lk.db());
      const Comparison cmp{source_id, generation, src.label, walk, job, js.now(), core.stop};
      if (auto r = compare_planned(lk.db(), cmp, *plan, *changed, c); !r) return std::unexpected(db_failure(r.error()));
      if (!c.stopped) {
        if (auto r = tx.commit(); !r) return std::unexpected(db_failure(r.error()));
      }
    } else {
      whole = true;  // nothing was written: the transaction ends rolled back
    }
  }
  if (whole) {
    LibraryLock lk(core);
    WriteTransaction tx(lk.db());
    if (auto b = tx.begin(); !b) return std::unexpected(db_failure(b.error()));
    follow.end(lk.db());
    const Comparison cmp{source_id, generation, src.label, walk, job, js.now(), core.stop};
    if (auto r = compare_entries(lk.db(), cmp, c); !r) return std::unexpected(db_failure(r.error()));
    if (!c.stopped) {
      if (auto r = tx.commit(); !r) return std::unexpected(db_failure(r.error()));
    }
  }
  plan.reset();
  aside.reset();
  // Rolled back (the transaction ended uncommitted): the scan runs again at the next start.
  if (c.stopped) return put_back_at_stop(core, job);
  if (c.source_gone) return {};
  // The drive the folder was scanned on, for the judgement of its next scans
  // and of the availability monitor; a failed write leaves the older mark.
  if (last_drive != walked_drive) {
    LibraryLock lk(core);
    (void)keep_source_drive(lk.db(), source_id, walked_drive);
  }
  // The reads of the files found new or changed, queued in slices with the
  // library let go between them, so the page is answered meanwhile however
  // many files changed; what a stop leaves, the workers of the next start queue.
  // Not counted in the comparison's time: the workers read beside the slices.
  const auto queueing_started = std::chrono::steady_clock::now();
  if (c.reads_owed) {
    (void)write_owed_scan_reads(core, c.reads_owed->key, source_id, c.reads_owed->parse_batch);
    // Queued; or, after a stop or a failed slice, kept by the mark for the
    // workers (of the next start after a stop): the scan itself is over.
    LibraryLock lk(core);
    if (auto d = mark_job_done(lk.db(), job.id, js.now()); !d) return std::unexpected(db_failure(d.error()));
  }
  const int64_t queueing_ms = elapsed_ms(queueing_started);
  // Owed from the commit on: the files' rows already show their final state.
  owe_name_only_documents(core, source_id, c.name_only);
  for (const auto& u : walk.unlisted) {
    const std::string why = os_error_text(u.err);
    log_activity(core, "warn", "core", "E_IO",
                 bilingual_text(fill_template("「{}」里的“{}”现在读不了（{}），里面的文件先保持原样，能读时再更新",
                                              {src.label, u.path, why}),
                                fill_template("Could not read \"{}\" in \"{}\" ({}); the files in it are kept as "
                                              "they were until it can be read",
                                              {u.path, src.label, why})));
  }
  for (const auto& u : walk.untexted) {
    const std::string n = std::to_string(u.count);
    log_activity(core, "warn", "core", "E_UNSUPPORTED",
                 bilingual_text(fill_template("「{}」里的“{}”中有 {} 个文件或文件夹的名字不是有效的 UTF-8 文字，"
                                              "没有收录；改名后会收录",
                                              {src.label, u.folder, n}),
                                fill_template("\"{}\" in \"{}\": {} with a name that is not valid UTF-8 text "
                                              "left out; renamed, they are taken in",
                                              {u.folder, src.label,
                                               count_phrase(static_cast<uint64_t>(u.count), "file or folder",
                                                            "files or folders")})));
  }

  // Index upkeep after the commit, many documents to a transaction; what a
  // failure, the stop or a kill leaves is swept at the next start.
  remove_keyword_documents(core, c.removed);
  {
    LibraryLock lk(core);
    for (const auto& id : c.removed) js.delete_file_vectors(lk.db(), core, id);
  }
  // Written only while the row is as this scan left it: a source removed or a
  // file changed since gets no name-only document over its newer state.
  if (!c.name_only.empty() && write_name_only_documents(core, source_id, c.name_only)) {
    LibraryLock lk(core);
    (void)db_execute(lk.db(), "DELETE FROM setting WHERE workspace_id=?1 AND key=?2",
                     {kWorkspaceId, std::string(kSettingNameOnlyPendingPrefix) + job.id});
  }
  std::vector<std::string> touched = c.removed;
  for (const auto& n : c.name_only) touched.push_back(n.id);
  // Closing: the start's pass works the smart folders out from what changed.
  if (!core.stop.load()) js.match_smart_folders_after_scan(core, touched);
  const int64_t compare_ms = elapsed_ms(compare_started) - queueing_ms;

  auto ai_started = std::chrono::steady_clock::now();
  if (cs.enqueue_ai_work) (void)cs.enqueue_ai_work(core);
  const int64_t ai_ms = elapsed_ms(ai_started);

  const uint64_t removed = c.removed.size();
  if (c.added + c.changed + removed > 0) {
    LibraryLock lk(core);
    record_change(lk.db(), "scan_job", job.id, "changed",
                  "added=" + std::to_string(c.added) + ",changed=" + std::to_string(c.changed) +
                      ",removed=" + std::to_string(removed));
  }

  const auto [cloud_zh, cloud_en] = cloud_notes(c.cloud, on_cloud_drive, src.read_cloud_contents);
  std::string legacy_zh, legacy_en;
  if (c.legacy > 0) {
    legacy_zh = fill_template("；其中 {} 个是老格式（.doc / .xls / .ppt），只按文件名收录", {std::to_string(c.legacy)});
    legacy_en = fill_template("; {} of them are old formats (.doc / .xls / .ppt), recorded by name only",
                              {std::to_string(c.legacy)});
  }
  const std::string n = std::to_string(walk.entries.size()), a = std::to_string(c.added),
                    ch = std::to_string(c.changed), rm = std::to_string(removed), ig = std::to_string(walk.ignored),
                    wm = std::to_string(walk_ms), cm = std::to_string(compare_ms), am = std::to_string(ai_ms);
  log_activity(core, "info", "core", std::nullopt,
               bilingual_text(fill_template("扫描完成「{}」：{} 个文件（新增 {}、变更 {}、移除 {}），排除 {}{}{}（用时：遍历 {} "
                                            "毫秒，比对 {} 毫秒，补排 AI {} 毫秒）",
                                            {src.label, n, a, ch, rm, ig, cloud_zh, legacy_zh, wm, cm, am}),
                              fill_template("Scan done \"{}\": {} ({} new, {} changed, {} removed), {} excluded{}{} "
                                            "(time: walk {} ms, compare {} ms, queue AI {} ms)",
                                            {src.label,
                                             count_phrase(static_cast<uint64_t>(walk.entries.size()), "file", "files"),
                                             a, ch, rm, ig, cloud_en, legacy_en, wm, cm, am})));
  // A large folder's walk and comparison left hundreds of megabytes freed but
  // kept by the allocator: handed back once the walk's entries are gone too.
  // Not while closing: the process ends anyway, and the trim's pass over every
  // arena took seconds of the shutdown's bound on a busy machine.
  if (walk.entries.size() >= kTrimAfterEntries && !core.stop.load()) {
    { ScanWalkResult gone = std::move(walk); }
    trim_freed_memory();
  }
  return {};
}

}  // namespace qv
