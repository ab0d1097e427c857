// One windowed program per data folder. The first start claims the data folder
// with an exclusive lock on `instance.lock` inside it, held from before the
// library is opened to the end of the process; only that lock decides (a
// guard in the user's runtime folder keeps the starts of one session in line
// before it). The first listens on a socket in the abstract namespace under
// an unguessable name written in `instance.lock` (no path that could be too
// long, reached from a session whose /tmp is its own; each side checks the
// other is of this user); a later start on the same folder, from any session
// and by any path, finds the lock taken, asks the first one over the socket
// to bring its window to the front, and ends. Instances with different data
// folders run side by side: a folder is known by its device and inode. A
// first that does not serve yet says it is starting; a later start waits a
// few seconds for it and then says it is opening.
// A first instance that is closing says so; one that answers nothing does not
// answer (frozen, or closing as an older release does). A later start waits a
// while for the claim of either to go, and says so when it does not. A holder
// that is only finishing its exit (killed while the kernel holds one of its
// threads in a drive that does not answer, which keeps its files and so its
// lock) never serves again: a later start takes the claim over from it.
//
// The claim, the listener and `instance.lock` are process-wide and live until
// `release_single_instance` or the end of the process (the listener until
// `stop_instance_listener`). All functions are safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "qv-core/platform/platform_paths.h"  // kAppIdentifier

namespace qv {

// The data folder's path as the instance key sees it: made absolute, links
// followed (and "." and ".." taken as the system takes them) as far as the
// path exists, the rest resolved lexically, trailing slashes removed (the root
// keeps its slash). Letter case is kept: paths are case-sensitive here.
std::string instance_path_key(const std::filesystem::path& data_folder);

// "com.quarvel.odsk.single." followed by 16 lower-case hex digits: the FNV-1a
// 64 hash of the folder's device and inode when it exists as a folder, else of
// its path key.
std::string instance_name(const std::filesystem::path& data_folder);

// The private folder holding the instance locks and sockets: $XDG_RUNTIME_DIR
// when it is an absolute folder, else /tmp/com.quarvel.odsk-<uid> (created
// 0700, refused unless it is a real folder of ours).
std::filesystem::path instance_runtime_dir();

// How a claim on the data folder ended.
enum class InstanceClaim {
  first,                // this process holds the data folder
  other_answered,       // another instance holds it and answered (and raised its window when asked)
  other_closing,        // another instance holds it, said it is closing, and kept it through `closing_wait`
  other_held_by_drive,  // the same, and a drive that does not answer holds its closing
  other_not_answering,  // another process holds it, answered nothing and kept it through `closing_wait`
  other_starting,       // another instance holds it and was still opening it after a few seconds
  other_unreachable,    // another process holds it and kept it, at no socket this start can reach
                        // (another session's it cannot see, an older release's without one)
};

// How long a later start waits for the first instance's answer, its
// connection included.
inline constexpr std::chrono::milliseconds kInstanceAnswerWait{2000};

// Claims the data folder for this process. When another process holds it, it
// is asked to raise its window (`bring_to_front`) or only whether it is there;
// one that is closing, or does not answer within kInstanceAnswerWait, is waited
// for: the claim is tried again until `closing_wait` has passed, and a closing
// one asked again every little while. One still starting is asked again for a
// few seconds, until it serves or closes. The last answer decides: an
// "ok" at the end of the wait is as any other. One that
// answered is asked once more a moment later, and waited for when it has
// begun to close meanwhile (its stop came as it answered). When the claim of
// a first that was closing passes to another process (another start took it),
// that one is asked as any running first is. A peer that
// read the request and closed the connection without a word answered (an
// older release does so). A holder that is ending is not waited for: the claim
// moves to this process. A claim that cannot be made at all (the data folder's
// lock file cannot be opened) counts as first; `write_instance_lock` then
// says why. Only the first call in a process claims; later calls answer the
// first answer.
InstanceClaim claim_single_instance(const std::filesystem::path& data_folder, bool bring_to_front,
                                    std::chrono::milliseconds closing_wait);

// claim_single_instance without waiting for a closing instance; true when first.
bool acquire_single_instance(const std::filesystem::path& data_folder, bool bring_to_front);

// This instance serves: from now on a later start is told "ok" (until the
// closing begins) and its window raised; before, it is told "starting" and
// asks again.
void mark_instance_serving();

// Installs the function run (on thread "qv-instance", once) when the file
// named `instance.lock` in the data folder this process holds is no longer the
// file it locked: another program (the release before this one replaces a
// lock file another program holds) put its own in its place, and may have the
// library open. Noticed through a watch on the data folder. When that was
// already seen, it runs at installation.
void set_lock_lost_handler(std::function<void()> handler);

// Installs a function told each answer the listener gives ("ok", "starting",
// "closing", "closing drive"), on thread "qv-instance" after it was sent; the
// test build's way to see what a start was told.
void set_instance_answer_observer(std::function<void(std::string_view)> observer);

// Installs a function told the steps of the claim a test watches, on the
// claiming thread, as they happen: "guard missed <file>" when a claim's guard
// was not got within its wait (the try then takes nothing over), and
// "take-over <file>" under the guard just before the lock of a holder that is
// ending is replaced; it may hold the claim there. The test build's way to
// hold a claim at the step it tests.
void set_claim_test_hook(std::function<void(std::string_view)> hook);

// Installs the function run (on thread "qv-instance") when a later start asks
// this instance to raise its window. A request that arrived before a handler
// was installed is delivered at installation.
void set_raise_handler(std::function<void()> handler);

// This instance begins to close: from now on a later start asking for its
// window is told so (and whether a drive that does not answer holds it) and
// waits for the claim, rather than being told the window is there. Cheap and
// idempotent; call it before anything of the stop that may take time.
void mark_instance_closing();

// Stops the listener thread and joins it (once the request in hand, if any,
// is answered). From then on a
// later start's request goes unanswered: this instance is closing.
void stop_instance_listener();

// Lets the data folder go at the end of the process: stops the listener,
// removes the socket, and closes the claim and `instance.lock`, so a start
// made from now on is first even while a thread of this process is still held
// by the kernel (one in a request to a drive that does not answer keeps every
// open file of the process for as long as it waits). Idempotent.
void release_single_instance();

// Creates the data folder and writes `instance.lock` into it ("pid=", the
// process id, a line feed), holding it open and locked for the life of the
// process. A file locked by another process is an error (the claim alone takes
// it over from one that is ending). A second call, or one after the claim took
// the file, succeeds without touching it. The error text is the path, "：" and
// the system's error text.
std::expected<void, std::string> write_instance_lock(const std::filesystem::path& data_folder);

// Whether the data folder stands as a folder.
bool data_folder_exists(const std::filesystem::path& data_folder);

}  // namespace qv
