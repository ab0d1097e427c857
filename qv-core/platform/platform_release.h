// What runs when a record that owns something outside the program is released:
// the polite end of the AI engine process (a shutdown line, a short grace
// period, then a hard stop) and the removal of a saved mail copy's temporary
// folder, which only ever deletes a folder lying directly in the managed
// temporary area. Also the check whether a complete offline-components kit is
// present, whose answer the AI engine caches.
//
// A `ChildProcess` is shared by its users and guarded by its own mutex; the
// functions here take that mutex themselves. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qv {

// How long the engine gets to end on its own after the shutdown line.
inline constexpr std::chrono::milliseconds kEngineShutdownGrace{800};
// How often the engine's exit is polled during the grace period.
inline constexpr std::chrono::milliseconds kEngineShutdownPoll{50};

// A started child: its process id and, once reaped, its wait status. Lock `mu`
// before reading or changing it.
struct ChildProcess {
  std::mutex mu;
  pid_t pid = -1;
  std::optional<int> wait_status;  // set once the child has been reaped
};

// Under the caller's lock of child.mu: true when the child has ended (it is
// reaped then); an error of the query answers false.
bool child_exited_locked(ChildProcess& child);
// Under the caller's lock: kills the child (SIGKILL) and reaps it; results ignored.
void kill_and_reap_locked(ChildProcess& child);

// A child with pipes on its standard input and output (standard error goes to
// /dev/null). The caller owns both descriptors.
struct PreparedConfinement;

struct PipedChild {
  std::shared_ptr<ChildProcess> process;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;  // -1 unless asked for
  int confinement = 0;  // the report of the layers taken, when confined
};
// Starts argv[0] (looked up in PATH when it holds no slash) with the arguments,
// never through a shell; the errno of the failed start (exec included).
std::expected<PipedChild, int> spawn_piped(const std::vector<std::string>& argv);

// A child started with all three standard streams on pipes, in a given folder,
// with exactly the given environment ("NAME=value" entries), no descriptor but
// the three pipes, an empty signal mask, default signal handling and its
// niceness raised by `nice_increment`.
struct PipedSpawnOptions {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  std::vector<std::string> env;
  int nice_increment = 0;
  // The child and whatever it runs can never gain privileges (set-user-ID
  // programs, file capabilities).
  bool no_new_privs = false;
  // Confined before it runs (qv-core/platform/platform_confine.h); the
  // layers taken are reported in the child's `confinement`.
  const PreparedConfinement* confine = nullptr;
};
// argv[0] is run as given (no PATH search); the errno of the failed start
// (exec and chdir included). The caller owns the three descriptors.
std::expected<PipedChild, int> spawn_piped(const PipedSpawnOptions& options);

// Writes the shutdown line {"id":"bye","method":"shutdown","params":{}} to the
// engine's input (a failed write is ignored), then, holding the child's mutex,
// waits up to kEngineShutdownGrace for it to end, polling every
// kEngineShutdownPoll; an engine still running then is killed and reaped.
// The caller closes stdin_fd afterwards.
void shutdown_engine_process(int stdin_fd, ChildProcess& child);

// 2 when one of the kit folders (asked in the finder's order) has nothing
// missing, else 1 (also when there is no folder). Never 0: that is the
// "not looked yet" value of the engine's cache.
uint8_t detect_offline_kit(const std::function<std::vector<std::string>()>& find_offline_kits,
                           const std::function<std::vector<std::string>(const std::filesystem::path&)>&
                               missing_engine_entries);

}  // namespace qv
