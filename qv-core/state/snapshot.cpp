// The UI snapshot builder. It reads the library in one stretch under the
// connection lock and everything slow or foreign outside it: the performance
// sample before (the sampler locks the connection itself), what the drives of
// the sources and storage locations last answered the availability monitor,
// the credential store, the keyword index and the activity log after. A drive
// may hang; the snapshot never looks at one.
#include "qv-core/state/snapshot.h"

#include "qv-core/assembly/core_services.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string_view>

#include "qv-core/db/library.h"
#include "qv-core/db/library_stamp.h"
#include "qv-core/core/drive_answers.h"
#include "qv-core/platform/credentials.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-search/synonyms.h"

namespace qv {

namespace {

// Files shown as recently changed.
constexpr int kRecentFiles = 9;

uint32_t clamp_u32(int64_t n) {
  if (n < 0) return 0;
  return n > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(n);
}
uint32_t clamp_u32(uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

FileSummary to_summary(const FileStateCounts& c) {
  FileSummary s;
  s.total = clamp_u32(c.total);
  s.keyword = clamp_u32(c.keyword);
  s.semantic = clamp_u32(c.semantic);
  s.needs_ocr = clamp_u32(c.needs_ocr);
  s.failed = clamp_u32(c.failed);
  s.retrying = clamp_u32(c.retrying);
  s.offline = clamp_u32(c.offline);
  s.cloud = clamp_u32(c.cloud);
  s.legacy = clamp_u32(c.legacy);
  s.queued = clamp_u32(c.queued);
  return s;
}

// A file whose name-only keyword document is still owed is work under way:
// counted as queued rather than in the state its row already shows, in its
// source's summary and the library's. A source's files counted as offline owe
// nothing shown.
void count_owed_as_queued(FileStateCountsBySource& counts,
                          const std::map<std::string, NameOnlyOwed::ByState, std::less<>>& owed) {
  for (const auto& [source_id, by_state] : owed) {
    auto own = counts.by_source.find(source_id);
    if (own == counts.by_source.end()) continue;
    for (const auto& [state, n] : by_state) {
      int64_t FileStateCounts::*in = state == "needs_ocr" ? &FileStateCounts::needs_ocr
                                     : state == "cloud"   ? &FileStateCounts::cloud
                                     : state == "legacy"  ? &FileStateCounts::legacy
                                                          : nullptr;
      if (!in) continue;
      const int64_t moved = std::min(own->second.*in, n);
      for (FileStateCounts* c : {&own->second, &counts.all}) {
        c->*in -= moved;
        c->queued += moved;
      }
    }
  }
}

// `a` − `b`, stopping at 0.
uint32_t minus(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

template <class T>
std::unexpected<ApiError> db_fail(DbResult<T>& r) {
  return std::unexpected(db_error_to_api_error(std::move(r.error())));
}

constexpr std::string_view kRecentFilesSql =
    "SELECT f.id,f.source_id,f.name,f.ext,f.path,f.size,f.mtime,f.pages,f.needs_ocr,f.state,"
    "json_array(f.error,f.error_key,f.error_args),f.err_code,f.retries,s.status\n"
    "FROM file f JOIN source s ON s.id=f.source_id\n"
    "WHERE f.workspace_id=?1 AND f.deleted_at IS NULL ORDER BY f.mtime DESC, f.id DESC LIMIT 9";

constexpr std::string_view kStorageSql =
    "SELECT s.id,s.kind,s.label,s.target,s.status,s.is_default,s.account,s.note,\n"
    "(SELECT COUNT(*) FROM file_copy c WHERE c.workspace_id=s.workspace_id AND c.location_id=s.id AND "
    "c.status='saved')\n"
    "FROM storage_location s WHERE s.workspace_id=?1 AND s.deleted_at IS NULL ORDER BY s.created_at";

struct StorageRow {
  StorageItem item;
  int64_t saved = 0;
};

// What the drive looks after the lock need from the library, one entry per
// storage location of the snapshot, in its order.
struct DriveLookInputs {
  // The identity recorded when a removable location was confirmed; "checked"
  // says whether the location is one whose device is checked.
  struct Storage {
    bool checked = false;
    std::optional<std::string> identity;
  };
  std::vector<Storage> storages;
  // Sets the saved-mail marks of the recent files.
  std::function<void(std::vector<FileItem>&)> mark_recent_mail;
};

// What the build reads of the library and of nothing else. It is kept on the
// connection under the library's stamp and read afresh after any change to
// the library: the page asks for the state often, mostly of a library that
// has not changed since it last asked.
struct LibraryReads {
  std::vector<SourceRow> sources;
  FileStateCountsBySource counts;
  std::vector<FileItem> recent;  // with their newer-format marks
  std::vector<TaskItem> mail_tasks;
  std::vector<StorageItem> storages;
  std::vector<DriveLookInputs::Storage> storage_looks;
  CopyCounts copies;
  LlmProfileRow profile;
  bool first_run_done = false;
  Rules rules;
  IndexParams params;
  uint32_t speed = 1;
  bool watch = true;
  std::vector<Json> smart;
  // Which state of the library these reads are of: a number no earlier read
  // in this process was given, so the page can tell that what its lists show
  // may have changed without asking for them.
  uint64_t library_change = 0;
  const SnapshotServices* read_by = nullptr;  // the services it was read through
};

Answer<LibraryReads> read_library(Db& db, const SnapshotServices& parts) {
  LibraryReads out;
  out.read_by = &parts;
  auto rows = list_source_rows(db);
  if (!rows) return db_fail(rows);
  out.sources = std::move(*rows);
  auto counts = count_files_by_state(db);
  if (!counts) return db_fail(counts);
  out.counts = std::move(*counts);

  // The most recently modified live files.
  auto recent = db_query_list(db, kRecentFilesSql, {kWorkspaceId}, [](DbRow& r) { return read_file_item_row(r); });
  if (!recent) return db_fail(recent);
  out.recent = std::move(*recent);
  static_assert(kRecentFiles == 9, "the recent-files statement carries the limit");
  if (auto r = mark_has_new_format(db, out.recent); !r) return std::unexpected(r.error());

  auto mail_tasks = parts.count_mail_copies_by_status(db);
  if (!mail_tasks) return std::unexpected(mail_tasks.error());
  out.mail_tasks = std::move(*mail_tasks);

  // Storage locations; a removable one is checked against the device it was
  // confirmed on after the lock.
  auto storages = db_query_list(db, kStorageSql, {kWorkspaceId}, [](DbRow& r) {
    StorageRow row;
    StorageItem& it = row.item;
    it.id = r.text(0);
    it.kind = r.text(1);
    it.label = r.text(2);
    it.target = r.text(3);
    it.status = r.text(4);
    it.is_default = r.flag(5);
    it.account = r.opt_text(6);
    if (auto note = r.opt_text(7)) it.note = LocalizedText{std::move(*note), std::nullopt, Json::object()};
    row.saved = r.i64(8);
    return row;
  });
  if (!storages) return db_fail(storages);
  out.storages.reserve(storages->size());
  for (auto& row : *storages) {
    StorageItem& it = row.item;
    DriveLookInputs::Storage look;
    if (it.kind == "removable" && it.status == "ok") {
      look.checked = true;
      look.identity = setting_get_string(db, std::string(kSettingRemovableIdentityPrefix) + it.id);
    }
    out.storage_looks.push_back(std::move(look));
    it.saved_copies = clamp_u32(row.saved);
    out.storages.push_back(std::move(it));
  }

  auto copies = count_file_copies_by_status(db);
  if (!copies) return db_fail(copies);
  out.copies = *copies;

  out.profile = read_llm_profile(db);
  out.first_run_done = setting_get_bool(db, kSettingFirstRunDone) == true;
  out.rules = setting_get_rules(db, kSettingRules).value_or(Rules{});
  out.params = setting_get_params(db, kSettingParams).value_or(default_index_params());
  out.speed = setting_get_speed(db, kSettingSpeed).value_or(1);
  out.watch = setting_get_bool(db, kSettingWatch) != false;

  auto smart = parts.list_smart_folders(db);
  if (!smart) return std::unexpected(smart.error());
  out.smart = std::move(*smart);
  return out;
}

constexpr const char* kKeptLibraryReads = "qv.snapshot_reads";

// Numbers the library's states as the snapshot meets them, across every
// connection the process opens (a replaced connection starts its own counts
// again, and its first state must not read as one the page already saw).
uint64_t next_library_change() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The library's reads as of now: those kept on the connection while its stamp
// holds, else read afresh (and kept, outside a write transaction).
Answer<const LibraryReads*> library_reads(Db& db, const SnapshotServices& parts, std::optional<LibraryReads>& fresh) {
  auto stamp = library_stamp(db);
  if (!stamp) return db_fail(stamp);
  auto* kept = *stamp ? kept_on_connection<LibraryReads>(db, kKeptLibraryReads) : nullptr;
  if (kept && kept->stamp == **stamp && kept->value.read_by == &parts) return &kept->value;
  auto read = read_library(db, parts);
  if (!read) return std::unexpected(read.error());
  read->library_change = next_library_change();
  if (!kept) return &fresh.emplace(std::move(*read));
  kept->stamp = **stamp;
  kept->value = std::move(*read);
  return &kept->value;
}

// The database part of the build: everything read under the connection lock.
Answer<void> read_library_part(CoreState& core, Db& db, const CommandServices& services,
                               const SnapshotServices& parts, GuiSnapshot& s, LlmProfileRow& profile,
                               DriveLookInputs& looks) {
  ScanProgressCopy progress;
  {
    std::lock_guard lk(core.scan_mu);
    progress = core.scan_progress;
  }

  s.notes_source_id = parts.notes_source_id(db);

  std::optional<LibraryReads> fresh;
  auto reads = library_reads(db, parts, fresh);
  if (!reads) return std::unexpected(reads.error());
  const LibraryReads& lib = **reads;

  // Sources, oldest first, with live scan counts while a scan runs.
  FileStateCountsBySource counts = lib.counts;
  count_owed_as_queued(counts, core.name_only_owed.by_source());
  s.sources.reserve(lib.sources.size());
  for (const auto& r : lib.sources) {
    SourceItem item;
    item.id = r.id;
    item.path = r.path;
    item.removable = r.removable;
    item.status = r.status;
    item.discovered = r.discovered;
    item.ignored = r.ignored;
    if (auto it = progress.find(r.id); it != progress.end()) {
      item.status = "scanning";
      item.discovered = clamp_u32(it->second.discovered);
      item.ignored = clamp_u32(it->second.ignored);
    }
    item.total = item.discovered;
    item.cloud_body = r.cloud_body;
    auto own = counts.by_source.find(r.id);
    item.file_summary = to_summary(own == counts.by_source.end() ? FileStateCounts{} : own->second);
    // Its key, which may look at the drive, is found after the lock.
    item.label = LocalizedText{r.label, std::nullopt, Json::object()};
    s.sources.push_back(std::move(item));
  }

  s.file_summary = to_summary(counts.all);

  s.recent_files = lib.recent;
  auto mail_marks = parts.read_saved_mail_marks(db, s.recent_files);
  if (!mail_marks) return std::unexpected(mail_marks.error());
  looks.mark_recent_mail = std::move(*mail_marks);

  auto tasks = parts.build_task_list(db, core, progress);
  if (!tasks) return std::unexpected(tasks.error());
  s.tasks = std::move(*tasks);
  for (const auto& t : lib.mail_tasks) s.tasks.push_back(t);

  s.storages = lib.storages;
  looks.storages = lib.storage_looks;

  s.copy_summary.total = clamp_u32(lib.copies.all);
  s.copy_summary.saved = clamp_u32(lib.copies.saved);
  s.copy_summary.failed = clamp_u32(lib.copies.failed);
  s.copy_summary.pending =
      minus(minus(s.copy_summary.total, s.copy_summary.saved), s.copy_summary.failed);

  profile = lib.profile;

  s.first_run = !lib.first_run_done && s.sources.empty();
  s.rules = lib.rules;
  s.params = lib.params;
  s.speed = lib.speed;
  // The language "auto" follows the system's, which is no part of the library.
  UiLanguage lang = read_ui_language(db);
  s.lang = std::move(lang.lang);
  s.lang_pref = std::move(lang.pref);
  s.watch = lib.watch;

  auto engine = read_engine_status(core, db, services, parts);
  if (!engine) return std::unexpected(engine.error());
  s.engine = std::move(*engine);
  s.smart = lib.smart;
  s.library_change = lib.library_change;
  return {};
}

// What the drives of the sources and the storage locations last answered the
// availability monitor: the snapshot looks at no drive itself. A question
// not answered yet leaves the item as the library has it, with what is known
// without a drive (a default label's key) and the free space unknown, and
// wakes the monitor, whose answer comes with the next push.
void look_at_drives(CoreState& core, GuiSnapshot& s, const CommandServices& services, const SnapshotServices& parts,
                    const DriveLookInputs& looks) {
  DriveAnswers& answers = core.drive_answers;
  if (looks.mark_recent_mail) looks.mark_recent_mail(s.recent_files);
  for (SourceItem& item : s.sources) {
    // A known folder's label is found by comparing resolved paths.
    auto answered = answers.last<std::optional<LocalizedText>>(
        item.path, "label\n" + item.label.text + "\n" + item.path + (item.removable ? "\nremovable" : ""),
        [label = parts.source_label, text = item.label.text, path = item.path, removable = item.removable] {
          return label(text, path, removable);
        });
    // Until the drive answers, what the stored label and the path tell alone.
    std::optional<LocalizedText> keyed;
    if (answered) keyed = std::move(*answered);
    else if (parts.source_label_without_drive)
      keyed = parts.source_label_without_drive(item.label.text, item.path, item.removable);
    if (keyed) {
      item.label.key = keyed->key;
      item.label.args = keyed->args;
    }
    const bool cloud = answers
                           .last<bool>(item.path, "cloud\n" + item.path,
                                       [test = services.is_cloud_drive_path, path = item.path] { return test(path); })
                           .value_or(false);
    if (cloud) item.cloud = "gdrive";
    // Known from the drive gate's register alone: the question's look reads
    // no drive, but is asked with the drive's other questions on each turn.
    item.slow = answers.last<bool>(item.path, "slow\n" + item.path, [path = item.path] {
                         return drive_slow(mount_point_of(path));
                       }).value_or(false);
  }
  for (size_t i = 0; i < s.storages.size() && i < looks.storages.size(); ++i) {
    StorageItem& it = s.storages[i];
    const DriveLookInputs::Storage& look = looks.storages[i];
    if (look.checked) {
      const auto ok = answers.last<bool>(
          it.target, "target\n" + it.target + "\n" + look.identity.value_or("\n"),
          [target = it.target, identity = look.identity, device_identity = services.device_identity] {
            return storage_target_ok(target, identity, device_identity);
          });
      // Asked with the verdict, so the note's answer comes in the same turn.
      const auto device = answers.last<std::optional<std::string>>(
          it.target, "identity\n" + it.target,
          [target = it.target, device_identity = services.device_identity] { return device_identity(target); });
      if (ok && !*ok) {
        it.status = "offline";
        auto identity = [&device](const std::string&) { return device.value_or(std::nullopt); };
        if (auto note = removable_location_note(!look.identity, it.target, identity)) it.note = note;
      }
    }
    it.free_gb = answers
                     .last<double>(it.target, "free\n" + it.target,
                                   [target = it.target, free = services.free_disk_gb] { return free(target); });
  }
  if (answers.wanted()) core.stop.ring(kWakeOnDriveQuestion);
}

// The page's LLM settings: the stored profile, whether its key went missing,
// and the connection test's state. Runs without the connection lock: the
// credential store may be slow or ask the user.
LlmSettings llm_settings(CoreState& core, const CommandServices& services, const LlmProfileRow& profile) {
  LlmSettings l = default_llm_settings();
  l.provider = profile.provider;
  l.model = profile.model;
  l.key_hint = profile.key_hint;
  l.key_set = profile.key_set();
  l.max_snippets = profile.max_snippets;
  if (l.key_set) {
    bool have = false;
    if (auto store = services.credentials(core)) {
      auto key = store->read(kCredentialService, "llm:" + profile.provider);
      have = key && key->has_value();
    }
    l.key_lost = !have;
  }
  std::lock_guard lk(core.llm_test_mu);
  const LlmTestState& t = core.llm_test;
  l.test = t.status;
  l.test_msg = t.message;
  l.models = t.models;
  return l;
}

// Read on the library connection (the keyword index lives in the same file),
// so a keyword-index write under way does not hold the snapshot up.
// What was read is kept until a synonym write commits. `writes_before_view`
// is the index's synonym write count read before `db`'s read transaction.
Synonyms read_synonyms(CoreState& core, Db& db, uint64_t writes_before_view) {
  Synonyms out;
  if (!core.keyword_index) return out;
  auto listing = search::kept_synonym_listing(*core.keyword_index, db.handle(), kWorkspaceId, writes_before_view);
  if (!listing) {
    out.on = search::synonyms_enabled(db.handle(), kWorkspaceId);
    return out;
  }
  out.on = (*listing)->on;
  out.groups.reserve((*listing)->groups.size());
  for (const auto& g : (*listing)->groups) out.groups.push_back(SynonymGroup{g.id, g.scene, g.words, g.builtin});
  return out;
}

}  // namespace

namespace {

// How long a snapshot waits for the library connection before it reads on a
// connection of its own. A page asking for the state is answered within a
// second: the wait leaves room for the read aside (opening the connection,
// reading without the kept reads) within it.
constexpr std::chrono::milliseconds kSnapshotLibraryWait{700};

// The library connection, when it comes free within `wait` (and the program
// does not stop meanwhile); none else.
std::optional<LibraryLock> library_within(CoreState& core, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::optional<LibraryLock> lk;
    lk.emplace(core, std::try_to_lock);
    if (lk->owns()) return lk;
    if (std::chrono::steady_clock::now() >= until || core.stop.sleep_for(std::chrono::milliseconds(20)))
      return std::nullopt;
  }
}

// `until_stop`: the library's wait ends at the program's stop, with "E_STOPPING".
Answer<GuiSnapshot> build_snapshot(CoreState& core, const CommandServices& services, const SnapshotServices& parts,
                                   bool until_stop) {
  GuiSnapshot s;
  s.perf = services.sample_performance(core);

  LlmProfileRow profile;
  DriveLookInputs looks;
  {
    std::optional<LibraryLock> held = library_within(core, kSnapshotLibraryWait);
    // Past the wait, what is committed is read on a connection of its own:
    // the connection's holder may be waiting out another program's hold on
    // the library, and the page is answered meanwhile.
    std::optional<Db> aside;
    if (!held && !core.stop.load()) {
      if (auto opened = open_db_file_readonly(core.data_dir / "library.db")) aside.emplace(std::move(*opened));
    }
    if (!held && !aside) {
      if (until_stop) held.emplace(core, give_up_at_stop);
      else held.emplace(core);
      if (!held->owns()) return std::unexpected(command_stopping_error());
    }
    Db& db = held ? held->db() : *aside;
    // One read transaction for the whole part: each statement on its own
    // would take and give back the library's read lock (two file-lock calls
    // and a look at the log file each), a dozen times a build.
    const uint64_t synonym_writes = core.keyword_index ? core.keyword_index->synonym_writes() : 0;
    const bool in_one = db_execute(db, "BEGIN DEFERRED").has_value();
    auto r = read_library_part(core, db, services, parts, s, profile, looks);
    if (r) s.synonyms = read_synonyms(core, db, synonym_writes);
    if (in_one) {
      if (r) {
        if (auto c = db_commit(db); !c) r = std::unexpected(db_error_to_api_error(std::move(c.error())));
      }
      if (!r) db_rollback_quietly(db);
    }
    if (!r) return std::unexpected(r.error());
  }
  look_at_drives(core, s, services, parts, looks);
  s.llm = llm_settings(core, services, profile);
  s.user = UserInfo{"local_user", "本机用户"};
  s.paused = core.paused.load();
  s.logs = core.log.entries();
  s.restored_at = core.restored_at;
  if (core.restored_at) s.restored_jobs = core.restored_jobs;
  s.db_recovered = core.db_recovered;
  s.db_recovered_info = core.db_recovered_info;
  s.online = true;
  s.real = true;
  return s;
}

}  // namespace

Answer<GuiSnapshot> build_gui_snapshot(CoreState& core, const CommandServices& services,
                                       const SnapshotServices& parts) {
  return build_snapshot(core, services, parts, false);
}

Answer<GuiSnapshot> build_gui_snapshot(CoreState& core) {
  const CoreServices& services = core_services(core);
  return build_gui_snapshot(core, services.command, services.snapshot);
}

Answer<GuiSnapshot> build_gui_snapshot_until_stop(CoreState& core, const CommandServices& services,
                                                  const SnapshotServices& parts) {
  return build_snapshot(core, services, parts, true);
}

Answer<GuiSnapshot> build_gui_snapshot_until_stop(CoreState& core) {
  const CoreServices& services = core_services(core);
  return build_gui_snapshot_until_stop(core, services.command, services.snapshot);
}

Json gui_snapshot_json(const GuiSnapshot& snapshot) { return serialize_gui_snapshot(snapshot); }

// A page's `snapshot.get` waiting for the library when the program stops is
// answered "E_STOPPING" at once rather than after the long write holding it;
// while the program runs it waits as any command does.
Answer<Json> snapshot_reply(CoreState& core, const CommandServices& services, const SnapshotServices& parts) {
  auto s = build_gui_snapshot_until_stop(core, services, parts);
  if (!s) return std::unexpected(s.error());
  return gui_snapshot_json(*s);
}

Answer<Json> snapshot_reply(CoreState& core) {
  auto s = build_gui_snapshot_until_stop(core);
  if (!s) return std::unexpected(s.error());
  return gui_snapshot_json(*s);
}

}  // namespace qv
