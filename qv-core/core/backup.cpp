// File-system calls here are direct: it touches only the data folder (the library's own files).
// Library backups with VACUUM INTO, their listing and pruning.
#include "qv-core/core/backup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "qv-base/clock.h"
#include "qv-base/utf8.h"
#include "qv-core/core/health.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/private_files.h"
#include "qv-core/db/sqlite_room.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

BackupFailed failed(std::string text) { return BackupFailed{std::move(text)}; }

std::string sqlite_text(sqlite3* db, int rc) { return db ? sqlite_message_with_room(db) : sqlite3_errstr(rc); }

// Unfinished copies a backup stopped by a crash or a failure left behind, with
// the copy's own journal. One backup runs at a time per data folder, so every
// one found is stale. Links are removed as links.
void prune_stale_parts(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".library-") && (name.ends_with(".part") || name.ends_with(".part-journal")))
      stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

// SQLite virtual-machine steps between two looks at the stop flag: a few
// hundred looks a second during a copy.
constexpr int kStopLookSteps = 1000;
// The step of the wait for the core's writes.
constexpr int kBusyStepMs = 10;

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

// Waits for the core's writes up to kBackupBusyTimeoutMs, at a stop not at all.
int wait_while_busy(void* stop, int count) {
  if (stopped(static_cast<const std::atomic<bool>*>(stop))) return 0;
  if (static_cast<int64_t>(count) * kBusyStepMs >= kBackupBusyTimeoutMs) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(kBusyStepMs));
  return 1;
}

// Removes an unfinished copy and its journal.
void remove_part(const fs::path& part) {
  std::error_code ec;
  fs::remove(part, ec);
  fs::remove(fs::path(part.string() + "-journal"), ec);
}

}  // namespace

std::string backup_stamp() { return local_time_text(now_ms(), "%Y%m%d-%H%M%S"); }

std::vector<BackupEntry> list_backups(const fs::path& data_dir) {
  std::vector<BackupEntry> out;
  std::error_code ec;
  // A link in the folder's place lists nothing: nothing is restored from or
  // pruned through it.
  if (fs::is_symlink(fs::symlink_status(data_dir / "backup", ec))) return out;
  fs::directory_iterator it(data_dir / "backup", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (!utf8_valid(name) || !name.starts_with("library-") || !name.ends_with(".db")) continue;
    // Only regular files: a link is never restored from or deleted through.
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(p, sec))) continue;
    auto mtime = file_mtime_ms(p);
    if (!mtime) continue;
    out.push_back(BackupEntry{p, *mtime});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.mtime_ms > b.mtime_ms; });
  return out;
}

std::optional<BackupEntry> first_sound_backup(const std::vector<BackupEntry>& backups) {
  for (const auto& b : backups) {
    if (check_library_file(b.path, true).verdict == LibraryFileCheck::Verdict::Sound) return b;
  }
  return std::nullopt;
}

bool backup_due(const fs::path& data_dir) {
  auto list = list_backups(data_dir);
  if (list.empty()) return true;
  const int64_t age_ms = now_ms() - list.front().mtime_ms;
  // A time in the future does not count as recent.
  return age_ms < 0 || age_ms / 1000 >= kBackupMinAgeSeconds;
}

BackupOutcome backup_library_db(const fs::path& data_dir, bool force, const std::atomic<bool>* stop,
                                std::optional<int64_t> stamped_at_ms) {
  std::error_code ec;
  const fs::path dir = data_dir / "backup";
  // Copies of the whole library: the owner's alone, as the data folder is, and
  // never written through a link out of it.
  if (!prepare_data_subfolder(dir, ec)) return failed(ec.message());

  if (!force && !backup_due(data_dir)) return BackupSkipped{};

  prune_stale_parts(dir);
  if (stopped(stop)) return BackupStopped{};

  // Read-only and never created: a backup only reads the library, and a missing
  // library must fail the backup, not become an empty one.
  sqlite3* db = nullptr;
  const fs::path library = data_dir / "library.db";
  int rc = sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqlite_text(db, rc);
    sqlite3_close_v2(db);
    return failed(text);
  }
  sqlite3_busy_handler(db, wait_while_busy, const_cast<std::atomic<bool>*>(stop));
  if (stop) {
    sqlite3_progress_handler(
        db, kStopLookSteps, [](void* flag) { return stopped(static_cast<const std::atomic<bool>*>(flag)) ? 1 : 0; },
        const_cast<std::atomic<bool>*>(stop));
  }

  const std::string stamp =
      stamped_at_ms ? local_time_text(*stamped_at_ms, "%Y%m%d-%H%M%S") : backup_stamp();
  const fs::path part = dir / (".library-" + stamp + ".part");
  remove_part(part);

  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    const std::string target = part.string();
    sqlite3_bind_text(st, 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
  }
  if (rc != SQLITE_DONE) {
    std::string text = sqlite_text(db, rc);
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    remove_part(part);
    // Whatever the copy met after the stop, the stop ended it.
    if (stopped(stop)) return BackupStopped{};
    return failed(text);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);

  fs::path final_path = dir / ("library-" + stamp + ".db");
  if (fs::exists(fs::symlink_status(final_path, ec)))
    final_path = dir / ("library-" + stamp + "-" + std::to_string(getpid()) + ".db");
  if (auto moved = move_file_no_replace(part, final_path); !moved) {
    fs::remove(part, ec);
    return failed(moved.error());
  }

  auto list = list_backups(data_dir);
  for (size_t i = kBackupsKept; i < list.size(); ++i) fs::remove(list[i].path, ec);
  return BackupCreated{final_path};
}

}  // namespace qv
