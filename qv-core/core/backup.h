// Backups of the library: copies made with "VACUUM INTO" into the data
// folder's `backup` folder, named by the local time, written through a `.part`
// file and kept to the three newest.
//
// A backup opens a connection of its own (30 s busy wait), so the automatic
// backup may run on its own thread while the core keeps working; given the
// program's stop flag, a copy under way ends as soon as the flag is raised
// (a copy of a large library takes tens of seconds) and leaves no file. Listing and
// pruning look only at regular files: a link placed in `backup` is never
// followed, restored from or deleted through.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// How long the backup's own connection waits for the core's writes.
inline constexpr int kBackupBusyTimeoutMs = 30'000;
// An unforced backup is skipped while the newest one is younger than a day.
inline constexpr int64_t kBackupMinAgeSeconds = 86'400;
// Backups kept after each new one.
inline constexpr size_t kBackupsKept = 3;

struct BackupSkipped {};
struct BackupCreated {
  std::filesystem::path path;
};
struct BackupFailed {
  std::string text;
};
// Ended by the stop flag: nothing was made and nothing is left.
struct BackupStopped {};
using BackupOutcome = std::variant<BackupSkipped, BackupCreated, BackupFailed, BackupStopped>;

struct BackupEntry {
  std::filesystem::path path;
  int64_t mtime_ms = 0;  // modification time, Unix ms
};

// The local date and time as "%Y%m%d-%H%M%S".
std::string backup_stamp();

// Whether an unforced backup would copy now: no backup under a day old.
bool backup_due(const std::filesystem::path& data_dir);

// Backs `library.db` up into `backup`; unless forced, skips while the newest
// backup is less than a day old. Prunes to the three newest after a new one.
// With `stop`, ends the copy (and its wait for the core's writes) once it is
// set, removing the unfinished file. `stamped_at_ms` (Unix milliseconds) names
// the copy after that time instead of the clock's present reading.
BackupOutcome backup_library_db(const std::filesystem::path& data_dir, bool force,
                                const std::atomic<bool>* stop = nullptr,
                                std::optional<int64_t> stamped_at_ms = std::nullopt);

// The regular files "library-*.db" in `backup`, newest first (equal times keep
// the folder's order); an unreadable folder gives an empty list.
std::vector<BackupEntry> list_backups(const std::filesystem::path& data_dir);

// The first backup of the list that passes the full integrity check.
std::optional<BackupEntry> first_sound_backup(const std::vector<BackupEntry>& backups);

}  // namespace qv
