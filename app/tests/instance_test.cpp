// One program per library through the real program: a later start from
// another session (no runtime folder of the desktop's), by another path to
// the same data folder, or with a runtime folder too long for a socket's path
// finds the first and raises its window; a start that asks a first told to
// stop before it serves waits for it and ends with the library open in
// exactly one program; one that asks a first still opening ends within a few
// seconds saying so. Another library, however spelled, opens beside. A take-over from a holder that is ending, held inside its guard
// while another start waits for that guard past its wait, ends so too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "app/tests/hung_drive.h"
#include "app/tests/program_runner.h"
#include "qv-base/processes.h"
#include "qv-core/platform/platform_instance.h"
#include "qv-core/platform/proc_locks.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

std::map<std::string, std::string> web_env(const Scratch& s, const fs::path& data) {
  auto env = isolated_env(s);
  env["QV_WEB_SHELL"] = "0";
  env["QV_DATA_DIR"] = data.string();
  return env;
}

bool serves(Process& p) {
  static const std::regex line(R"(web shell: http://127\.0\.0\.1:\d+/#token=)");
  if (!p.wait_for_output("\n", 60s)) return false;
  return std::regex_search(p.out(), line);
}

// A first start held once it holds the claim (the test build's hold): made
// with a pipe the program reads a byte from, and the file its listener tells
// each answer to.
class HeldFirst {
 public:
  HeldFirst(const Scratch& s, const fs::path& data) : pipe_(s / "hold") {
    ::mkfifo(pipe_.c_str(), 0600);
    auto env = web_env(s, data);
    env["QV_TEST_HOLD_START"] = pipe_.string();
    proc_ = std::make_unique<Process>(std::vector<std::string>{}, env);
    // The pipe opens for writing only once the program reads it: held.
    wait_until(
        [&] {
          fd_ = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd_ >= 0 || proc_->wait(1ms).has_value();
        },
        60s);
  }
  ~HeldFirst() { let_go(); }
  bool held() const { return fd_ >= 0; }
  Process& process() { return *proc_; }
  std::string answers() const {
    std::error_code ec;
    return fs::exists(pipe_.string() + ".answers", ec) ? read_text(pipe_.string() + ".answers") : std::string();
  }
  void let_go() {
    if (fd_ < 0) return;
    (void)!::write(fd_, "g", 1);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path pipe_;
  std::unique_ptr<Process> proc_;
  int fd_ = -1;
};

TEST(SingleInstanceProgram, EveryStartEndsWithTheLibraryOpenInOneProgram) {
  enum class Case { other_session, other_path, long_runtime_folder, stop_while_starting, still_opening };
  const struct {
    const char* what;
    Case c;
  } rows[] = {
      {"a start from a session without the desktop's runtime folder", Case::other_session},
      {"a start by a link to the data folder's parent", Case::other_path},
      {"both started with a runtime folder whose path is too long for a socket's", Case::long_runtime_folder},
      {"a stop during the first's own start, a second start asking then", Case::stop_while_starting},
      {"a first still opening its library while a second asks", Case::still_opening},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Scratch s;
    const fs::path data = s / "parent" / "library";
    if (row.c == Case::other_session || row.c == Case::other_path || row.c == Case::long_runtime_folder) {
      auto env = web_env(s, data);
      if (row.c == Case::long_runtime_folder) {
        const fs::path run = s / std::string(120, 'r');
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        env["XDG_RUNTIME_DIR"] = run.string();
      }
      Process first({}, env);
      ASSERT_TRUE(serves(first)) << first.err();
      if (row.c == Case::other_session) {
        env.erase("XDG_RUNTIME_DIR");
      } else if (row.c == Case::other_path) {
        fs::create_directory_symlink(s / "parent", s / "link");
        env["QV_DATA_DIR"] = (s / "link" / "library").string();
      }
      const RunResult second = run_program({}, env);
      EXPECT_EQ(second.code, 0) << second.out << second.err;
      EXPECT_EQ(second.out, "");  // it never served
      EXPECT_TRUE(first.wait_for_output("web shell: another start asked to show the window\n", 30s)) << first.out();
      first.signal(SIGTERM);
      EXPECT_EQ(first.wait(30s), 0) << first.err();
      continue;
    }
    HeldFirst first(s, data);
    ASSERT_TRUE(first.held()) << first.process().err();
    if (row.c == Case::stop_while_starting) first.process().signal(SIGTERM);
    Process second({"--lang", "en"}, web_env(s, data));
    // The second has asked the first and been answered.
    ASSERT_TRUE(wait_until([&] { return !first.answers().empty() || second.wait(1ms).has_value(); }, 60s));
    if (row.c == Case::stop_while_starting) {
      first.let_go();
      EXPECT_EQ(first.answers().rfind("closing\n", 0), 0u) << first.answers();
      EXPECT_EQ(first.process().wait(60s), 0) << first.process().err();
      // The second, told the first was closing, waited for it and serves.
      EXPECT_TRUE(serves(second)) << second.out() << second.err();
      second.signal(SIGTERM);
      EXPECT_EQ(second.wait(30s), 0) << second.err();
    } else {
      // The first stays held: the second ends by itself within a few seconds
      // (the bound here is only a safety net), saying the first is opening.
      EXPECT_EQ(second.wait(30s), 0) << second.out() << second.err();
      EXPECT_EQ(second.out(), "");
      EXPECT_NE(second.err().find("is still opening this library"), std::string::npos) << second.err();
      EXPECT_EQ(second.err().find("end it"), std::string::npos) << second.err();
      EXPECT_EQ(first.answers().rfind("starting\n", 0), 0u) << first.answers();
      first.let_go();
      EXPECT_TRUE(serves(first.process())) << first.process().err();
      first.process().signal(SIGTERM);
      EXPECT_EQ(first.process().wait(30s), 0) << first.process().err();
    }
  }
}

// Two libraries are two, however the second is spelled: a path whose ".."
// comes after a link leads where the system takes it, not where the letters
// say; a data folder deleted and made again under its path while its program
// runs is another folder. Each second start opens its own library beside the
// first, from the same session, and the first keeps serving.
TEST(SingleInstanceProgram, AnotherLibraryOpensBesideTheFirstHoweverItIsSpelled) {
  enum class Case { dotdot_after_link, made_again };
  const struct {
    const char* what;
    Case c;
  } rows[] = {
      {"parent/olink/../data, olink leading to other/sub", Case::dotdot_after_link},
      {"the data folder deleted and made again", Case::made_again},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Scratch s;
    const fs::path data = s / "parent" / "data";
    Process first({}, web_env(s, data));
    ASSERT_TRUE(serves(first)) << first.err();
    fs::path second_data, opened;
    if (row.c == Case::dotdot_after_link) {
      fs::create_directories(s / "other" / "sub");
      fs::create_directory_symlink(s / "other" / "sub", s / "parent" / "olink");
      second_data = s / "parent" / "olink" / ".." / "data";
      opened = s / "other" / "data";
    } else {
      fs::rename(data, s / "parent" / "data-was");
      fs::create_directories(data);
      second_data = data;
      opened = data;
    }
    Process second({}, web_env(s, second_data));
    EXPECT_TRUE(serves(second)) << second.out() << second.err();
    EXPECT_TRUE(fs::exists(opened / "library.db"));
    EXPECT_EQ(first.out().find("another start asked"), std::string::npos) << first.out();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(30s), 0) << second.err();
    // The first served its own all the while.
    EXPECT_FALSE(first.wait(1ms).has_value());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(30s), 0) << first.err();
  }
}

// A lock file that cannot be written (a link in its place, a read-only file)
// ends the start with words saying so, never a start without the lock.
TEST(SingleInstanceProgram, ALockFileThatCannotBeWrittenEndsTheStartWithWords) {
  enum class Case { link, read_only };
  for (const Case c : {Case::link, Case::read_only}) {
    SCOPED_TRACE(c == Case::link ? "a link" : "read-only");
    if (c == Case::read_only && ::geteuid() == 0) continue;  // file rights do not hold for root
    Scratch s;
    const fs::path data = s / "library";
    fs::create_directories(data);
    if (c == Case::link) {
      write_text(s / "elsewhere", "");
      fs::create_symlink(s / "elsewhere", data / "instance.lock");
    } else {
      write_text(data / "instance.lock", "");
      fs::permissions(data / "instance.lock", fs::perms::owner_read, fs::perm_options::replace);
    }
    const RunResult r = run_program({"--lang", "en"}, web_env(s, data));
    EXPECT_EQ(r.code, 101) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the library's lock file cannot be written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(data / "library.db"));
  }
}

// The release before this one, started beside a running program, puts a lock
// file of its own in place of the one the program holds: the program notices
// (a watch on the data folder) and says so in its log, and pauses its work.
// Its own lock file is the person's alone, as everything in the data folder.
TEST(SingleInstanceProgram, ALockFilePutInPlaceOfTheHeldOneIsNoticed) {
  Scratch s;
  const fs::path data = s / "library";
  Process first({}, web_env(s, data));
  ASSERT_TRUE(serves(first)) << first.err();
  struct stat st {};
  ASSERT_EQ(::stat((data / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log_text(data).find("换掉了这个资料库的占用标记"), std::string::npos);
  // As the release before does: a fresh file, locked, renamed over the old.
  const fs::path fresh = data / "instance.lock.older";
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::rename(fresh.c_str(), (data / "instance.lock").c_str()), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string log = log_text(data);
        return log.find("换掉了这个资料库的占用标记") != std::string::npos ||
               log.find("replaced this library's lock file") != std::string::npos;
      },
      30s))
      << log_text(data);
  ::close(fd);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0) << first.err();
}

// The last close leaves the library's log beside it rather than copying it
// into the library file while the person waits (gigabytes after a large
// scan): the file stays after the program has ended, "Closed normally" is the
// log's last line, and the next start opens the library as it was.
TEST(SingleInstanceProgram, TheLastCloseLeavesTheLogToTheNextStart) {
  Scratch s;
  const fs::path data = s / "library";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Process p({}, web_env(s, data));
    ASSERT_TRUE(serves(p)) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(60s), 0) << p.err();
    EXPECT_FALSE(fs::exists(data / ".running"));
    EXPECT_TRUE(fs::exists(data / "library.db-wal"));
    std::string log = log_text(data);
    ASSERT_FALSE(log.empty());
    log.pop_back();
    const std::string last = log.substr(log.rfind('\n') + 1);
    EXPECT_TRUE(last.ends_with("\tClosed normally") || last.ends_with("\t正常关闭")) << last;
  }
}

// A closed terminal's hang-up and a quit (Ctrl+backslash) stop the program in order.
TEST(SingleInstanceProgram, HangUpAndQuitStopTheProgramInOrder) {
  for (const int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    Scratch s;
    const fs::path data = s / "library";
    Process p({}, web_env(s, data));
    ASSERT_TRUE(serves(p)) << p.err();
    p.signal(sig);
    EXPECT_EQ(p.wait(60s), 0) << p.err();
    EXPECT_FALSE(fs::exists(data / ".running"));
    const std::string log = log_text(data);
    EXPECT_TRUE(log.find("\tClosed normally\n") != std::string::npos || log.find("\t正常关闭\n") != std::string::npos)
        << log;
  }
}

// The processes holding a flock on the file `path` names now.
std::set<pid_t> flock_holders(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? qv::flock_holders_of(st.st_dev, st.st_ino) : std::set<pid_t>{};
}

// The processes that have the file `path` open.
std::set<pid_t> opened_by(const fs::path& path) {
  std::set<pid_t> out;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return out;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
        out.insert(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}

// A field of /proc/<pid>/stat after the name: 0 is the state.
std::string stat_field(pid_t pid, int field) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream in(stat.substr(close + 2));
  std::string v;
  for (int i = 0; i <= field && (in >> v); ++i) {
  }
  return v;
}

// A holder of the data folder's lock that is ending, as a program killed while
// the kernel holds one of its threads in a drive that does not answer is: it
// took the lock, then waits, uninterruptibly, to create a file in the drive's
// top folder while another process (the "blocker") creates one there and
// waits for the stopped drive's answer, holding that folder; then it is sent
// SIGKILL, which stays untaken. Ended at the end: the blocker killed (its
// request never reached the drive, so it ends) and the drive answering again,
// both reaped.
class EndingHolder {
 public:
  EndingHolder(hung::HungDrive& drive, const fs::path& data) : drive_(drive) {
    fs::create_directories(data);
    // The drive has answered once (a new mount answers nothing before its
    // driver's first answer), then stops.
    write_text(drive.root() / "answered", "");
    drive_.hang();
    const std::string blocked = (drive.root() / "blocker").string();
    blocker_ = fork_doing([blocked] {
      (void)::open(blocked.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    });
    // Asleep inside its open: waiting for the drive's answer.
    if (!wait_until([&] { return stat_field(blocker_, 0) == "S" && in_open(blocker_); }, 60s)) {
      why_not_ = "the blocker did not wait inside its open: " + seen(blocker_);
      return;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      why_not_ = "no pipe";
      return;
    }
    const std::string lock = (data / "instance.lock").string(), waits = (drive.root() / "holder").string();
    holder_ = fork_doing([lock, waits, w = ready[1]] {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
      if (::write(w, "l", 1) != 1) return;
      (void)::open(waits.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    });
    ::close(ready[1]);
    char c = 0;
    const bool locked = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    // Inside its open ("D": an uninterruptible wait, for the folder the
    // blocker holds), then killed.
    const auto holder_waits = [&] { return stat_field(holder_, 0) == "D" && in_open(holder_); };
    if (!locked || !wait_until(holder_waits, 60s)) {
      why_not_ = std::string(locked ? "the holder did not wait inside its open: " : "the holder did not lock: ") +
                 seen(holder_);
      return;
    }
    ::kill(holder_, SIGKILL);
    if (!wait_until([&] { return kill_waits_in_a_thread(holder_); }, 60s))
      why_not_ = "the holder's kill did not stay untaken: " + seen(holder_);
  }
  ~EndingHolder() {
    if (blocker_ > 0) ::kill(blocker_, SIGKILL);
    if (holder_ > 0) ::kill(holder_, SIGKILL);
    drive_.answer();
    for (pid_t pid : {blocker_, holder_}) {
      int st = 0;
      if (pid <= 0) continue;
      EXPECT_TRUE(wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 60s)) << pid;
    }
  }
  EndingHolder(const EndingHolder&) = delete;
  EndingHolder& operator=(const EndingHolder&) = delete;
  // Whether it holds the lock and is ending.
  bool ending() const { return why_not_.empty() && kill_waits_in_a_thread(holder_); }
  const std::string& why_not() const { return why_not_; }

 private:
  static std::string seen(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return "state " + stat_field(pid, 0) + ", syscall " + read_text(proc + "/syscall") + ", wchan " +
           read_text(proc + "/wchan");
  }
  static bool in_open(pid_t pid) {
    return read_text("/proc/" + std::to_string(pid) + "/syscall").rfind(std::to_string(SYS_openat) + " ", 0) == 0;
  }
  template <typename F>
  static pid_t fork_doing(F step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      step();
      ::_exit(0);
    }
    return pid;
  }

  hung::HungDrive& drive_;
  pid_t blocker_ = -1, holder_ = -1;
  std::string why_not_;
};

TEST(SingleInstanceProgram, ATakeOverFromAnEndingHolderNeverGoesOnWithoutItsGuard) {
  // A start (B) takes the data folder over from a holder that is ending and is
  // held just then, inside the take-over's guard; another start (C), from
  // another session so that only the data folder's guard stands between them,
  // waits for that guard past its wait. C must take nothing over then: the
  // library ends open in B alone, and C raises B's window (or says the earlier
  // program keeps the library).
  Scratch s;
  const fs::path data = s / "library";
  hung::HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  EndingHolder holder(drive, data);
  ASSERT_TRUE(holder.ending()) << holder.why_not();
  std::optional<Process> b, c;  // ended before the holder and the drive
  const fs::path hold = s / "hold", steps = s / "steps";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  auto b_env = web_env(s, data);
  b_env["QV_TEST_HOLD_TAKEOVER"] = hold.string();
  b.emplace(std::vector<std::string>{}, b_env);
  // The pipe opens for writing only once B waits on it: held in its take-over.
  int hold_fd = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        hold_fd = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return hold_fd >= 0 || b->wait(1ms).has_value();
      },
      60s));
  ASSERT_GE(hold_fd, 0) << b->err();
  auto c_env = web_env(s, data);
  c_env["XDG_RUNTIME_DIR"] = (s / "run-2").string();
  fs::create_directories(s / "run-2");
  fs::permissions(s / "run-2", fs::perms::owner_all, fs::perm_options::replace);
  c_env["QV_TEST_CLAIM_STEPS"] = steps.string();
  c.emplace(std::vector<std::string>{}, c_env);
  // C has waited for the data folder's guard past its wait (B holds it).
  const auto c_gave_up_on_guard = [&] {
    std::error_code ec;
    return fs::exists(steps, ec) && read_text(steps).find("guard missed instance.guard\n") != std::string::npos;
  };
  wait_until([&] { return c_gave_up_on_guard() || c->wait(1ms).has_value(); }, 60s);
  const bool let_go = ::write(hold_fd, "g", 1) == 1;
  ::close(hold_fd);
  ASSERT_TRUE(c_gave_up_on_guard()) << c->err();
  ASSERT_TRUE(let_go);
  ASSERT_TRUE(serves(*b)) << b->out() << b->err();
  // C either serves (a second program on the library) or ends without.
  const bool c_serves = c->wait_for_output("\n", 60s);
  EXPECT_FALSE(c_serves) << "both serve: " << c->out();
  EXPECT_EQ(flock_holders(data / "instance.lock"), std::set<pid_t>{b->pid()});
  EXPECT_EQ(opened_by(data / "library.db"), std::set<pid_t>{b->pid()});
  if (!c_serves) {
    const std::optional<int> c_code = c->wait(60s);
    ASSERT_TRUE(c_code.has_value());
    EXPECT_TRUE(*c_code == 0 || *c_code == 1) << *c_code << c->err();
    if (*c_code == 0) {
      EXPECT_TRUE(b->wait_for_output("web shell: another start asked to show the window\n", 30s)) << b->out();
    }
  }
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait(30s), 0) << b->err();
}

}  // namespace
}  // namespace qv::app
