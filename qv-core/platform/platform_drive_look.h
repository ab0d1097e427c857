// Looks at a drive that may not answer. On Linux a hung mount (a stale network
// share, a FUSE drive whose daemon stopped) holds any system call that touches
// it for as long as it hangs, and no time-out ends the wait. So a look at a
// drive runs on a thread kept for that drive while the caller waits at most a
// deadline; past it the caller hears "not answering" and goes on. The look's
// thread is left behind, never joined, and counted as stuck; while a look at
// a mount is stuck, that mount is not looked at again (the answer is "not
// answering" at once), so a hung drive costs one thread, not one per caller,
// however its paths are reached: a look is keyed by the drive that really
// holds the path (drive_key_of). A mount is known by its identity in the
// mount table, so another drive mounted where a hung one was (lazily
// unmounted) is looked at. The system's root and the data folder's mount are
// the exception: the program cannot work without them, so a look there that
// is stuck makes only its own caller wait.
//
// Never call a look while holding the library lock: even a bounded wait would
// hold every other caller for the deadline. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/core/stop_flag.h"
#include "qv-core/platform/platform_drives.h"

namespace qv {

// Thread name of a look (the kernel keeps 15 bytes).
inline constexpr const char* kDriveLookThread = "qv-drive-look";
// How long a caller waits for a drive: far past a healthy drive's answer, a
// network share's retry included, short enough that a page waiting on it
// still feels like an answer, its own work included, within two seconds.
inline constexpr std::chrono::milliseconds kDriveLookDeadline{1500};

// How long a drive's own work (its scan's walk, its availability check, a
// worker reading its files) waits for a drive known to be slow: a share over
// a slow link or a disk spinning up answers within seconds, each call of a
// look included; past this the drive is taken as hung. Never a command's
// wait nor one under the library lock: those keep kDriveLookDeadline.
inline constexpr std::chrono::milliseconds kSlowDriveWait{30'000};
// How long a drive stays known as slow after its last late answer: a slow
// link stays slow for minutes, and a drive whose answers come now late, now
// from the system's cache, must not flip between slow and gone.
inline constexpr std::chrono::milliseconds kSlowDriveMemory{120'000};

// The drive that really holds `path`, as the mount point its looks are keyed
// by: the innermost mount holding it once the links on local disks are
// followed. The path is walked component by component from "/"; a component
// on a local disk (the system's root, the data folder's mount, a kernel file
// system on a block device or in memory) is read with lstat and, when it is a
// link, replaced by its target, so `~/nas` -> a share is keyed by the share.
// Only the system's root and the mounts always looked at are read on the
// caller's thread: any other local disk may still hang (ext4 on a loop device
// over a share, an iSCSI or NBD disk), so its components are read in a look
// at it, and when it does not answer the rest of the path is keyed by its
// text. Nothing on any other drive (a network share, a FUSE drive such as
// ntfs-3g) is touched: from the first component on such a drive the rest is
// read by its text alone, so a mount inside it (or inside a local one) is its
// own key. A missing component, an unreadable one or a loop of links ends the
// walk there. "/" when no mount matches; the path itself when it is not
// absolute. The mount table is read from `roots.mounts`. Never under the
// library lock (it may wait a look's deadline).
std::string drive_key_of(const std::filesystem::path& path, const DriveRoots& roots = {});

// The same as drive_key_of: the key every look at a path's drive is made under.
std::string mount_point_of(const std::filesystem::path& path, const DriveRoots& roots = {});

// Whether a mount of this file-system type at `mount` can be read outside a
// look: the system's root, the data folder's mount, or a kernel file system on
// a local block device or in memory (never a network share or a FUSE drive).
bool is_local_disk_mount(const MountEntry& mount);

// What the register of stuck looks knows the mount at `mount` by: "mount:",
// the kernel's mount id of the mount on top there in `mountinfo`, ":" and the
// path, else "path:" and the path. Read from the table alone; nothing on the drive is looked at.
std::string mount_identity(const std::string& mount,
                           const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// Runs `look` on a thread of the drive's and waits for it at most `deadline`: true when
// it ended in time, false when it did not (the thread is then left behind and
// counted until it ends), when a look at `mount` is still stuck, or when the
// system refused the thread. What `look` captures must stay valid however long
// it runs: capture by value. The look runs on a thread kept for the drive,
// idle between looks and ended after a while unused; another is started only
// while the drive's kept ones are busy (or, at a mount always looked at, stuck).
bool run_drive_look(const std::string& mount, std::function<void()> look,
                    std::chrono::milliseconds deadline = kDriveLookDeadline);

// Runs several looks at the drive mounted at `mount` one after another in one
// hand-off to a thread of the drive's, waiting for them all at most
// `deadline`: true when every one ended in time. A look inside them at the
// same drive (through any of the functions here) runs in place, under this
// deadline, so a caller with many questions about one drive wakes its thread
// once. Same captures rule as above. With `stop`, the wait also ends when the
// flag is raised, as run_drive_look_turns' does.
bool run_drive_looks(const std::string& mount, std::vector<std::function<void()>> looks,
                     std::chrono::milliseconds deadline = kDriveLookDeadline, StopFlag* stop = nullptr);

// Runs `turn` again and again on one thread of the drive's until it returns false
// (true) or throws (false), waiting for each turn at most `deadline`: a long
// read of one file (a block a turn) costs one thread, not one per block. A
// turn past the deadline leaves the thread behind, counted as stuck as a look
// is, and it takes no turn more once it returns. Same captures rule as above.
// With `stop`, the caller's wait also ends when the flag is raised (false, the
// look left behind as past its deadline): a worker waiting for a turn on a
// hung drive ends at the program's stop, not at the deadline. A turn that
// answers later than kDriveLookDeadline but within kSlowDriveWait, whether
// its caller waited for it or not, marks the drive slow.
bool run_drive_look_turns(const std::string& mount, std::function<bool()> turn,
                          std::chrono::milliseconds deadline = kDriveLookDeadline, StopFlag* stop = nullptr);

// The answer of `look` when the drive mounted at `mount` answered in time;
// none when it did not.
template <class T>
std::optional<T> look_at_mount(const std::string& mount, std::function<T()> look,
                               std::chrono::milliseconds deadline = kDriveLookDeadline) {
  auto answer = std::make_shared<std::optional<T>>();
  const bool ended = run_drive_look(mount, [answer, look = std::move(look)] { *answer = look(); }, deadline);
  if (!ended) return std::nullopt;
  return std::move(*answer);
}

// The same for the drive holding `path`.
template <class T>
std::optional<T> look_at_drive(const std::filesystem::path& path, std::function<T()> look,
                               std::chrono::milliseconds deadline = kDriveLookDeadline) {
  return look_at_mount<T>(mount_point_of(path), std::move(look), deadline);
}

// Keeps `mount` out of the register of stuck mounts: a look there still waits
// at most its deadline, but a stuck one never answers the next at once. "/" is
// always kept so; the core adds its data folder's mount when it opens.
void keep_looking_at_mount(const std::string& mount);

// Look threads started since the process began: a drive's idle look thread
// takes its next look, so at rest this stays put.
size_t drive_look_threads_started();
// Ends the idle look threads (the core's stop calls it, so a stop leaves
// none behind) and waits a moment for them to go; a stuck or running look is
// not waited for.
void end_idle_drive_looks();

// Whether the drive mounted at `mount` is slow: within kSlowDriveMemory a
// turn of a look there answered later than kDriveLookDeadline, yet within
// kSlowDriveWait. Read from the register alone; nothing is looked at.
bool drive_slow(const std::string& mount);

// How long the drive's own work waits for a look at it: kSlowDriveWait while
// the drive is slow, kDriveLookDeadline otherwise. Such a wait, given to
// run_drive_look_turns on a slow drive, also waits (within it) for a look
// still stuck there to end rather than hearing "not answering" at once.
std::chrono::milliseconds drive_own_deadline(const std::string& mount);

// Whether the drive's own work is to give up on the drive: a look there is
// stuck, and the drive is not slow or that look has waited past
// kSlowDriveWait. A command asks drive_look_stuck instead.
bool drive_look_hangs(const std::string& mount);

// Whether a look at the drive mounted at `mount` is stuck, the drive not yet
// known slow, and the look began less than kSlowDriveWait ago: the drive may
// still answer, slow rather than hung. Read from the register alone.
bool drive_look_may_answer(const std::string& mount);

// Looks at drives still stuck past their deadline.
size_t stuck_drive_looks();
// Whether a look at this mount point is still stuck.
bool drive_look_stuck(const std::string& mount);

}  // namespace qv
