#include "qv-core/jobs/scan_compare.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "qv-base/id.h"
#include "qv-base/json.h"
#include "qv-base/utf8.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/queue_slices.h"
#include "qv-core/sources/path_keys.h"

namespace qv {

namespace {

// Known rows loaded between two releases of the connection's cached pages.
constexpr size_t kReleasePagesEvery = 65'536;
// A row no entry met.
constexpr uint32_t kNoEntry = UINT32_MAX;

// The open-addressed table below: a power of two at least twice `n`.
size_t table_size(size_t n) {
  size_t size = 1;
  while (size < n * 2) size <<= 1;
  return size;
}

// A file's identity as its row keeps it: 0 and 0 where the row has none (its
// drive keeps none, or it was not walked since rows began to keep it).
struct FileIdentity {
  int64_t ino = 0, ctime = 0;
  bool known() const { return ino != 0; }
  bool operator==(const FileIdentity&) const = default;
};

// The source's rows as they stood when the comparison (or its read) began,
// found by path. Their texts lie end to end in one buffer and the paths are
// found through an open-addressed table of row numbers: a source of a million
// files costs a few large allocations instead of several small ones per row.
class KnownRows {
 public:
  struct Row {
    size_t path_at = 0, id_at = 0;
    uint32_t path_len = 0, id_len = 0;
    int64_t size = 0, mtime = 0;
    FileIdentity id_of;
    int64_t rowid = 0;
    uint32_t entry = kNoEntry;  // the walk entry that met it
    bool deleted = false, cloud = false, failed = false;
    bool shadowed = false;  // a later row of a path already known: left as it is
    bool stale = false;     // changed since it was read: judged again as it is now
  };

  // `expect_rows` and `expect_text` size the buffers for about that many rows
  // and bytes of path and id, so they are not copied as they grow.
  // Ends early, with `stopped` set, once `stop` is set.
  DbResult<void> load(Db& db, const std::string& source_id, size_t expect_rows, size_t expect_text,
                      const std::atomic<bool>& stop, bool& stopped) {
    rows_.reserve(expect_rows);
    text_.reserve(expect_text);
    auto st = db_prepare(db,
                         "SELECT path, id, size, mtime, deleted_at IS NOT NULL, state, rowid, ino, ctime FROM file "
                         "WHERE workspace_id=?1 AND source_id=?2");
    if (!st) return std::unexpected(std::move(st.error()));
    const DbValue params[] = {kWorkspaceId, source_id};
    if (auto b = st->bind(params); !b) return std::unexpected(std::move(b.error()));
    for (;;) {
      if ((rows_.size() & 4095) == 0 && stop.load()) {
        stopped = true;
        return {};
      }
      // Reading every row of a large source passes all of its pages through
      // the connection's cache, which would keep up to its ceiling of them
      // beside the walk's entries and these rows; the pages read are let go
      // as the read goes on.
      if (rows_.size() % kReleasePagesEvery == kReleasePagesEvery - 1) sqlite3_db_release_memory(db.handle());
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) break;
      DbRow r(*st);
      Row row;
      const std::string_view path = r.text_view(0);
      row.path_at = text_.size();
      row.path_len = static_cast<uint32_t>(path.size());
      text_.append(path);
      const std::string_view id = r.text_view(1);
      row.id_at = text_.size();
      row.id_len = static_cast<uint32_t>(id.size());
      text_.append(id);
      row.size = r.i64(2);
      row.mtime = r.i64(3);
      row.deleted = r.flag(4);
      const std::string_view state = r.text_view(5);
      row.cloud = state == "cloud";
      row.failed = state == "failed";
      row.rowid = r.i64(6);
      row.id_of = {r.opt_i64(7).value_or(0), r.opt_i64(8).value_or(0)};
      if (!r.ok()) return std::unexpected(*r.error());
      rows_.push_back(row);
    }
    build_table();
    return {};
  }

  Row* find(std::string_view path) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) return nullptr;
      Row& row = rows_[slots_[i] - 1];
      if (this->path(row) == path) return &row;
    }
  }

  // The rows by row id, for `by_rowid`; made once the rows are all in.
  void order_by_rowid() {
    by_rowid_.resize(rows_.size());
    for (size_t k = 0; k < rows_.size(); ++k) by_rowid_[k] = static_cast<uint32_t>(k);
    std::sort(by_rowid_.begin(), by_rowid_.end(),
              [&](uint32_t a, uint32_t b) { return rows_[a].rowid < rows_[b].rowid; });
  }
  Row* by_rowid(int64_t rowid) {
    auto it = std::lower_bound(by_rowid_.begin(), by_rowid_.end(), rowid,
                               [&](uint32_t k, int64_t id) { return rows_[k].rowid < id; });
    return it != by_rowid_.end() && rows_[*it].rowid == rowid ? &rows_[*it] : nullptr;
  }

  std::string_view path(const Row& r) const { return {text_.data() + r.path_at, r.path_len}; }
  std::string id(const Row& r) const { return {text_.data() + r.id_at, r.id_len}; }
  std::vector<Row>& rows() { return rows_; }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  void build_table() {
    slots_.assign(table_size(rows_.size()), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < rows_.size(); ++k) {
      const std::string_view p = path(rows_[k]);
      for (size_t i = std::hash<std::string_view>{}(p) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == 0) {
          slots_[i] = static_cast<uint32_t>(k + 1);
          break;
        }
        if (path(rows_[slots_[i] - 1]) == p) {  // the first row of a path is the one found
          rows_[k].shadowed = true;
          break;
        }
      }
    }
  }

  std::string text_;
  std::vector<Row> rows_;
  std::vector<uint32_t> slots_;     // row number + 1; 0 is a free slot
  std::vector<uint32_t> by_rowid_;  // row numbers in row id order
};

FileIdentity identity_of(const ScanEntry& e) { return {static_cast<int64_t>(e.ino), e.ctime}; }

// Whether the row's file is another one, or was written to, than the one its
// row was read from: its size or time differ, or, where both the row and the
// entry know it, its identity. A file renamed over another, or rewritten in
// place with its time put back, keeps the size and the time and changes the
// number or the change time. Where either does not know it (a drive that
// numbers its files anew at each mount, a row from before), size and time
// alone decide, so mounting such a drive again reads no file again.
bool changed_row(int64_t size, int64_t mtime, const FileIdentity& id, bool deleted, bool cloud, bool failed,
                 const ScanEntry& e) {
  const FileIdentity now = identity_of(e);
  return size != static_cast<int64_t>(e.size) || mtime != e.mtime || (id.known() && now.known() && id != now) ||
         deleted || (cloud && !e.online) || (failed && e.online);
}

// An unchanged row that does not know its file's identity yet while the walk
// does: the identity is written to it, nothing is read again.
bool identity_owed(const FileIdentity& id, const ScanEntry& e) { return !id.known() && identity_of(e).known(); }

bool under_unlisted(std::string_view path, const ScanWalkResult& walk) {
  for (const auto& u : walk.unlisted)
    if (is_at_or_below(path, u.path)) return true;
  return false;
}

// The state a file's row gets from its entry.
struct FirstState {
  std::string_view state = "queued";
  int needs_ocr = 0;
};

FirstState first_state(const ScanEntry& e) {
  if (e.kind == static_cast<uint8_t>(FileKind::LegacyOffice)) return {"legacy", 0};
  if (e.online) return {"cloud", 0};
  if (e.kind == static_cast<uint8_t>(FileKind::Image)) return {"needs_ocr", 1};
  return {};
}

// Counts the entries recorded by name only for their kind: every entry, met
// by a row or not.
void count_kinds(const ScanWalkResult& walk, Counts& c) {
  for (const ScanEntry& e : walk.entries) {
    const std::string_view state = first_state(e).state;
    if (state == "legacy") ++c.legacy;
    else if (state == "cloud") ++c.cloud;
  }
}

// The row an entry's path finds.
struct FoundRow {
  enum class Where { None, Here, Elsewhere } where = Where::None;  // Here: a row of this source
  std::string id;
  int64_t size = 0, mtime = 0;
  bool deleted = false, cloud = false, failed = false;
  FileIdentity id_of;
};

// A part of an identity as a row keeps it: NULL where it is not known.
DbValue identity_value(int64_t part, const FileIdentity& id) {
  if (!id.known()) return DbValue(nullptr);
  return DbValue(part);
}

// The rows of files new to the library, written a chunk at a time: each row
// written on its own is a statement with triggers, and each such statement
// made the file-name index write its pending entries out (a new index segment
// per file). So the new rows gather in a temporary table and go into `file`
// with one statement per chunk: the same rows, in walk order, in the scan's
// one transaction. Their reads are queued after its commit (queue_slices.h).
class NewRows {
 public:
  struct Row {
    std::string id, path, name, ext;
    int64_t size = 0, mtime = 0;
    int needs_ocr = 0;
    std::string state;
    bool read = false;  // a file whose text is read, rather than one kept by name only
    FileIdentity id_of;
  };
  NewRows(const std::string& source_id, int64_t now, Counts& c) : source_id_(source_id), now_(now), c_(c) {}

  DbResult<void> add(Db& db, Row row) {
    rows_.push_back(std::move(row));
    if (rows_.size() >= kChunk) return flush(db);
    return {};
  }

  DbResult<void> flush(Db& db) {
    if (rows_.empty()) return {};
    if (auto r = db_execute(db,
                            "CREATE TEMP TABLE IF NOT EXISTS scan_new_file(id TEXT, path TEXT, name TEXT, ext TEXT, "
                            "size INTEGER, mtime INTEGER, needs_ocr INTEGER, state TEXT, ino INTEGER, ctime INTEGER)");
        !r)
      return std::unexpected(r.error());
    for (const Row& f : rows_) {
      auto r = db_execute(db, "INSERT INTO temp.scan_new_file VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                          {f.id, f.path, f.name, f.ext, f.size, f.mtime, f.needs_ocr, f.state,
                           identity_value(f.id_of.ino, f.id_of), identity_value(f.id_of.ctime, f.id_of)});
      if (!r) return std::unexpected(r.error());
    }
    auto files = db_execute(db,
                            "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,needs_ocr,state,"
                            "created_at,updated_at,ino,ctime) SELECT id,?1,?2,path,name,ext,size,mtime,needs_ocr,"
                            "state,?3,?3,ino,ctime FROM temp.scan_new_file ORDER BY rowid",
                            {kWorkspaceId, source_id_, now_});
    if (!files) return std::unexpected(files.error());
    if (auto r = db_execute(db, "DELETE FROM temp.scan_new_file"); !r) return std::unexpected(r.error());
    // Files recorded by name only are indexed by name after the commit, with the stamp their row got.
    for (const Row& f : rows_) {
      if (f.read) continue;
      auto stamp = read_file_stamp(db, f.id);
      if (!stamp) return std::unexpected(stamp.error());
      if (*stamp) c_.name_only.push_back({f.id, f.name, **stamp, f.state});
    }
    rows_.clear();
    return {};
  }

 private:
  static constexpr size_t kChunk = 1000;
  const std::string& source_id_;
  int64_t now_;
  Counts& c_;
  std::vector<Row> rows_;
};

// Writes, entry by entry in walk order, what each entry's row needs: nothing
// for an unchanged row of this source; a new size and time (and a raised
// change counter) for a changed one; a move for a row of another source; a
// new row; then, for a file whose text is read, a parse batch for the reads
// queued after the commit, or else a place on the name-only list.
class EntryWriter {
 public:
  EntryWriter(Db& db, const Comparison& cmp, Counts& c)
      : db_(db), cmp_(cmp), c_(c), fresh_(cmp.source_id, cmp.now, c) {}

  DbResult<void> write(const ScanEntry& e, const std::string& path, const FoundRow& found) {
    const FirstState first = first_state(e);
    const std::string state(first.state);
    std::string id;
    const FileIdentity now = identity_of(e);
    if (found.where == FoundRow::Where::Here) {
      if (!changed_row(found.size, found.mtime, found.id_of, found.deleted, found.cloud, found.failed, e)) {
        if (!identity_owed(found.id_of, e)) return {};
        auto r = db_execute(db_, "UPDATE file SET ino=?2, ctime=?3 WHERE id=?1", {found.id, now.ino, now.ctime});
        if (!r) return std::unexpected(r.error());
        return {};
      }
      id = found.id;
      auto r = db_execute(db_,
                          "UPDATE file SET size=?2, mtime=?3, state=?4, needs_ocr=?5, err_code=NULL, error=NULL, "
                          "retries=0, deleted_at=NULL, updated_at=?6, generation=generation+1, ino=?7, ctime=?8 "
                          "WHERE id=?1",
                          {id, static_cast<int64_t>(e.size), e.mtime, state, first.needs_ocr, cmp_.now,
                           identity_value(now.ino, now), identity_value(now.ctime, now)});
      if (!r) return std::unexpected(r.error());
      ++c_.changed;
    } else if (found.where == FoundRow::Where::Elsewhere) {
      id = found.id;
      if (!changed_row(found.size, found.mtime, found.id_of, found.deleted, found.cloud, found.failed, e)) {
        // Moves in with its state, keyword document and vectors.
        auto r = db_execute(db_, "UPDATE file SET source_id=?2, updated_at=?3, ino=coalesce(?4,ino), "
                                 "ctime=coalesce(?5,ctime) WHERE id=?1",
                            {id, cmp_.source_id, cmp_.now, identity_value(now.ino, now), identity_value(now.ctime, now)});
        if (!r) return std::unexpected(r.error());
        return {};
      }
      auto r = db_execute(db_,
                          "UPDATE file SET source_id=?2, size=?3, mtime=?4, state=?5, needs_ocr=?6, err_code=NULL, "
                          "error=NULL, retries=0, deleted_at=NULL, updated_at=?7, generation=generation+1, ino=?8, "
                          "ctime=?9 WHERE id=?1",
                          {id, cmp_.source_id, static_cast<int64_t>(e.size), e.mtime, state, first.needs_ocr, cmp_.now,
                           identity_value(now.ino, now), identity_value(now.ctime, now)});
      if (!r) return std::unexpected(r.error());
      ++c_.changed;
    } else {
      // New rows are written a chunk at a time (see NewRows).
      if (state == "queued" && !parse_batch_) {
        if (auto b = new_parse_batch(); !b) return b;
      }
      if (auto r = fresh_.add(db_, {new_id(), path, e.name, e.ext, static_cast<int64_t>(e.size), e.mtime,
                                    first.needs_ocr, state, state == "queued", now});
          !r)
        return r;
      ++c_.added;
      return {};
    }
    if (state != "queued") {
      auto stamp = read_file_stamp(db_, id);
      if (!stamp) return std::unexpected(stamp.error());
      if (*stamp) c_.name_only.push_back({id, e.name, **stamp, state});
      return {};
    }
    if (!parse_batch_) return new_parse_batch();
    return {};
  }

  // Writes the new rows still gathered.
  DbResult<void> flush() { return fresh_.flush(db_); }
  const std::optional<std::string>& parse_batch() const { return parse_batch_; }

 private:
  DbResult<void> new_parse_batch() {
    auto b = insert_batch(db_, kJobParse, cmp_.source_id,
                          new_keyed_text("msg.batch.parse", fill_template("解析「{}」里的文件", {cmp_.label}),
                                         Json::object({{"label", Json(cmp_.label)}})),
                          cmp_.now);
    if (!b) return std::unexpected(b.error());
    parse_batch_ = std::move(*b);
    return {};
  }

  Db& db_;
  const Comparison& cmp_;
  Counts& c_;
  std::optional<std::string> parse_batch_;
  NewRows fresh_;
};

// Whether the source is still the one the walk began from; a source removed
// (or replaced) meanwhile gets nothing, and its scan ends done.
DbResult<bool> source_still_current(Db& db, const Comparison& cmp, Counts& c) {
  auto current =
      db_query_row(db, "SELECT EXISTS(SELECT 1 FROM source WHERE id=?1 AND deleted_at IS NULL AND generation=?2)",
                   {cmp.source_id, cmp.generation}, [](DbRow& r) { return r.flag(0); });
  if (!current) return std::unexpected(current.error());
  if (current->value_or(false)) return true;
  c.source_gone = true;
  auto d = db_execute(db, "UPDATE job SET status='done', updated_at=?2 WHERE id=?1", {cmp.job.id, cmp.now});
  if (!d) return std::unexpected(d.error());
  return false;
}

// Marks a row no entry met deleted, unless it lies under a folder the walk
// could not list (unknown is not gone): then it counts as kept.
DbResult<void> judge_unmet(Db& db, const Comparison& cmp, std::string_view path, std::string id, uint32_t& kept,
                           Counts& c) {
  if (under_unlisted(path, cmp.walk)) {
    ++kept;
    return {};
  }
  auto r = db_execute(db, "UPDATE file SET deleted_at=?2 WHERE id=?1", {id, cmp.now});
  if (!r) return std::unexpected(r.error());
  c.removed.push_back(std::move(id));
  return {};
}

// What follows the entries and the unmet rows: the source's counts, the mark
// of the reads owed (or, for a cancelled task, its reads queued and cancelled
// at once, so they can be resumed), the name-only mark, the scan job's end.
DbResult<void> close_comparison(Db& db, const Comparison& cmp, uint32_t kept,
                                const std::optional<std::string>& parse_batch, Counts& c) {
  // An offline source stays offline: the availability monitor alone brings it
  // back, with its notice and the rescan of a returned drive.
  auto s = db_execute(db,
                      "UPDATE source SET status=CASE status WHEN 'offline' THEN 'offline' ELSE 'ok' END, "
                      "discovered=?2, ignored=?3 WHERE id=?1",
                      {cmp.source_id, static_cast<int64_t>(static_cast<uint32_t>(cmp.walk.entries.size()) + kept),
                       static_cast<int64_t>(cmp.walk.ignored)});
  if (!s) return std::unexpected(s.error());
  if (parse_batch) {
    auto cancelled = is_job_batch_cancelled(db, cmp.job.id);
    if (!cancelled) return std::unexpected(cancelled.error());
    if (*cancelled) {
      if (auto w = write_scan_reads_now(db, cmp.source_id, *parse_batch, cmp.now); !w) return w;
      if (auto n = cancel_batch_jobs(db, *parse_batch, cmp.now); !n) return std::unexpected(n.error());
    } else {
      auto key = owe_scan_reads(db, cmp.source_id, *parse_batch, cmp.job.id);
      if (!key) return std::unexpected(key.error());
      c.reads_owed = OwedReads{std::move(*key), *parse_batch};
    }
  }
  if (!c.name_only.empty()) {
    auto m = db_execute(db, "INSERT OR REPLACE INTO setting(workspace_id,key,value) VALUES(?1,?2,?3)",
                        {kWorkspaceId, std::string(kSettingNameOnlyPendingPrefix) + cmp.job.id, cmp.source_id});
    if (!m) return std::unexpected(m.error());
  }
  // A scan that owes its reads stays running until they are queued: until then
  // the library would look as if nothing were left to do.
  if (c.reads_owed) return {};
  auto d = db_execute(db, "UPDATE job SET status='done', updated_at=?2 WHERE id=?1", {cmp.job.id, cmp.now});
  if (!d) return std::unexpected(d.error());
  return {};
}

// The live or deleted row of a path, in any source.
DbResult<FoundRow> row_of_path(Db& db, const std::string& source_id, const std::string& path) {
  auto row = db_query_row(db,
                          "SELECT id, size, mtime, deleted_at IS NOT NULL, state, source_id=?3, ino, ctime FROM file "
                          "WHERE workspace_id=?1 AND path=?2",
                          {kWorkspaceId, path, source_id}, [](DbRow& r) {
                            FoundRow f;
                            f.id = r.text(0);
                            f.size = r.i64(1);
                            f.mtime = r.i64(2);
                            f.deleted = r.flag(3);
                            const std::string_view state = r.text_view(4);
                            f.cloud = state == "cloud";
                            f.failed = state == "failed";
                            f.where = r.flag(5) ? FoundRow::Where::Here : FoundRow::Where::Elsewhere;
                            f.id_of = {r.opt_i64(6).value_or(0), r.opt_i64(7).value_or(0)};
                            return f;
                          });
  if (!row) return std::unexpected(row.error());
  return row->value_or(FoundRow{});
}

}  // namespace

DbResult<void> compare_entries(Db& db, const Comparison& cmp, Counts& c) {
  auto current = source_still_current(db, cmp, c);
  if (!current) return std::unexpected(current.error());
  if (!*current) return {};
  const ScanWalkResult& walk = cmp.walk;
  // Mostly the walk meets the rows the source has: its entries size the buffers.
  size_t path_bytes = 0;
  for (const ScanEntry& e : walk.entries) path_bytes += e.path.size() + 40;  // and an id
  KnownRows known;
  if (auto r = known.load(db, cmp.source_id, walk.entries.size() + 16, path_bytes + 4096, cmp.stop, c.stopped); !r)
    return std::unexpected(r.error());
  if (c.stopped) return {};

  count_kinds(walk, c);
  EntryWriter writer(db, cmp, c);
  for (uint32_t i = 0; i < walk.entries.size(); ++i) {
    if (cmp.stop.load()) {
      c.stopped = true;
      return {};
    }
    const ScanEntry& e = walk.entries[i];
    const std::string path = utf8_sanitize(e.path);
    FoundRow found;
    if (KnownRows::Row* k = known.find(path)) {
      k->entry = i;
      found = {FoundRow::Where::Here, {}, k->size, k->mtime, k->deleted, k->cloud, k->failed, k->id_of};
      if (changed_row(k->size, k->mtime, k->id_of, k->deleted, k->cloud, k->failed, e) || identity_owed(k->id_of, e))
        found.id = known.id(*k);
      else continue;
    } else if (auto other = row_of_path(db, cmp.source_id, path); !other) {
      return std::unexpected(other.error());
    } else if (other->where != FoundRow::Where::None) {
      found = std::move(*other);
      found.where = FoundRow::Where::Elsewhere;
    }
    if (auto r = writer.write(e, path, found); !r) return r;
  }
  if (auto r = writer.flush(); !r) return r;
  if (cmp.stop.load()) {
    c.stopped = true;
    return {};
  }

  uint32_t kept = 0;
  for (const KnownRows::Row& row : known.rows()) {
    if (row.deleted || row.entry != kNoEntry || row.shadowed) continue;
    if (cmp.stop.load()) {
      c.stopped = true;
      return {};
    }
    if (auto r = judge_unmet(db, cmp, known.path(row), known.id(row), kept, c); !r) return r;
  }
  return close_comparison(db, cmp, kept, writer.parse_batch(), c);
}

// The rows the read found, compared with the walk, and the table that finds
// an entry by its path.
struct ScanPlan {
  KnownRows known;              // each met row carries its entry
  std::vector<uint32_t> differ;  // entries whose row is missing or changed, in walk order
  std::vector<uint32_t> entry_slots;  // entry number + 1 by path; 0 is a free slot
  int64_t data_version = 0;     // of the library, as the read saw it
  const ScanWalkResult* walk = nullptr;

  std::optional<uint32_t> entry_at(std::string_view path) const {
    const size_t mask = entry_slots.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask) {
      if (entry_slots[i] == 0) return std::nullopt;
      if (walk->entries[entry_slots[i] - 1].path == path) return entry_slots[i] - 1;
    }
  }
};

void ScanPlanDeleter::operator()(ScanPlan* plan) const { delete plan; }

size_t scan_plan_rows(const ScanPlan& plan) { return plan.known.rows().size(); }

DbResult<ScanPlanPtr> read_scan_plan(Db& aside, const std::string& source_id, const ScanWalkResult& walk,
                                     const std::atomic<bool>& stop, bool& stopped) {
  ScanPlanPtr plan(new ScanPlan);
  plan->walk = &walk;
  size_t path_bytes = 0;
  for (const ScanEntry& e : walk.entries) path_bytes += e.path.size() + 40;
  // The version and the rows come from one read of the library.
  if (auto r = db_execute(aside, "BEGIN"); !r) return std::unexpected(r.error());
  auto version = query_count_dynamic(aside, "PRAGMA data_version", {});
  DbResult<void> loaded = version ? plan->known.load(aside, source_id, walk.entries.size() + 16, path_bytes + 4096, stop, stopped)
                                  : DbResult<void>(std::unexpected(version.error()));
  (void)db_execute(aside, "COMMIT");
  if (!loaded) return std::unexpected(loaded.error());
  if (stopped) return ScanPlanPtr();
  plan->data_version = *version;
  // A source's first scan: every entry is new, and compared whole.
  if (plan->known.rows().empty()) return plan;
  // Paths are kept and compared as the walk gives them: valid text. One that
  // is not would be stored cleaned, which the whole comparison does.
  for (const ScanEntry& e : walk.entries)
    if (!utf8_valid(e.path)) return ScanPlanPtr();

  plan->entry_slots.assign(table_size(walk.entries.size()), 0);
  const size_t mask = plan->entry_slots.size() - 1;
  for (uint32_t k = 0; k < walk.entries.size(); ++k) {
    if ((k & 4095) == 0 && stop.load()) {
      stopped = true;
      return ScanPlanPtr();
    }
    const ScanEntry& e = walk.entries[k];
    for (size_t i = std::hash<std::string_view>{}(e.path) & mask;; i = (i + 1) & mask) {
      if (plan->entry_slots[i] == 0) {
        plan->entry_slots[i] = k + 1;
        break;
      }
      // A path met twice is compared whole, entry by entry.
      if (walk.entries[plan->entry_slots[i] - 1].path == e.path) return ScanPlanPtr();
    }
    KnownRows::Row* row = plan->known.find(e.path);
    if (row) row->entry = k;
    if (!row || changed_row(row->size, row->mtime, row->id_of, row->deleted, row->cloud, row->failed, e) ||
        identity_owed(row->id_of, e))
      plan->differ.push_back(k);
  }
  plan->known.order_by_rowid();
  return plan;
}

DbResult<bool> nothing_committed_since(Db& aside, const ScanPlan& plan) {
  auto version = query_count_dynamic(aside, "PRAGMA data_version", {});
  if (!version) return std::unexpected(version.error());
  return *version == plan.data_version;
}

DbResult<void> compare_planned(Db& db, const Comparison& cmp, ScanPlan& plan, const std::vector<int64_t>& changed,
                               Counts& c) {
  auto current = source_still_current(db, cmp, c);
  if (!current) return std::unexpected(current.error());
  if (!*current) return {};
  const ScanWalkResult& walk = cmp.walk;
  count_kinds(walk, c);

  // What a row changed since the read touches is judged as it is now: the
  // entry of its former path and of its present one, and, when no entry has
  // its path, whether it is gone.
  std::vector<bool> judge(walk.entries.size(), false);
  for (uint32_t k : plan.differ) judge[k] = true;
  struct Unmet {
    std::string id, path;
  };
  std::vector<Unmet> unmet_now;
  // The changed rows that are this source's now, read in one statement.
  struct Now {
    int64_t rowid = 0;
    std::string id, path;
    bool deleted = false, cloud = false, failed = false;
    int64_t size = 0, mtime = 0;
    FileIdentity id_of;
  };
  std::vector<Now> now_here;
  if (!changed.empty()) {
    JsonArray ids;
    ids.reserve(changed.size());
    for (int64_t rowid : changed) ids.push_back(Json(rowid));
    auto rows = db_query_list(db,
                              "SELECT f.rowid, f.id, f.path, f.deleted_at IS NOT NULL, f.state, f.size, f.mtime, "
                              "f.ino, f.ctime FROM "
                              "json_each(?1) j CROSS JOIN file f ON f.rowid=j.value WHERE f.workspace_id=?2 AND "
                              "f.source_id=?3",
                              {json_write(Json(std::move(ids))), kWorkspaceId, cmp.source_id}, [](DbRow& r) {
                                Now n;
                                n.rowid = r.i64(0);
                                n.id = r.text(1);
                                n.path = r.text(2);
                                n.deleted = r.flag(3);
                                const std::string_view state = r.text_view(4);
                                n.cloud = state == "cloud";
                                n.failed = state == "failed";
                                n.size = r.i64(5);
                                n.mtime = r.i64(6);
                                n.id_of = {r.opt_i64(7).value_or(0), r.opt_i64(8).value_or(0)};
                                return n;
                              });
    if (!rows) return std::unexpected(rows.error());
    now_here = std::move(*rows);
    std::sort(now_here.begin(), now_here.end(), [](const Now& a, const Now& b) { return a.rowid < b.rowid; });
  }
  for (int64_t rowid : changed) {
    if (cmp.stop.load()) {
      c.stopped = true;
      return {};
    }
    auto it = std::lower_bound(now_here.begin(), now_here.end(), rowid,
                               [](const Now& n, int64_t id) { return n.rowid < id; });
    Now* now = it != now_here.end() && it->rowid == rowid ? &*it : nullptr;
    KnownRows::Row* was = plan.known.by_rowid(rowid);
    // A row whose change touched nothing the comparison reads (its state
    // moving between queued, parsing and read, say) keeps what the read
    // found for it.
    if (was && now && !was->shadowed && plan.known.path(*was) == now->path && plan.known.id(*was) == now->id &&
        was->deleted == now->deleted && was->cloud == now->cloud && was->failed == now->failed &&
        was->size == now->size && was->mtime == now->mtime && was->id_of == now->id_of)
      continue;
    if (was) {
      was->stale = true;
      if (was->entry != kNoEntry) judge[was->entry] = true;
    }
    if (!now) continue;
    if (auto k = plan.entry_at(now->path)) judge[*k] = true;
    else if (!now->deleted) unmet_now.push_back({std::move(now->id), std::move(now->path)});
  }

  EntryWriter writer(db, cmp, c);
  for (uint32_t i = 0; i < walk.entries.size(); ++i) {
    if (!judge[i]) continue;
    if (cmp.stop.load()) {
      c.stopped = true;
      return {};
    }
    const ScanEntry& e = walk.entries[i];
    auto found = row_of_path(db, cmp.source_id, e.path);
    if (!found) return std::unexpected(found.error());
    if (auto r = writer.write(e, e.path, *found); !r) return r;
  }
  if (auto r = writer.flush(); !r) return r;
  if (cmp.stop.load()) {
    c.stopped = true;
    return {};
  }

  uint32_t kept = 0;
  for (const KnownRows::Row& row : plan.known.rows()) {
    if (row.deleted || row.entry != kNoEntry || row.shadowed || row.stale) continue;
    if (cmp.stop.load()) {
      c.stopped = true;
      return {};
    }
    if (auto r = judge_unmet(db, cmp, plan.known.path(row), plan.known.id(row), kept, c); !r) return r;
  }
  for (Unmet& u : unmet_now)
    if (auto r = judge_unmet(db, cmp, u.path, std::move(u.id), kept, c); !r) return r;
  return close_comparison(db, cmp, kept, writer.parse_batch(), c);
}

}  // namespace qv
