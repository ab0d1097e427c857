// File-system calls here are direct: it reads only the system's own files (/proc of the reader processes
// and the reader program beside this one).
// The program's side of the reader processes: starting them, handing them a
// document, watching their processor time and memory while they read, and
// ending them when a limit passes or the caller stops.
#include "qv-parser/reader_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "qv-base/processes.h"
#include "qv-parser/budget.h"
#include "qv-parser/pdf.h"
#include "qv-parser/reader_wire.h"

extern char** environ;

namespace qv::parser {
namespace {

using Clock = std::chrono::steady_clock;

// How often a busy reader's clocks, memory and the stop flag are looked at.
constexpr std::chrono::milliseconds kWatchTurn{100};
// How long a reader that ended its connection may take to be reaped.
constexpr std::chrono::milliseconds kReapLimit{2000};
// How long a reader killed in a hurry (at a stop, or when its drive does not
// answer) may leave its kill untaken before it counts as held by the kernel in
// a read a hung drive took, which ends only when the drive answers or goes,
// and is let go. One that took its kill is ending and is waited for (a large
// one takes a while to give its memory back).
constexpr std::chrono::milliseconds kKilledHeldAfter{300};

// Processor time of each thread of `pid`, by thread id.
std::map<pid_t, std::chrono::nanoseconds> thread_times(pid_t pid) {
  std::map<pid_t, std::chrono::nanoseconds> out;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name may hold spaces; the fields after it start at the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 0; i <= 12 && (fields >> f); ++i) {
      if (i == 11) utime = std::strtoull(f.c_str(), nullptr, 10);
      if (i == 12) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    const auto ns = std::chrono::nanoseconds((utime + stime) * 1'000'000'000ull / static_cast<unsigned long long>(ticks));
    out[static_cast<pid_t>(std::atoi(e->d_name))] = ns;
  }
  ::closedir(d);
  return out;
}

// Resident bytes of `pid`; 0 when unknown.
uint64_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Waits, bounded, for an ended or ending process; its status and peak memory.
struct Reaped {
  bool reaped = false;
  int status = 0;
  uint64_t peak_bytes = 0;
};

Reaped reap(pid_t pid, bool kill_first) {
  Reaped out;
  if (kill_first) ::kill(pid, SIGKILL);
  const auto until = Clock::now() + kReapLimit;
  bool killed = kill_first;
  for (;;) {
    struct rusage ru {};
    const pid_t r = ::wait4(pid, &out.status, WNOHANG, &ru);
    if (r == pid) {
      out.reaped = true;
      out.peak_bytes = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
      return out;
    }
    if (r < 0 && errno != EINTR) return out;
    if (Clock::now() >= until) {
      if (killed) return out;  // left to the system; it holds nothing of ours
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the process has ended (and is reaped by this test).
bool has_ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) != 0;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return "读取程序意外结束（信号 " + std::to_string(WTERMSIG(status)) + "）";
  if (WIFEXITED(status)) return "读取程序意外结束（退出码 " + std::to_string(WEXITSTATUS(status)) + "）";
  return "读取程序意外结束";
}

}  // namespace

bool signal_from_outside(int signal) {
  // Only signals that come from another process or the system's own
  // housekeeping; a signal the reader raises itself on a hostile document
  // (a bad access, an abort, a trap) would come again on a second reading.
  switch (signal) {
    case SIGKILL:
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
    case SIGQUIT:
    case SIGUSR1:
    case SIGUSR2:
      return true;
    default:
      return false;
  }
}

unsigned page_helpers_per_reader(unsigned readers, unsigned machine_share) {
  return std::max(1u, machine_share / std::max(1u, readers));
}

DocumentReaders::DocumentReaders(std::string program, uint64_t memory_limit, unsigned page_helpers)
    : program_(std::move(program)),
      memory_limit_(memory_limit),
      page_helpers_(page_helpers),
      mounts_fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

DocumentReaders::~DocumentReaders() {
  end_idle();
  if (mounts_fd_ >= 0) ::close(mounts_fd_);
}

bool DocumentReaders::mounts_changed_locked() {
  if (mounts_fd_ < 0) return false;
  // The kernel marks the mount table's file once for each look that finds
  // the table changed since the look before.
  pollfd p{mounts_fd_, POLLPRI, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
}

void DocumentReaders::end_idle() {
  // Taken out under the lock and ended outside it: a reap may take seconds,
  // and every worker's take and give back waits on the lock meanwhile.
  std::vector<Process> ending;
  {
    std::lock_guard lock(mu_);
    ending.swap(idle_);
  }
  for (auto& p : ending) {
    ::close(p.fd);
    kill_and_let_go(p.pid);
  }
}

bool DocumentReaders::ended_all() {
  std::lock_guard lock(mu_);
  return closed_;
}

void DocumentReaders::kill_and_let_go(pid_t pid, Hurry hurry) {
  ::kill(pid, SIGKILL);
  const auto started = Clock::now();
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    const auto waited = Clock::now() - started;
    if (waited >= kReapLimit) break;
    if (hurry == Hurry::yes && waited >= kKilledHeldAfter && kill_waits_in_a_thread(pid)) {
      ++let_go_held_;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mu_);
  killed_.push_back(pid);
}

void DocumentReaders::reap_killed_locked() {
  std::erase_if(killed_, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

void DocumentReaders::end_all() {
  end_idle();
  std::vector<pid_t> busy;
  {
    // Killed under the lock: a busy reader's caller takes it off the list
    // before reaping it, so a listed pid is always still ours.
    std::lock_guard lock(mu_);
    closed_ = true;
    for (pid_t pid : busy_) ::kill(pid, SIGKILL);
    busy.swap(busy_);
    reap_killed_locked();
  }
  for (pid_t pid : busy) kill_and_let_go(pid, Hurry::yes);
}

size_t DocumentReaders::reap_let_go() {
  std::lock_guard lock(mu_);
  reap_killed_locked();
  return killed_.size();
}

std::vector<pid_t> DocumentReaders::live_processes() {
  std::lock_guard lock(mu_);
  reap_killed_locked();
  std::vector<pid_t> out = busy_;
  for (const auto& p : idle_) out.push_back(p.pid);
  out.insert(out.end(), killed_.begin(), killed_.end());
  return out;
}

std::optional<DocumentReaders::Process> DocumentReaders::take_idle() {
  std::vector<Process> stale;
  std::optional<Process> found;
  {
    std::lock_guard lock(mu_);
    reap_killed_locked();
    // A confined reader sees the drives as they were mounted when it started
    // (where the system does not pass mounts on): after a mount or an unmount
    // the idle ones are ended, so a document on a drive mounted since is read
    // by a reader that sees it, and a drive let go stays held by none.
    if (mounts_changed_locked()) stale.swap(idle_);
    while (!idle_.empty() && !found) {
      Process p = idle_.back();
      idle_.pop_back();
      if (has_ended(p.pid)) {
        ::close(p.fd);
        continue;
      }
      busy_.push_back(p.pid);
      found = p;
    }
  }
  for (auto& p : stale) {
    ::close(p.fd);
    kill_and_let_go(p.pid);
  }
  return found;
}

std::expected<DocumentReaders::Process, int> DocumentReaders::spawn() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ECANCELED);
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Nothing else of ours goes with it: not the library, not the instance lock.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string limit = std::to_string(memory_limit_);
  const std::string helpers = std::to_string(page_helpers_.load());
  std::string serve = "--serve";
  std::vector<std::string> folder_args = reader_folder_arguments();
  std::vector<char*> argv = {const_cast<char*>(program_.c_str()), serve.data(), const_cast<char*>(limit.c_str()),
                             const_cast<char*>(helpers.c_str())};
  for (std::string& a : folder_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = reader_environment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(rc);
  }
  ++started_;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      busy_.push_back(pid);
      return Process{pid, fds[0]};
    }
  }
  // end_all ran while this one started.
  ::close(fds[0]);
  kill_and_let_go(pid);
  return std::unexpected(ECANCELED);
}

void DocumentReaders::give_back(Process p) {
  {
    std::lock_guard lock(mu_);
    std::erase(busy_, p.pid);
    if (!closed_) {
      idle_.push_back(p);
      return;
    }
  }
  ::close(p.fd);
  kill_and_let_go(p.pid);
}

void DocumentReaders::end(Process& p, Hurry hurry) {
  ::close(p.fd);
  p.fd = -1;
  {
    // Off the list before it is reaped: end_all kills only pids still ours,
    // and one it took is its to end.
    std::lock_guard lock(mu_);
    if (std::erase(busy_, p.pid) == 0) return;
  }
  kill_and_let_go(p.pid, hurry);
}

ParseResult<ParsedDocument> DocumentReaders::read(const std::string& path, const ParseLimits& limits,
                                                  const std::atomic<bool>* stop) {
  // A document read while another is being read gets no page helpers.
  const bool alone = reading_.fetch_add(1) == 0;
  struct Done {
    std::atomic<unsigned>& reading;
    ~Done() { reading.fetch_sub(1); }
  } done{reading_};
  const std::string request = frame(encode_request(ReadRequest{path, limits, alone}));
  bool ended_from_outside = false;
  auto first = read_in_reader(request, limits, stop, true, ended_from_outside);
  if (!ended_from_outside) return first;
  // A reader ended from outside by a signal this program did not send says
  // nothing about the document: the system's out-of-memory killer picks the
  // largest process, and a reader at work is often that. The document is read
  // once more in a fresh reader, and only a second such end counts as damage.
  // A reader's own crash is not read again: it would crash the same way.
  if (stop && stop->load()) return std::unexpected(ParseError::io(std::string(kReaderStoppedText)));
  return read_in_reader(request, limits, stop, false, ended_from_outside);
}

ParseResult<ParsedDocument> DocumentReaders::read_in_reader(const std::string& request, const ParseLimits& limits,
                                                            const std::atomic<bool>* stop, bool idle_allowed,
                                                            bool& ended_from_outside) {
  ended_from_outside = false;
  // An idle reader may have ended since it was last used (the machine ended
  // it); a request it never took is handed to a fresh one.
  std::optional<Process> proc;
  if (idle_allowed) proc = take_idle();
  if (proc && !send_all(proc->fd, request)) {
    end(*proc);
    proc.reset();
  }
  if (!proc) {
    auto fresh = spawn();
    if (!fresh) return std::unexpected(ParseError::io("无法启动读取程序：" + os_error_text(fresh.error())));
    proc = *fresh;
    if (!send_all(proc->fd, request)) {
      end(*proc);
      return std::unexpected(ParseError::io("读取程序没有接收文件"));
    }
  }
  Process& p = *proc;

  const auto started = Clock::now();
  const auto cpu_limit = limits.timeout + kReaderGrace;
  const auto wall_limit = (limits.timeout > std::chrono::nanoseconds::max() / kWallTimeFactor
                               ? std::chrono::nanoseconds::max() - std::chrono::nanoseconds(kReaderGrace)
                               : limits.timeout * kWallTimeFactor) +
                          kReaderGrace;
  // The reader's own thread is kept between documents: only what it spends
  // from now on counts.
  const auto baseline = thread_times(p.pid);
  auto next_watch = started + kWatchTurn;

  std::string got;
  for (;;) {
    pollfd pfd{p.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(kWatchTurn.count()));
    if (ready > 0) {
      char buf[1 << 16];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The reader ended without answering.
        ::close(p.fd);
        p.fd = -1;
        {
          // Off the list before it is reaped: end_all kills only pids still ours.
          std::lock_guard lock(mu_);
          std::erase(busy_, p.pid);
        }
        const Reaped r = reap(p.pid, false);
        // Its allocation refused by the cap, or (the PDF library ends the
        // process on a failed allocation of its own) near the limit when it died.
        const bool out_of_memory = r.reaped && ((WIFEXITED(r.status) && WEXITSTATUS(r.status) == kReaderExitMemory) ||
                                                r.peak_bytes * 2 >= memory_limit_);
        if (out_of_memory) return std::unexpected(ParseError::budget(memory_limit_, std::string(kResMemory)));
        // Every end this side brings about returns before this point.
        ended_from_outside = r.reaped && WIFSIGNALED(r.status) && signal_from_outside(WTERMSIG(r.status));
        return std::unexpected(ParseError::corrupt(how_it_ended(r.status)));
      }
      got.append(buf, static_cast<size_t>(n));
      if (got.size() >= 4) {
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>(got[i])) << (8 * i);
        if (len > kMaxWireFrame || got.size() > 4 + static_cast<size_t>(len)) {
          end(p);
          return std::unexpected(ParseError::corrupt("读取程序的回答无效"));
        }
        if (got.size() == 4 + static_cast<size_t>(len)) {
          auto answer = decode_answer(std::string_view(got).substr(4));
          if (!answer) {
            end(p);
            return std::unexpected(ParseError::corrupt("读取程序的回答无效"));
          }
          give_back(p);
          return std::move(*answer);
        }
      }
    } else if (ready < 0 && errno != EINTR) {
      end(p);
      return std::unexpected(ParseError::io("读取程序无法联系：" + os_error_text(errno)));
    }
    const auto now = Clock::now();
    if (now < next_watch && ready != 0) continue;
    next_watch = now + kWatchTurn;
    if ((stop && stop->load()) || ended_all()) {
      end(p, Hurry::yes);
      return std::unexpected(ParseError::io(std::string(kReaderStoppedText)));
    }
    if (ReadsGiveUpWhen::now()) {
      end(p, Hurry::yes);
      return std::unexpected(ParseError::io(std::string(kReaderGaveUpText)));
    }
    if (now - started > wall_limit) {
      end(p);
      return std::unexpected(ParseError::budget(time_limit_seconds(limits.timeout), std::string(kResTime)));
    }
    for (const auto& [tid, spent] : thread_times(p.pid)) {
      auto before = baseline.find(tid);
      const auto used = spent - (before == baseline.end() ? std::chrono::nanoseconds(0) : before->second);
      if (used > cpu_limit) {
        end(p);
        return std::unexpected(ParseError::budget(time_limit_seconds(limits.timeout), std::string(kResTime)));
      }
    }
    if (resident_bytes(p.pid) > memory_limit_) {
      end(p);
      return std::unexpected(ParseError::budget(memory_limit_, std::string(kResMemory)));
    }
  }
}

namespace {
thread_local const std::atomic<bool>* t_stop = nullptr;
}  // namespace

ReadsStopWith::ReadsStopWith(const std::atomic<bool>& stop) : previous_(t_stop) { t_stop = &stop; }
ReadsStopWith::~ReadsStopWith() { t_stop = previous_; }
const std::atomic<bool>* ReadsStopWith::current() { return t_stop; }

namespace {
thread_local const ReadsGiveUpWhen* t_give_up = nullptr;
}  // namespace

ReadsGiveUpWhen::ReadsGiveUpWhen(std::function<bool()> give_up) : give_up_(std::move(give_up)), previous_(t_give_up) {
  t_give_up = this;
}
ReadsGiveUpWhen::~ReadsGiveUpWhen() { t_give_up = previous_; }
bool ReadsGiveUpWhen::now() { return t_give_up && t_give_up->give_up_ && t_give_up->give_up_(); }

std::optional<std::string> reader_program_path() {
  for (const auto& folder : pdfium_candidate_folders()) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += kReaderProgramName;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::vector<std::string> reader_program_folders() { return pdfium_candidate_folders(); }

namespace {
std::string reader_missing_head() { return "找不到读取程序 " + std::string(kReaderProgramName) + "："; }
}  // namespace

bool reader_program_missing(const ParseError& e) {
  return e.kind == ParseErrorKind::Io && e.text.starts_with(reader_missing_head());
}

std::string reader_program_missing_text() {
  std::string msg = reader_missing_head() + "程序文件夹里没有 " + std::string(kReaderProgramName) + "（找过：";
  const auto folders = reader_program_folders();
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i) msg += "；";
    msg += folders[i];
  }
  return msg + "）。请重新安装览匣";
}

namespace {

std::mutex g_folders_mu;
std::vector<std::string> g_hide;
std::vector<std::string> g_show;

}  // namespace

void set_reader_private_folders(std::vector<std::string> hide, std::vector<std::string> show) {
  std::lock_guard lock(g_folders_mu);
  g_hide = std::move(hide);
  g_show = std::move(show);
}

std::vector<std::string> reader_folder_arguments() {
  std::lock_guard lock(g_folders_mu);
  std::vector<std::string> out;
  for (const std::string& h : g_hide) {
    out.push_back("--hide");
    out.push_back(h);
  }
  for (const std::string& s : g_show) {
    out.push_back("--show");
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> reader_environment() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

DocumentReaders* process_document_readers() {
  // Kept for the life of the process: idle readers end on their own when the
  // program does (their connection closes).
  static DocumentReaders* readers = [] {
    auto path = reader_program_path();
    return path ? new DocumentReaders(*path, kReaderMemoryLimit, default_page_helper_limit()) : nullptr;
  }();
  return readers;
}

}  // namespace qv::parser
