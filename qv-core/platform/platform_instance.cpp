// File-system calls here are direct: it touches only the data folder (its lock and socket, and
// /proc/locks).
// Single instance per data folder: flock on "<name>.lock" in the runtime folder
// decides who is first; the first listens on "<name>.sock" for raise requests
// and answers each with "ok" ("closing" once its stop has begun). The lock is
// released by the kernel when the process ends, so a crashed first instance
// never blocks the next start; an orderly end lets it go explicitly before,
// since a process whose thread waits on a hung drive keeps its files open
// however it ends. A process killed while so held keeps the lock until the
// drive answers: a start that finds the holder ending puts a fresh lock file
// in its place, under "<name>.guard" so that two such starts never both win.
#include "qv-core/platform/platform_instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "qv-base/hash.h"
#include "qv-base/processes.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// The longest raise request read from a peer; anything longer is ignored.
constexpr size_t kRequestLimit = 64;
// How long the listener sleeps in poll between looks at its stop flag.
constexpr int kListenerPollMs = 200;
// How often a later start tries the claim again while the first one closes.
constexpr std::chrono::milliseconds kClaimRetry{100};
// Starts that arrive together wait in the listener's queue rather than being
// refused: far more than people start at once, small for the kernel.
constexpr int kListenBacklog = 64;
// The guard is held only for the few system calls of one claim; a holder past
// this is frozen, and the claim goes on without it.
constexpr std::chrono::milliseconds kGuardWait{1000};
// How often a start tries a full queue again while it waits for an answer.
constexpr std::chrono::milliseconds kConnectRetry{20};
// How long after the first's "ok" a start asks once more before it ends. A
// stop signal may reach the first just before its listener answers and be
// taken only after: the first then closes with no window left. By the second
// answer such a first says it is closing, and the start waits for its claim.
constexpr std::chrono::milliseconds kAnswerConfirmWait{500};

struct InstanceState {
  std::mutex mu;
  bool claimed = false;
  bool first = true;
  int lock_fd = -1;
  int listen_fd = -1;
  std::filesystem::path sock_path;
  std::function<void()> on_raise;
  bool raise_pending = false;
  std::thread listener;
  std::atomic<bool> stop{false};
  // Held while an answer is chosen and sent, so none says "ok" once the
  // closing has begun.
  std::mutex answer_mu;
  bool closing = false;
  // instance.lock, held open for the life of the process.
  std::mutex lock_file_mu;
  int instance_lock_fd = -1;
};

InstanceState& state() {
  static InstanceState* s = new InstanceState();  // never destroyed: used until exit
  return *s;
}

void deliver_raise() {
  auto& s = state();
  std::function<void()> handler;
  {
    std::lock_guard lk(s.mu);
    if (s.closing) return;
    if (!s.on_raise) {
      s.raise_pending = true;
      return;
    }
    handler = s.on_raise;
  }
  handler();
}

void serve_peer(int fd) {
  auto& s = state();
  std::string got;
  char buf[kRequestLimit];
  for (int turns = 0; turns < 5 && got.size() < kRequestLimit; ++turns) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kListenerPollMs) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find('\n') != std::string::npos) break;
  }
  bool raise = got.rfind("raise", 0) == 0;
  if (raise || got.rfind("ping", 0) == 0) {
    std::lock_guard lk(s.answer_mu);
    // "ok" tells the later start that this instance is alive and stays; a
    // closing one says so, naming a drive when one it looked at hangs.
    const char* answer = "ok\n";
    if (s.closing) {
      answer = stuck_drive_looks() > 0 ? "closing drive\n" : "closing\n";
      raise = false;
    }
    ssize_t w = send(fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;
  }
  close(fd);
  if (raise) deliver_raise();
}

void listen_loop(int listen_fd) {
  auto& s = state();
  while (!s.stop.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    int r = poll(&p, 1, kListenerPollMs);
    if (r <= 0) continue;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve_peer(fd);
  }
}

bool fill_sockaddr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size());
  return true;
}

// What the first instance said to a request.
enum class Heard {
  answered,       // "ok", or read the request and closed without a word
  closing,        // "closing"
  closing_drive,  // "closing drive"
  silent,         // nothing within kInstanceAnswerWait (its queue full the while, or the question left unread)
  gone,           // no one listens there (its listener already ended)
};

// Sends "raise" or "ping" to the first instance and reads its answer, all
// within kInstanceAnswerWait: the connection too, since a frozen first takes
// no connection once its queue is full. A closing instance of an older release
// stops listening, and its socket may still take the connection (its file
// stays open until the process is gone) but answers nothing.
Heard ask_first(const fs::path& sock_path, bool raise) {
  sockaddr_un addr;
  if (!fill_sockaddr(sock_path, addr)) return Heard::gone;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Heard::silent;
  const auto until = std::chrono::steady_clock::now() + kInstanceAnswerWait;
  auto left_ms = [&until] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  Heard heard = Heard::silent;
  bool connected = false;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      connected = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && left_ms() > 0) {  // its queue is full: taken again when it serves
      std::this_thread::sleep_for(kConnectRetry);
      continue;
    }
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      connected = poll(&p, 1, left_ms()) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
    if (errno == ENOENT || errno == ECONNREFUSED) heard = Heard::gone;
    break;
  }
  if (connected) {
    const std::string_view msg = raise ? "raise\n" : "ping\n";
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(msg.size())) {
      std::string got;
      char buf[32];
      bool ended = false;
      while (got.find('\n') == std::string::npos && got.size() < sizeof buf) {
        const int left = left_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          ended = n == 0;
          break;
        }
        got.append(buf, static_cast<size_t>(n));
      }
      if (got.rfind("ok", 0) == 0 || (ended && got.empty()))
        heard = Heard::answered;
      else if (got.rfind("closing drive", 0) == 0)
        heard = Heard::closing_drive;
      else if (got.rfind("closing", 0) == 0)
        heard = Heard::closing;
    }
  }
  close(fd);
  return heard;
}

int start_listening(const fs::path& sock_path) {
  sockaddr_un addr;
  if (!fill_sockaddr(sock_path, addr)) return -1;
  // A socket file left by an earlier first instance is stale: we hold the claim.
  unlink(sock_path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, kListenBacklog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The process holding the flock on the file open at `fd`, from the kernel's
// table of locks; 0 when it is not found there.
pid_t flock_holder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:1234 0 EOF"; a waiter's line has "->".
    std::istringstream in(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(in >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino && pid > 0)
      return static_cast<pid_t>(pid);
  }
  return 0;
}

// Whether process `pid` is only finishing its exit: killed, or ending all its
// threads, while one of them is still held in the kernel (by a drive that does
// not answer, say), so that its files stay open. Every thread of such a
// process has a SIGKILL waiting that it has not yet taken; no process that
// goes on has one for longer than the moment before it ends.
bool process_is_ending(pid_t pid) { return kill_waits_in_a_thread(pid); }

// The short lock that makes one claim at a time: the look at the claim, its
// take-over from an ending holder and the start of the listener are done
// under it, so a later start sees either the old holder or the new one with
// its socket. Not held past kGuardWait by anyone alive: past it the claim goes
// on without it.
class ClaimGuard {
 public:
  explicit ClaimGuard(const fs::path& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + kGuardWait;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= until) {
        close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ClaimGuard() {
    if (fd_ >= 0) close(fd_);
  }
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;

 private:
  int fd_ = -1;
};

// A fresh file locked by this process, put in the place of `path`: a holder
// that is ending keeps its lock on the old file, which no one opens again.
int replace_locked_file(const fs::path& path) {
  const fs::path fresh = path.string() + "." + std::to_string(getpid());
  int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
    unlink(fresh.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

enum class TryClaim { got, held, broken };

// One try at the claim, under the guard: `fd` receives the locked file, and
// `holder` the process holding the claim when it is held (0 when not known).
TryClaim try_claim(const fs::path& lock_path, int& fd, pid_t& holder) {
  holder = 0;
  fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return TryClaim::broken;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return TryClaim::got;
  const int err = errno;
  holder = err == EWOULDBLOCK ? flock_holder(fd) : 0;
  close(fd);
  fd = -1;
  if (err != EWOULDBLOCK) return TryClaim::broken;
  if (holder <= 0 || holder == getpid() || !process_is_ending(holder)) return TryClaim::held;
  fd = replace_locked_file(lock_path);
  return fd >= 0 ? TryClaim::got : TryClaim::held;
}

}  // namespace

std::string instance_path_key(const fs::path& data_folder) {
  std::error_code ec;
  fs::path p = data_folder.empty() ? data_folder : fs::absolute(data_folder, ec);
  if (ec) p = data_folder;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string instance_name(const fs::path& data_folder) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t h = fnv1a64(instance_path_key(data_folder));
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i) {
    hex[static_cast<size_t>(i)] = kHex[h & 0xf];
    h >>= 4;
  }
  return std::string(kAppIdentifier) + ".single." + hex;
}

fs::path instance_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') {
    struct stat st {};
    if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return fs::path(xdg);
  }
  fs::path dir = fs::path("/tmp") / (std::string(kAppIdentifier) + "-" + std::to_string(getuid()));
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return {};
  return dir;
}

InstanceClaim claim_single_instance(const fs::path& data_folder, bool bring_to_front,
                                    std::chrono::milliseconds closing_wait) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.claimed) return s.first ? InstanceClaim::first : InstanceClaim::other_answered;
  s.claimed = true;
  s.first = true;
  fs::path dir = instance_runtime_dir();
  if (dir.empty()) return InstanceClaim::first;
  const std::string name = instance_name(data_folder);
  const fs::path lock_path = dir / (name + ".lock");
  const fs::path sock_path = dir / (name + ".sock");
  const fs::path guard_path = dir / (name + ".guard");

  // The first's last word on why it keeps the claim: none until it said one;
  // and the holder that said it.
  std::optional<Heard> heard;
  pid_t heard_from = 0;
  const auto until = std::chrono::steady_clock::now() + closing_wait;
  for (;;) {
    pid_t holder = 0;
    {
      ClaimGuard guard(guard_path);
      int fd = -1;
      const TryClaim tried = try_claim(lock_path, fd, holder);
      if (tried == TryClaim::broken) return InstanceClaim::first;
      if (tried == TryClaim::got) {
        s.lock_fd = fd;
        s.listen_fd = start_listening(sock_path);
        if (s.listen_fd >= 0) {
          s.sock_path = sock_path;
          int lfd = s.listen_fd;
          s.listener = std::thread([lfd] {
            pthread_setname_np(pthread_self(), "qv-instance");
            listen_loop(lfd);
          });
        }
        return InstanceClaim::first;
      }
    }
    // Asked once; again only while no one listens there, since one that is
    // gone lets its claim go within moments, or once another process holds
    // the claim: the closing first has ended and another start took it, and
    // that one answers as any running first does.
    if (heard && holder > 0 && heard_from > 0 && holder != heard_from) heard.reset();
    if (!heard || *heard == Heard::gone) {
      heard_from = holder;
      heard = ask_first(sock_path, bring_to_front);
      if (*heard == Heard::answered) {
        std::this_thread::sleep_for(kAnswerConfirmWait);
        heard = ask_first(sock_path, false);
        if (*heard == Heard::answered) {
          s.first = false;
          return InstanceClaim::other_answered;
        }
        // Gone meanwhile: asked again (and its window raised) only if
        // another process holds the claim by then.
      }
    }
    // The first is closing, or does not answer: its claim goes at the end of
    // its shutdown, and this start waits for it rather than ending at once.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kClaimRetry);
  }
  s.first = false;
  // One that said it was closing is asked once more, for what holds it now.
  if (heard == Heard::closing || heard == Heard::closing_drive) {
    const Heard now = ask_first(sock_path, false);
    if (now == Heard::closing || now == Heard::closing_drive) heard = now;
  }
  if (heard == Heard::closing_drive) return InstanceClaim::other_held_by_drive;
  if (heard == Heard::closing) return InstanceClaim::other_closing;
  return InstanceClaim::other_not_answering;
}

bool acquire_single_instance(const fs::path& data_folder, bool bring_to_front) {
  return claim_single_instance(data_folder, bring_to_front, std::chrono::milliseconds(0)) == InstanceClaim::first;
}

void set_raise_handler(std::function<void()> handler) {
  auto& s = state();
  bool pending = false;
  {
    std::lock_guard lk(s.mu);
    if (s.closing) return;
    s.on_raise = handler;
    pending = s.raise_pending && handler;
    if (pending) s.raise_pending = false;
  }
  if (pending) handler();
}

void mark_instance_closing() {
  auto& s = state();
  {
    std::lock_guard lk(s.answer_mu);
    s.closing = true;
  }
  std::lock_guard lk(s.mu);
  s.on_raise = nullptr;
  s.raise_pending = false;
}

void stop_instance_listener() {
  auto& s = state();
  std::thread t;
  {
    std::lock_guard lk(s.mu);
    s.stop.store(true);
    t = std::move(s.listener);
    s.on_raise = nullptr;
  }
  if (t.joinable()) t.join();
}

void release_single_instance() {
  stop_instance_listener();
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    // The socket goes while the claim is still held, so it is never one a
    // later first instance has just made.
    if (!s.sock_path.empty()) unlink(s.sock_path.c_str());
    s.sock_path.clear();
    if (s.listen_fd >= 0) close(s.listen_fd);
    s.listen_fd = -1;
    if (s.lock_fd >= 0) close(s.lock_fd);
    s.lock_fd = -1;
  }
  std::lock_guard lk(s.lock_file_mu);
  if (s.instance_lock_fd >= 0) close(s.instance_lock_fd);
  s.instance_lock_fd = -1;
}

std::expected<void, std::string> write_instance_lock(const fs::path& data_folder) {
  auto& s = state();
  std::lock_guard lk(s.lock_file_mu);
  if (s.instance_lock_fd >= 0) return {};
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return std::unexpected(data_folder.string() + "：" + ec.message());
  fs::path lock = data_folder / "instance.lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(lock.string() + "：" + std::strerror(errno));
  // Advisory on Linux, but it lets an installer test whether the program runs.
  // Still locked, it was left by an earlier run that is only finishing its exit
  // (this process holds the claim): a fresh file takes its place.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int fresh = replace_locked_file(lock);
    if (fresh >= 0) {
      close(fd);
      fd = fresh;
      fchmod(fd, 0644);
    }
  }
  const bool emptied = ftruncate(fd, 0) == 0;
  (void)emptied;
  std::string text = "pid=" + std::to_string(getpid()) + "\n";
  ssize_t w = pwrite(fd, text.data(), text.size(), 0);
  (void)w;
  s.instance_lock_fd = fd;
  return {};
}

}  // namespace qv
