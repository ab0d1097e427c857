// Test support: moves the test process into a mount namespace of its own, so
// the drives a test mounts (and hangs or fills) are seen by it and the
// programs it starts, never by anything else on the machine. Needs root; call
// it before the test starts any thread.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv::app::testing {

// Empty when the process now has its own mounts; else why it has not.
inline std::string enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0)
    return "no private mount namespace (unshare: " + std::string(std::strerror(errno)) + ")";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts cannot be made private here";
  return {};
}

}  // namespace qv::app::testing
