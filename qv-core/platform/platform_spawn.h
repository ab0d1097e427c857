// Starting helper programs (file openers, the file manager, PDF readers) with an
// argument list, never through a shell, so no path can be read as a command.
//
// Programs started here are not children the caller has to reap: a detached
// start hands the program to init before it runs. Safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Starts argv[0] (looked up in PATH when it holds no slash) with the given
// arguments, standard input, output and error on /dev/null, without waiting for
// it. The errno of the failed start (exec included) on failure.
std::expected<void, int> spawn_detached(const std::vector<std::string>& argv);

// Starts the program like spawn_detached but waits up to `limit` for its exit
// status. The exit code; -1 when it was still running at the limit (it is then
// left running); the errno when it could not be started.
std::expected<int, int> spawn_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Runs the program to its end (at most `limit`) and answers what it wrote to
// standard output, cut at `max_bytes`; none when it could not be started, ran
// past the limit (it is then killed) or ended with a non-zero code.
std::optional<std::string> spawn_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         size_t max_bytes);

// The full path of a program found in PATH, or none.
std::optional<std::string> find_in_path(const std::string& program);

}  // namespace qv
