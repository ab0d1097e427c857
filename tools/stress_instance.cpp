// stress_instance: starts and stops of the program on one library at random
// moments, and whether the library stays open in exactly one program.
//
//   stress_instance [--rounds N] [--seed S] [--mix MIX] [PROGRAM]
//
// Each program runs without a window (web shell on 127.0.0.1) on one data
// folder reached by two paths (the folder, and a link to its parent), in two
// sessions (a runtime folder of the desktop's, and none). MIX is one of:
//   stress      (default) 1-3 starts, SIGTERM, SIGKILL and stops during a
//               start at random moments, then a last start;
//   term-after  a start beside a serving program, then SIGTERM to that program
//               0.3-1.2 s later;
//   term-during a first start stopped during its own start (0-0.6 s after it
//               began), with 1-3 starts asking meanwhile, then a last start.
// Throughout, every few milliseconds, the programs with the library file open
// are counted: never two. After each round, once every start has served or
// ended: exactly one program holds the data folder's lock (read from
// /proc/locks) and serves ("none" when the round ended with a start, a
// nothing-open fault). After the last stop: none holds it. Prints the counts;
// exit code 0 when there was no fault, 1 otherwise, 2 on a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv-core/platform/proc_locks.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Run {
  pid_t pid = -1;
  int out = -1;  // its standard output, non-blocking
  std::string said;
  bool serving = false;
  bool ended = false;
  int code = -1;  // exit code, or 128 + signal
  bool signalled = false;  // told to stop by this tool
  Clock::time_point began, ended_at;
};

struct Setup {
  std::string program;
  fs::path root, data, data_by_link, runtime;
};

struct Counts {
  int rounds = 0;
  int two_at_once = 0;     // samples with the library open in two programs
  int none_after = 0;      // rounds ending with a start, with nothing open
  int two_after = 0;       // rounds ending with two programs serving
  int left_after_stop = 0;  // a holder left after the last stop
  int stop_not_taken = 0;   // a program still there a minute after its SIGTERM
  int ok_after_stop = 0;   // term-after: nothing open, the start told "ok" after the stop
  int closed_after_ok = 0;  // term-after: nothing open, the start ended before the stop (the window raised, then closed)
  std::map<int, int> start_codes;
};

Run start(const Setup& s, std::mt19937& rng) {
  Run r;
  int out[2];
  if (pipe(out) != 0) std::abort();
  const bool other_session = rng() % 2, by_link = rng() % 2;
  r.began = Clock::now();
  r.pid = fork();
  if (r.pid == 0) {
    dup2(out[1], 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(out[0]);
    close(out[1]);
    setenv("QV_WEB_SHELL", "0", 1);
    setenv("QV_DATA_DIR", (by_link ? s.data_by_link : s.data).c_str(), 1);
    if (other_session)
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", s.runtime.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execl(s.program.c_str(), s.program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  r.out = out[0];
  fcntl(r.out, F_SETFL, O_NONBLOCK);
  return r;
}

void look(Run& r) {
  if (r.ended) return;
  char buf[512];
  ssize_t n;
  while ((n = read(r.out, buf, sizeof buf)) > 0) r.said.append(buf, static_cast<size_t>(n));
  if (r.said.find("web shell: http://") != std::string::npos) r.serving = true;
  int st = 0;
  if (waitpid(r.pid, &st, WNOHANG) == r.pid) {
    r.ended = true;
    r.ended_at = Clock::now();
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.serving = false;
    close(r.out);
  }
}

// The processes with `file` open.
std::set<pid_t> openers(const std::vector<Run>& runs, const fs::path& file) {
  std::set<pid_t> found;
  struct stat want {};
  if (stat(file.c_str(), &want) != 0) return found;
  for (const Run& r : runs) {
    if (r.ended) continue;
    const std::string dir = "/proc/" + std::to_string(r.pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      struct stat st {};
      if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev &&
          st.st_ino == want.st_ino) {
        found.insert(r.pid);
        break;
      }
    }
    closedir(d);
  }
  return found;
}

// The processes holding a lock on `file`, from the kernel's table of locks.
std::set<pid_t> lock_holders(const fs::path& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? qv::flock_holders_of(st.st_dev, st.st_ino) : std::set<pid_t>{};
}

// Looks at every run and counts the programs with the library open.
void sample(std::vector<Run>& runs, const Setup& s, Counts& c) {
  for (Run& r : runs) look(r);
  if (openers(runs, s.data / "library.db").size() > 1) ++c.two_at_once;
}

void pass(std::vector<Run>& runs, const Setup& s, Counts& c, std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  do {
    sample(runs, s, c);
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < until);
}

// Until every run serves or has ended, and every one told to stop has ended
// (bounded: a start waits at most for a closing first's claim and its own
// start).
void settle(std::vector<Run>& runs, const Setup& s, Counts& c) {
  const auto until = Clock::now() + 120s;
  for (;;) {
    sample(runs, s, c);
    bool busy = false;
    for (const Run& r : runs) busy = busy || (!r.ended && (!r.serving || r.signalled));
    if (!busy || Clock::now() >= until) return;
    std::this_thread::sleep_for(10ms);
  }
}

void stop(Run& r, int sig) {
  if (r.ended) return;
  r.signalled = true;
  kill(r.pid, sig);
}

void stop_all(std::vector<Run>& runs, const Setup& s, Counts& c) {
  for (Run& r : runs) stop(r, SIGTERM);
  const auto until = Clock::now() + 60s;
  for (;;) {
    sample(runs, s, c);
    bool left = false;
    for (const Run& r : runs) left = left || !r.ended;
    if (!left) break;
    if (Clock::now() >= until) {
      for (Run& r : runs)
        if (!r.ended) {
          ++c.stop_not_taken;
          stop(r, SIGKILL);
        }
    }
    std::this_thread::sleep_for(10ms);
  }
}

// After a round that ended with a start: exactly one serving holder.
void check_one(std::vector<Run>& runs, const Setup& s, Counts& c) {
  int serving = 0;
  for (const Run& r : runs) serving += r.serving && !r.ended && !r.signalled;
  const size_t holders = lock_holders(s.data / "instance.lock").size();
  if (serving == 0 || holders == 0) ++c.none_after;
  if (serving > 1 || holders > 1) ++c.two_after;
}

void forget_ended(std::vector<Run>& runs, Counts& c) {
  std::vector<Run> kept;
  for (Run& r : runs) {
    if (r.ended) {
      if (!r.signalled) ++c.start_codes[r.code];
    } else {
      kept.push_back(r);
    }
  }
  runs = std::move(kept);
}

std::chrono::milliseconds between(std::mt19937& rng, int lo_ms, int hi_ms) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo_ms, hi_ms)(rng));
}

Run* server(std::vector<Run>& runs) {
  for (Run& r : runs)
    if (r.serving && !r.ended) return &r;
  return nullptr;
}

void round_stress(std::vector<Run>& runs, const Setup& s, Counts& c, std::mt19937& rng) {
  const int events = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < events; ++e) {
    switch (rng() % 4) {
      case 0:
      case 1: {
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) runs.push_back(start(s, rng));
        break;
      }
      case 2:
        for (Run& r : runs) stop(r, SIGTERM);
        break;
      case 3:
        for (Run& r : runs) stop(r, SIGKILL);
        break;
    }
    pass(runs, s, c, between(rng, 0, 1500));
  }
  // The last start: after it, the library is open in exactly one program.
  runs.push_back(start(s, rng));
  settle(runs, s, c);
  check_one(runs, s, c);
}

void round_term_after(std::vector<Run>& runs, const Setup& s, Counts& c, std::mt19937& rng) {
  if (!server(runs)) {
    runs.push_back(start(s, rng));
    settle(runs, s, c);
  }
  Run* first = server(runs);
  if (!first) {
    ++c.none_after;
    return;
  }
  const pid_t first_pid = first->pid;
  runs.push_back(start(s, rng));
  const size_t later = runs.size() - 1;
  pass(runs, s, c, between(rng, 300, 1200));
  const auto stopped_at = Clock::now();
  for (Run& r : runs)
    if (r.pid == first_pid) stop(r, SIGTERM);
  settle(runs, s, c);
  const auto stop_bound = Clock::now() + 60s;
  for (;;) {  // the stopped first ends
    bool left = false;
    for (Run& r : runs)
      if (r.pid == first_pid && !r.ended && Clock::now() >= stop_bound) {
        ++c.stop_not_taken;
        stop(r, SIGKILL);
      }
    for (const Run& r : runs) left = left || (r.pid == first_pid && !r.ended);
    if (!left) break;
    sample(runs, s, c);
    std::this_thread::sleep_for(10ms);
  }
  settle(runs, s, c);
  if (!server(runs)) {
    const Run& r = runs[later];
    if (r.ended && r.code == 0 && r.ended_at > stopped_at)
      ++c.ok_after_stop;
    else if (r.ended && r.code == 0)
      ++c.closed_after_ok;
    else
      ++c.none_after;
  }
}

void round_term_during(std::vector<Run>& runs, const Setup& s, Counts& c, std::mt19937& rng) {
  stop_all(runs, s, c);
  forget_ended(runs, c);
  runs.push_back(start(s, rng));
  Run& first = runs.back();
  const pid_t first_pid = first.pid;
  pass(runs, s, c, between(rng, 0, 600));
  for (Run& r : runs)
    if (r.pid == first_pid) stop(r, SIGTERM);
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) runs.push_back(start(s, rng));
  settle(runs, s, c);
  check_one(runs, s, c);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::string mix = "stress";
  Setup s;
#ifdef QV_STRESS_PROGRAM
  s.program = QV_STRESS_PROGRAM;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (a == "--seed" && i + 1 < argc)
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--mix" && i + 1 < argc)
      mix = argv[++i];
    else if (!a.empty() && a[0] != '-')
      s.program = a;
    else {
      std::fprintf(stderr, "usage: stress_instance [--rounds N] [--seed S] [--mix stress|term-after|term-during] [PROGRAM]\n");
      return 2;
    }
  }
  if (s.program.empty() || rounds < 1 || (mix != "stress" && mix != "term-after" && mix != "term-during")) {
    std::fprintf(stderr, "usage: stress_instance [--rounds N] [--seed S] [--mix stress|term-after|term-during] [PROGRAM]\n");
    return 2;
  }
  char tmpl[] = "/tmp/qv-stress-instance-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  s.root = tmpl;
  s.data = s.root / "parent" / "library";
  s.data_by_link = s.root / "link" / "library";
  s.runtime = s.root / "run";
  fs::create_directories(s.data);
  fs::create_directories(s.runtime);
  fs::permissions(s.runtime, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(s.root / "parent", s.root / "link");
  setenv("HOME", (s.root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (s.root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (s.root / "data-home").c_str(), 1);
  fs::create_directories(s.root / "home");
  std::printf("stress_instance: %s, mix %s, %d rounds, seed %u\n", s.program.c_str(), mix.c_str(), rounds, seed);
  std::fflush(stdout);

  std::mt19937 rng(seed);
  Counts c;
  std::vector<Run> runs;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (mix == "stress")
      round_stress(runs, s, c, rng);
    else if (mix == "term-after")
      round_term_after(runs, s, c, rng);
    else
      round_term_during(runs, s, c, rng);
    forget_ended(runs, c);
    ++c.rounds;
  }
  stop_all(runs, s, c);
  forget_ended(runs, c);
  if (!lock_holders(s.data / "instance.lock").empty()) ++c.left_after_stop;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("rounds %d in %.1f s\n", c.rounds, secs);
  std::printf("  samples with two programs on the library: %d\n", c.two_at_once);
  std::printf("  rounds ending with none open: %d\n", c.none_after);
  std::printf("  rounds ending with two serving or two holders: %d\n", c.two_after);
  if (mix == "term-after") {
    std::printf("  none open, the start ended 0 after the stop was sent (by timing alone, not judged): %d\n",
                c.ok_after_stop);
    std::printf("  none open, the start raised the window before the stop (as asked): %d\n", c.closed_after_ok);
  }
  std::printf("  a holder left after the last stop: %d\n", c.left_after_stop);
  std::printf("  a program still there a minute after its SIGTERM: %d\n", c.stop_not_taken);
  std::printf("  exit codes of starts not stopped here:");
  for (const auto& [code, n] : c.start_codes) std::printf(" %d:%d", code, n);
  std::printf("\n");
  std::error_code ec;
  fs::remove_all(s.root, ec);
  // A start that ended 0 after the stop was sent may have heard "ok" before
  // the program took the signal: the tool tells the two apart only by when it
  // saw the start end, which a busy machine delays, so that count is shown,
  // not judged.
  const bool fault = c.two_at_once || c.none_after || c.two_after || c.left_after_stop || c.stop_not_taken;
  std::printf("%s\n", fault ? "FAULT" : "ok");
  return fault ? 1 : 0;
}
