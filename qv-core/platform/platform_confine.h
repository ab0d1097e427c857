// The confinement of a helper program the library starts to read what it is
// handed (the AI engine): what a helper taken over by a hostile picture or
// page may still do is read the system's files and its own, and answer over
// its pipes. Each layer is taken where the kernel offers it, and the layers in
// force are reported, so the system check can say so:
//   - namespaces of its own (user, network, IPC): no network at all;
//   - no new privileges;
//   - Landlock: reading only beneath the folders named, writing only the files
//     named, running only the programs named, no TCP, no signal or abstract
//     socket outside its own processes;
//   - a system-call filter refusing what such a helper never needs: sockets,
//     tracing, mounts and namespaces, kernel keys and modules, io_uring (whose
//     requests would pass by the other checks).
// Node.js and its inference and image libraries need far more system calls
// than a list of allowed ones could keep up with, so the filter is a list of
// refused ones. Everything is prepared in the parent; the forked child only
// makes system calls, as a threaded process's child must.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qv {

struct ConfinePlan {
  std::vector<std::string> read;     // folders (or files) readable beneath
  std::vector<std::string> write;    // files that may be opened for writing (/dev/null)
  std::vector<std::string> execute;  // programs it, or what it starts, may run
};

// The layers in force, as bits of the report.
inline constexpr int kConfineNamespaces = 1;
inline constexpr int kConfineNoNewPrivs = 2;
inline constexpr int kConfineSyscallFilter = 4;
// The Landlock version in force sits above these bits (0: none).
inline constexpr int kConfineLandlockShift = 8;

struct PreparedConfinement;
struct PreparedConfinementDeleter {
  void operator()(PreparedConfinement* p) const;
};
using PreparedConfinementPtr = std::unique_ptr<PreparedConfinement, PreparedConfinementDeleter>;

// Made in the parent, before the fork.
PreparedConfinementPtr prepare_confinement(const ConfinePlan& plan);
// The descriptor the child must keep until it applies the confinement (-1: none).
int confinement_ruleset_fd(const PreparedConfinement& c);
// In the forked child, with `ruleset_fd` its copy of the descriptor above:
// only system calls. Returns the report of the layers taken.
int apply_confinement(const PreparedConfinement& c, int ruleset_fd) noexcept;
// The report as words of the system check's tokens ("namespaces,no_new_privs,
// seccomp,landlock6"), "none" when no layer is in force.
std::string confinement_tokens(int report);
// The layers a helper started now would get: a child confined and ended at
// once, for the system check.
int probe_confinement(const ConfinePlan& plan);

}  // namespace qv
