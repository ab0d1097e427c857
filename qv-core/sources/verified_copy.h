// The file digest, and the only way the system writes a user's file into a
// storage location: never overwriting, through a partial ".qvpart" file that
// is flushed to disk and checked by SHA-256 before it takes its final name by
// a rename that never replaces, never into a folder that became a link. Error
// texts have the form code, colon, message.
//
// Safe from several threads at once: a lock per location folder serialises only
// the choice of names and the final rename there, never the copying of bytes,
// and a copy to a drive that stops answering holds no copy to another folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qv-core/core/core.h"
#include "qv-core/platform/platform_drives.h"

namespace qv {

// A storage location of kind "local" or "removable", opened for writing.
struct CopyTarget {
  std::string folder;
  std::string kind;
};

using CopyProgress = std::function<void(uint32_t percent)>;

// What callers other than the copy step set.
struct CopyOptions {
  // Set when the program is shutting down: the copy stops between blocks.
  const std::atomic<bool>* stop = nullptr;
  // Set when whoever waited for the copy went on without it (its drive stopped
  // answering, or a stop): from then on the copy writes nothing more to the
  // location, not even the removal of its partial file, which the clean-up of
  // partial files left behind removes; it asks before each step.
  const std::atomic<bool>* given_up = nullptr;
  // Called with the chosen final path just before the partial file is renamed
  // to it (tests plant a rival file there).
  std::function<void(const std::filesystem::path&)> before_rename;
};

// SHA-256 of the file's bytes as 64 lower-case hex digits, or the system's error text.
std::expected<std::string, std::string> file_sha256_hex(const std::string& path);

// The first free name for `name` in the folder ("a.txt", "a (1).txt", ...), or a
// taken one whose content already has the digest (flag true). Only a plain file
// can match; anything else under a name (a link, a folder, a FIFO) counts as
// taken without being opened for a blocking read.
std::pair<std::filesystem::path, bool> choose_copy_target_path(const std::filesystem::path& folder,
                                                               const std::string& name, const std::string& digest);

// True for "local" without touching the disk; else the target's parent exists as
// a folder. Both this and the next look within a drive look's deadline: a drive
// that does not answer reads as unplugged, and the caller waits no longer.
bool copy_target_available(const CopyTarget& target);

// True only when the target's parent is an existing folder and the volume
// holding the target has the expected identity (recorded when the location was
// added); false without one.
bool storage_target_ok(const std::string& folder, const std::optional<std::string>& expected_identity,
                       const DriveRoots& drives = {});

// The final path of the verified copy, or "CODE:message". The partial file is
// flushed and read back from the drive before it takes its name, and the name
// is flushed with its folder before the path is returned.
std::expected<std::string, std::string> save_copy(const CopyTarget& target, const std::string& source,
                                                  const CopyProgress& progress);
std::expected<std::string, std::string> save_copy(const CopyTarget& target, const std::string& source,
                                                  const CopyProgress& progress, const CopyOptions& options);

// Removes the partial files a crash left in the targets of live "local" and
// "removable" locations ("<name>.<UUIDv7>.qvpart"), one log line each; the
// number removed. A user's own "x.qvpart" is not of that form and stays, and so
// does the partial file of a copy running in this process: the clean-up may run
// while the workers already copy.
// A location whose drive does not answer is passed over and owed a clean-up.
size_t remove_crash_left_partials(CoreState& core);

// The same for the locations owed a clean-up only: passed over above while
// their drive did not answer, or left a partial file by a copy given up at
// such a drive. Cheap when none is owed; a location whose drive still does not
// answer stays owed. Called again and again (the availability monitor's passes).
size_t remove_owed_partials(CoreState& core);

// For tests: called with a location folder between the listing of its
// partials and their removal (none by default). Set while no clean-up runs.
void set_partials_listed_hook(std::function<void(const std::string&)> hook);

}  // namespace qv
