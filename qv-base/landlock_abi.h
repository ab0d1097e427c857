// The Landlock ruleset's form and the rights of later kernel versions, which
// Debian's kernel headers predate, shared by the programs that confine
// themselves or their helpers (the document reader, the AI engine). The kernel
// reads only as much of the form as the size passed says, so one form serves
// every version.
#pragma once

#include <linux/landlock.h>

#include <cstddef>
#include <cstdint>

namespace qv::landlock {

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
inline constexpr uint64_t kFsTruncate = 1ULL << 14;        // version 3
inline constexpr uint64_t kFsIoctlDev = 1ULL << 15;        // version 5
inline constexpr uint64_t kNetBindTcp = 1ULL << 0;         // version 4
inline constexpr uint64_t kNetConnectTcp = 1ULL << 1;
inline constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // version 6
inline constexpr uint64_t kScopeSignal = 1ULL << 1;

// Every file-system right kernel version `abi` knows: all of them handled, so
// that only what a rule grants is allowed.
inline uint64_t handled_fs(long abi) {
  uint64_t h = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
               LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
               LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
               LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) h |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) h |= kFsTruncate;
  if (abi >= 5) h |= kFsIoctlDev;
  return h;
}

// The ruleset for version `abi`: every file right handled; from version 4 no
// TCP (no rule names a port), from version 6 no abstract socket or signal
// outside the domain. `size` is set to the part of the form that version reads.
inline RulesetAttr ruleset_for(long abi, size_t& size) {
  RulesetAttr attr{};
  attr.handled_access_fs = handled_fs(abi);
  size = offsetof(RulesetAttr, handled_access_net);
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  return attr;
}

}  // namespace qv::landlock
