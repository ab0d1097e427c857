// stress_commands' files on disk, its calls through the web shell, and what it
// reads from a stopped program's library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <httplib.h>
#include <sqlite3.h>

#include "qv-base/json_read.h"
#include "tools/stress_commands.h"

namespace qv::stress {

namespace {

// Filler around each file's own word: words a search for that word never finds.
constexpr std::string_view kFiller =
    "notes on the harbor ledger and the meadow invoice, written plainly so the reader finds each line. ";

// The words that left, kept for the searches that must no longer find them.
constexpr size_t kMostGone = 2000;

// Compares the spelling of the direct parent only: a file in a subfolder does not count, and
// `folder` must be written just as it was when the file's path was built.
bool is_file_in(const fs::path& p, const fs::path& folder) { return p.parent_path() == folder; }

}  // namespace

Disk::Disk(std::vector<fs::path> folders, fs::path staging, unsigned seed)
    : folders_(std::move(folders)), staging_(std::move(staging)), rng_(seed) {}

// Draws from rng_, so the caller must hold mu_. The "zq" start occurs nowhere in kFiller, which
// keeps filler from matching a word; eight random letters make a repeat unlikely, though nothing
// checks for one.
std::string Disk::new_word() {
  std::string w = "zq";
  for (int i = 0; i < 8; ++i) w += static_cast<char>('a' + rng_() % 26);
  return w;
}

void Disk::write(const fs::path& p, const std::string& word, size_t size) {
  std::string text = word + " ";
  while (text.size() < size) text += kFiller;
  // Cuts the filler to the exact size, which the rename-over change relies on. With a 10-letter
  // word and size 300, the text grows 11, 109, 207, 305 and is cut to 300. The floor of word
  // length plus 2 keeps the newline set below from overwriting the word's last letter.
  text.resize(std::max(size, word.size() + 2));
  text.back() = '\n';
  // The temporary stream is flushed and closed at the end of this statement, so callers can set
  // times on the file or rename it right after.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Leaves how_ alone, so last_change() answers "as first made" for these files until a change
// touches them.
void Disk::fill(const fs::path& folder, int n) {
  std::lock_guard lk(mu_);
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    // made_ only counts up and is shared by all folders, so a name is not handed out twice even
    // when the same word is drawn again. Two in three names end in .txt.
    const fs::path p = folder / (std::string(kNameWords[rng_() % std::size(kNameWords)]) + "-" +
                                 std::to_string(++made_) + (rng_() % 3 ? ".txt" : ".md"));
    const std::string word = new_word();
    write(p, word, 60 + rng_() % 400);
    files_[p] = word;
  }
}

std::string Disk::change() {
  std::lock_guard lk(mu_);
  const fs::path folder = folders_[rng_() % folders_.size()];
  std::vector<fs::path> here;
  for (const auto& [p, w] : files_)
    if (is_file_in(p, folder)) here.push_back(p);
  // Needs a non-empty `here`: the kinds that pick a file are drawn only when the folder has at
  // least 20.
  auto pick = [&]() { return here[rng_() % here.size()]; };
  // Call it before files_ is overwritten or erased at that path, since `word` is usually a
  // reference into that entry; the copy is made here. Past kMostGone the oldest word is dropped.
  auto forget = [&](const std::string& word, const fs::path& p, std::string why) {
    gone_.emplace_back(word, GoneWord{p, std::move(why)});
    if (gone_.size() > kMostGone) gone_.erase(gone_.begin());
  };
  auto fresh_name = [&]() {
    return folder / (std::string(kNameWords[rng_() % std::size(kNameWords)]) + "-" + std::to_string(++made_) +
                     (rng_() % 3 ? ".txt" : ".md"));
  };
  // A folder with fewer than 20 files always gets a new one. Otherwise, of 100 draws, 25 make, 25
  // rewrite, 15 rename, 15 rename over and 20 remove, so folders tend to grow slowly.
  const unsigned kind = here.size() < 20 ? 0 : rng_() % 100;
  std::error_code ec;
  if (kind < 25) {
    // A new file appears whole under its name, as a program saving it does.
    const fs::path p = fresh_name(), tmp = staging_ / p.filename();
    const std::string word = new_word();
    write(tmp, word, 60 + rng_() % 400);
    // The rename shows the file only once it is complete. It needs staging_ on the same filesystem
    // as the folder; if it fails, files_ is left as it was.
    fs::rename(tmp, p, ec);
    if (ec) return "make failed: " + ec.message();
    files_[p] = word;
    how_[p] = "made";
    return "made " + p.string();
  }
  if (kind < 50) {
    // Rewritten in place, to another size.
    const fs::path p = pick();
    const auto old_size = fs::file_size(p, ec);
    size_t size = 60 + rng_() % 400;
    // The size must differ so that the rewrite shows by size even if the modification time looks
    // the same: an old size of 200 and a draw of 200 give 201.
    if (size == old_size) ++size;
    const std::string word = new_word();
    write(p, word, size);
    forget(files_[p], p, "rewritten");
    files_[p] = word;
    how_[p] = "rewritten";
    return "rewrote " + p.string();
  }
  if (kind < 65) {
    const fs::path from = pick(), to = fresh_name();
    fs::rename(from, to, ec);
    if (ec) return "rename failed: " + ec.message();
    // The word is gone only from the old path. It stays in files_ under the new one, so a search
    // should still find it there.
    forget(files_[from], from, "renamed away");
    files_[to] = files_[from];
    files_.erase(from);
    how_[to] = "renamed from " + from.filename().string();
    return "renamed " + from.string() + " to " + to.string();
  }
  if (kind < 80) {
    // Another file of the same size and modification time renamed over it, as
    // an unpacked archive or a copy that keeps times is.
    const fs::path target = pick(), tmp = staging_ / ("over-" + std::to_string(++made_));
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return "stat failed";
    const std::string word = new_word();
    write(tmp, word, static_cast<size_t>(st.st_size));
    // Set after the write, which would otherwise leave a new modification time. Size and
    // modification time then match the old file's, while the inode and change time still differ.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    fs::rename(tmp, target, ec);
    if (ec) return "rename over failed: " + ec.message();
    forget(files_[target], target, "renamed over by a file of the same size and time");
    files_[target] = word;
    how_[target] = "renamed over by a file of the same size and time";
    return "renamed a file of the same size and time over " + target.string();
  }
  const fs::path p = pick();
  fs::remove(p, ec);
  forget(files_[p], p, "removed");
  files_.erase(p);
  return "removed " + p.string();
}

// Shuffling before the cut gives each file the same chance. The result is a copy, so a change()
// after the return can make it out of date.
std::vector<std::pair<fs::path, std::string>> Disk::sample(const fs::path& folder, size_t n) {
  std::lock_guard lk(mu_);
  std::vector<std::pair<fs::path, std::string>> here;
  for (const auto& [p, w] : files_)
    if (is_file_in(p, folder)) here.emplace_back(p, w);
  std::shuffle(here.begin(), here.end(), rng_);
  if (here.size() > n) here.resize(n);
  return here;
}

std::vector<std::pair<std::string, GoneWord>> Disk::sample_gone(const fs::path& folder, size_t n) {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, GoneWord>> here;
  for (const auto& g : gone_) {
    // A word that is back at the same path (renamed away and back) is no longer gone there.
    auto now = files_.find(g.second.path);
    // The word is compared as well as the path: a rewritten file still exists at its path but
    // holds another word, so its old word stays eligible.
    if (is_file_in(g.second.path, folder) && !(now != files_.end() && now->second == g.first)) here.push_back(g);
  }
  std::shuffle(here.begin(), here.end(), rng_);
  if (here.size() > n) here.resize(n);
  return here;
}

std::string Disk::last_change(const fs::path& p) {
  std::lock_guard lk(mu_);
  auto it = how_.find(p);
  return it == how_.end() ? "as first made" : it->second;
}

std::string Disk::any_word() {
  std::lock_guard lk(mu_);
  // Avoids a modulo by zero; the fallback is a word that kFiller contains.
  if (files_.empty()) return "ledger";
  auto it = files_.begin();
  std::advance(it, rng_() % files_.size());
  return it->second;
}

// The outcome comes in layers: `reached` false with `transport` set, or `reached` with an HTTP
// status and then `ok` with `value`, or `error_code` when the body names one. `timeout` covers
// only waiting for the answer; connecting and sending have limits of their own.
Answer call(int port, const std::string& token, const std::string& cmd, const Json& args,
            std::chrono::seconds timeout) {
  Answer a;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(timeout);
  client.set_write_timeout(std::chrono::seconds(10));
  auto r = client.Post("/qv_call", {{"X-QV-Token", token}}, json_write(Json::object({{"cmd", cmd}, {"args", args}})),
                       "application/json");
  if (!r) {
    a.transport = httplib::to_string(r.error());
    return a;
  }
  a.reached = true;
  a.http = r->status;
  auto body = json_value_from_str(r->body);
  // A body that is not JSON still counts as reached, with `ok` false and no error code.
  if (!body) return a;
  const Json* ok = body->find("ok");
  // A missing or non-boolean "ok" counts as false.
  a.ok = ok && ok->as_bool().value_or(false);
  if (a.ok) {
    if (const Json* v = body->find("value")) a.value = *v;
  } else if (const Json* e = body->find("error")) {
    if (const Json* code = e->find("code"); code && code->as_string()) a.error_code = *code->as_string();
  }
  return a;
}

namespace {

// A read-only statement with fixed text and positional parameters; each row's
// columns as text.
bool query(sqlite3* db, const char* sql, const std::vector<std::string>& params,
           std::vector<std::vector<std::string>>& rows, std::string& error) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  // SQLite numbers parameters from 1, so params[0] fills ?1.
  for (size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      // A NULL column becomes empty text, so callers cannot tell the two apart.
      row.emplace_back(t ? t : "");
    }
    // Rows are appended, so a caller reusing `rows` clears it first. Those read before a failure
    // stay in it.
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

}  // namespace

// Without `full`, only doubled_reads is filled. Check `read` before using the rest: a failure
// partway leaves what was gathered so far beside the reason in `unread`.
LibraryTruth read_library(const fs::path& library, bool full) {
  LibraryTruth t;
  sqlite3* db = nullptr;
  const std::string uri = "file:" + library.string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    // A failed open can still yield a handle, which carries the message and must be closed; the
    // message is copied before that.
    t.unread = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return t;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string error;
  std::vector<std::vector<std::string>> rows;
  // A read job is a parse job. One queued beside one running is a file
  // changed during its read (read once more after it), also as a kill or a
  // stop left them: the next start puts the running one back and it gives way.
  if (!query(db,
             "SELECT COALESCE(f.path, j.file_id), SUM(j.status='queued') || ' queued, ' || "
             "SUM(j.status='running') || ' running' FROM job j LEFT JOIN file f ON f.id=j.file_id "
             "WHERE j.kind='parse' AND j.status IN ('queued','running') AND j.file_id IS NOT NULL "
             "GROUP BY j.file_id HAVING SUM(j.status='queued')>1 OR SUM(j.status='running')>1 ORDER BY 1",
             {}, rows, error)) {
    t.unread = error;
    sqlite3_close(db);
    return t;
  }
  // Two waiting jobs give "a.txt: 2 queued, 0 running", while one queued beside one running is not
  // listed. The file id stands in when the file row is missing.
  for (const auto& r : rows) t.doubled_reads.push_back(r[0] + ": " + r[1]);
  if (full) {
    rows.clear();
    // Once `good` is false, the && skips the later queries, so `error` keeps the first failure.
    bool good = query(db, "SELECT path, id FROM source WHERE deleted_at IS NULL", {}, rows, error);
    for (const auto& r : rows) t.sources[r[0]] = r[1];
    for (const auto& [path, id] : t.sources) {
      rows.clear();
      good = good && query(db, "SELECT path, size, mtime FROM file WHERE source_id=?1 AND deleted_at IS NULL", {id},
                           rows, error);
      // Creates the entry even for a source with no live files, so it shows as empty instead of
      // absent.
      auto& mine = t.rows[path];
      for (const auto& r : rows) mine[r[0]] = {std::stoll(r[1]), std::stoll(r[2])};
    }
    // The left join keeps documents whose file row is missing; those have no path and read like
    // "f1:  (gone, in docs)". DISTINCT lists a file once however many chunks it has.
    for (const char* sql :
         {"SELECT d.file_id, COALESCE(f.path,''), CASE WHEN f.id IS NULL THEN 'gone' ELSE 'deleted' END, 'docs' "
          "FROM search_docs d LEFT JOIN file f ON f.id=d.file_id WHERE f.id IS NULL OR f.deleted_at IS NOT NULL",
          "SELECT DISTINCT c.file_id, COALESCE(f.path,''), CASE WHEN f.id IS NULL THEN 'gone' ELSE 'deleted' END, "
          "'chunks' FROM search_chunks c LEFT JOIN file f ON f.id=c.file_id "
          "WHERE f.id IS NULL OR f.deleted_at IS NOT NULL"}) {
      rows.clear();
      good = good && query(db, sql, {}, rows, error);
      for (const auto& r : rows) t.orphan_documents.push_back(r[0] + ": " + r[1] + " (" + r[2] + ", in " + r[3] + ")");
    }
    if (!good) {
      t.unread = error;
      sqlite3_close(db);
      return t;
    }
  }
  sqlite3_close(db);
  // Set only here, after every query asked for has succeeded.
  t.read = true;
  return t;
}

}  // namespace qv::stress
