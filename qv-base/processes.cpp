// File-system calls here are direct: it reads only the system's own files (/proc of a process).
#include "qv-base/processes.h"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qv {

namespace {

// Whether SIGKILL is set in the "SigPnd:" or "ShdPnd:" mask of a thread's status.
bool kill_pending(const std::string& status_path) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    if (mask & (1ull << (SIGKILL - 1))) return true;
  }
  return false;
}

}  // namespace

bool kill_waits_in_a_thread(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (!d) return false;
  bool waits = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (kill_pending(tasks + "/" + e->d_name + "/status")) {
      waits = true;
      break;
    }
  }
  closedir(d);
  return waits;
}

}  // namespace qv
