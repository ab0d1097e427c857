// Starting helper programs (file openers, the file manager, PDF readers) with an
// argument list, never through a shell, so no path can be read as a command.
// The programs are found through drive looks at PATH's folders and started by
// their full paths; a caller waits a bounded time for the exec.
//
// Programs started here are not children the caller has to reap: a detached
// start hands the program to init before it runs. Never under the library lock (a look at PATH may wait its deadline); any
// other thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Starts argv[0] (looked up with find_in_path when it holds no slash) with the
// given arguments and PATH as answering_path() says, standard input, output and
// error on /dev/null, without waiting for it. The errno of the failed start
// (exec included) on failure; ETIMEDOUT when the exec did not happen within a
// bound (the program lies on a drive that does not answer), the start then
// given up.
std::expected<void, int> spawn_detached(const std::vector<std::string>& argv);

// Starts the program like spawn_detached but waits up to `limit` for its exit
// status. The exit code; -1 when it was still running at the limit (it is then
// left running); the errno when it could not be started (ETIMEDOUT: its exec
// did not happen in time, and it was ended).
std::expected<int, int> spawn_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Runs the program to its end (at most `limit`) and answers what it wrote to
// standard output, cut at `max_bytes`; none when it could not be started, ran
// past the limit (it is then killed) or ended with a non-zero code.
std::optional<std::string> spawn_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         size_t max_bytes);

// How long PATH's folders, and the programs found in them, are kept before
// they are looked at again: PATH may name a folder on a share (~/bin in a
// network home), looked at only through a drive look.
inline constexpr std::chrono::seconds kPathLookAgain{60};

// The full path of a program found in the folders of PATH that answered their
// look (kept, see kPathLookAgain), or none; a name with a slash is looked at
// as it is.
std::optional<std::string> find_in_path(const std::string& program);

// PATH with only the folders that answered their look: what a started program
// gets, so it never searches a folder that hangs either.
std::string answering_path();

}  // namespace qv
