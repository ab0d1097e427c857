#pragma once
// File-system calls here are direct: it reads only the system's own files (/proc/locks).
// The processes holding a flock on a file, from the kernel's table of locks
// (/proc/locks). Header only, so that the stress tool, which links nothing of
// the core, reads the table the same way the single-instance claim does.
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qv {

// The holders of a flock on the file with this device and inode. A waiter's
// line ("->") is not a holder's and is passed over.
inline std::set<pid_t> flock_holders_of(dev_t dev, ino_t ino) {
  std::set<pid_t> out;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:1234 0 EOF"
    std::istringstream in(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(in >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK" || pid <= 0) continue;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) == 3 && maj == major(dev) &&
        min == minor(dev) && inode == ino)
      out.insert(static_cast<pid_t>(pid));
  }
  return out;
}

}  // namespace qv
