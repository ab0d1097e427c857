// File-system calls here are direct: it touches only the data folder (its lock and socket, and
// /proc/locks).
// Single instance per data folder: flock on the data folder's own
// `instance.lock` decides who is first, whatever runtime folder a start sees
// and whatever path led it to the folder; "<name>.lock" in the runtime folder
// keeps starts of one session in line before it. The first listens on
// "<name>.sock" (named in `instance.lock`, so a start of another session finds
// it) and answers each request with "starting" until it serves, then "ok"
// ("closing" once its stop has begun). The lock is
// released by the kernel when the process ends, so a crashed first instance
// never blocks the next start; an orderly end lets it go explicitly before,
// since a process whose thread waits on a hung drive keeps its files open
// however it ends. A process killed while so held keeps the lock until the
// drive answers: a start that finds the holder ending puts a fresh lock file
// in its place, under a guard lock so that two such starts never both win, and
// holds it only once the path names the file it locked.
#include "qv-core/platform/platform_instance.h"
#include "qv-core/platform/proc_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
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
// How long the listener waits for a connected start's request.
constexpr int kRequestWaitMs = 200;
// How often a later start tries the claim again while the first one closes.
constexpr std::chrono::milliseconds kClaimRetry{100};
// Starts that arrive together wait in the listener's queue rather than being
// refused: far more than people start at once, small for the kernel.
constexpr int kListenBacklog = 64;
// The guard is held only for the few system calls of one claim; a holder past
// this is frozen (or ending): the try counts as held and is made again later,
// never without the guard.
constexpr std::chrono::milliseconds kGuardWait{1000};
// How long a start waits for a first that says it is starting (one that
// repairs or upgrades a large library at its start takes a minute or more)
// before it ends saying so: a person waits a few seconds for a window, not
// minutes of nothing; the first shows its window once it serves.
constexpr std::chrono::seconds kStartingWait{4};
// How long a start waits for a first that keeps answering that it is closing:
// its listener answers, so its close goes on (the stop's own waits are
// bounded well within this), and the start then takes the library.
// A first that answers nothing, or whose close a drive holds, is waited for
// only the caller's closing wait.
constexpr std::chrono::seconds kClosingAnswerWait{60};
// How often a start waiting for a closing first asks again: the claim may have
// passed to another start, which answers as any running first does.
constexpr std::chrono::milliseconds kClosingAskAgain{500};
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
  int listen_fd = -1;
  std::filesystem::path sock_path;
  std::function<void()> on_raise;
  std::function<void(std::string_view)> on_answer;
  bool raise_pending = false;
  std::thread listener;
  int wake_fd = -1;  // written to end the listener
  // The data folder (held open, so it is the folder this process locked in
  // even once its path names another) and the watch on it that sees its
  // `instance.lock` replaced.
  int data_dir_fd = -1;
  int watch_fd = -1;
  bool lock_lost = false;
  std::function<void()> on_lock_lost;
  // The data folder's lock, and what it says about this holder.
  std::filesystem::path data_lock_path;
  // Held while an answer is chosen and sent, so none says "ok" once the
  // closing has begun.
  std::mutex answer_mu;
  bool closing = false;
  bool serving = false;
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

// A stop signal sent to this program that its signal thread has not yet
// taken: the stop is asked already, though not yet marked. Stop signals are
// blocked in every thread of the program and wait for that thread, so they
// stay pending here until it reads them.
bool stop_signal_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    if (sigismember(&pending, signo) == 1) return true;
  return false;
}

bool peer_is_this_user(int fd);

void serve_peer(int fd) {
  auto& s = state();
  if (!peer_is_this_user(fd)) {
    close(fd);
    return;
  }
  std::string got;
  char buf[kRequestLimit];
  for (int turns = 0; turns < 5 && got.size() < kRequestLimit; ++turns) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kRequestWaitMs) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find('\n') != std::string::npos) break;
  }
  bool raise = got.rfind("raise", 0) == 0;
  const char* said = nullptr;
  if (raise || got.rfind("ping", 0) == 0) {
    std::lock_guard lk(s.answer_mu);
    // "ok" tells the later start that this instance serves and stays; one
    // still starting says so, and the start asks again; a closing one says
    // so, naming a drive when one it looked at hangs.
    const char* answer = "ok\n";
    if (s.closing || stop_signal_pending()) {
      answer = stuck_drive_looks() > 0 ? "closing drive\n" : "closing\n";
      raise = false;
    } else if (!s.serving) {
      answer = "starting\n";
      raise = false;
    }
    ssize_t w = send(fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;
    said = answer;
  }
  close(fd);
  if (said) {
    std::function<void(std::string_view)> observer;
    {
      std::lock_guard lk(s.mu);
      observer = s.on_answer;
    }
    if (observer) observer(std::string_view(said, std::strlen(said) - 1));
  }
  if (raise) deliver_raise();
}

// Whether the file named `instance.lock` in the folder this process locked
// in is another file than the one it holds locked: another program (the
// release before this one replaces a lock file another program holds) put
// its own there. A lock file only gone is not yet another one (the folder
// may be being deleted); the file that comes in its place is.
bool lock_file_replaced() {
  auto& s = state();
  int dir_fd = -1, lock_fd = -1;
  {
    std::lock_guard lk(s.mu);
    dir_fd = s.data_dir_fd;
  }
  std::lock_guard lk(s.lock_file_mu);
  lock_fd = s.instance_lock_fd;
  if (dir_fd < 0 || lock_fd < 0) return false;
  struct stat named {}, held {};
  if (fstatat(dir_fd, "instance.lock", &named, AT_SYMLINK_NOFOLLOW) != 0 || fstat(lock_fd, &held) != 0) return false;
  return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

// Reads the watch's events (they say only that the folder changed) and tells
// the handler, once, when the lock file is another.
void look_at_lock_file(int watch_fd) {
  alignas(inotify_event) char buf[4096];
  while (read(watch_fd, buf, sizeof buf) > 0) {
  }
  auto& s = state();
  if (!lock_file_replaced()) return;
  std::function<void()> handler;
  {
    std::lock_guard lk(s.mu);
    if (s.lock_lost) return;
    s.lock_lost = true;
    handler = s.on_lock_lost;
  }
  if (handler) handler();
}

// Sleeps until a start connects, the data folder's lock file changes, or the
// listener is told to end.
void listen_loop(int listen_fd, int wake_fd, int watch_fd) {
  for (;;) {
    pollfd p[3] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {watch_fd, POLLIN, 0}};
    const int r = poll(p, 3, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return;
    if (p[2].revents & POLLIN) look_at_lock_file(watch_fd);
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve_peer(fd);
  }
}

// The address of a socket named as `instance.lock` names it: a name
// beginning with "@" is in the abstract namespace (no file, so it fits
// whatever the runtime folder and is reached from a session whose /tmp is its
// own), any other a path (an older release's). The address's length, 0 when
// the name does not fit.
socklen_t fill_sockaddr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, p.c_str(), p.size());
  if (p[0] != '@') return sizeof addr;
  addr.sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
}

// Whether the process at the other end of the connected socket `fd` is of
// this user: an abstract socket has no file rights, so each side asks.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == geteuid();
}

// A fresh abstract name for this process's listener: unguessable, so no other
// user's program can take it first.
std::string fresh_socket_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &t, std::min(sizeof bytes, sizeof t));
  }
  std::string name = "@" + std::string(kAppIdentifier) + "." + std::to_string(getpid()) + ".";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0xf];
  }
  return name;
}

// What the first instance said to a request.
enum class Heard {
  answered,       // "ok", or read the request and closed without a word
  starting,       // "starting": it holds the claim and does not serve yet
  closing,        // "closing"
  closing_drive,  // "closing drive"
  silent,         // nothing within kInstanceAnswerWait (its queue full the while, or the question left unread)
  gone,           // no one listens there (its listener already ended)
  unreachable,    // none this start can reach listens there: another user's, or a name this start cannot see
};

// Sends "raise" or "ping" to the first instance and reads its answer, all
// within kInstanceAnswerWait: the connection too, since a frozen first takes
// no connection once its queue is full. A closing instance of an older release
// stops listening, and its socket may still take the connection (its file
// stays open until the process is gone) but answers nothing.
Heard ask_first(const fs::path& sock_path, bool raise) {
  sockaddr_un addr;
  const socklen_t addr_len = fill_sockaddr(sock_path, addr);
  if (addr_len == 0) return Heard::unreachable;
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
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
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
    if (errno == EACCES || errno == EPERM) heard = Heard::unreachable;
    break;
  }
  if (connected && !peer_is_this_user(fd)) {
    connected = false;
    heard = Heard::unreachable;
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
      else if (got.rfind("starting", 0) == 0)
        heard = Heard::starting;
      else if (got.rfind("closing drive", 0) == 0)
        heard = Heard::closing_drive;
      else if (got.rfind("closing", 0) == 0)
        heard = Heard::closing;
    }
  }
  close(fd);
  return heard;
}

int start_listening(const fs::path& sock_name) {
  sockaddr_un addr;
  const socklen_t len = fill_sockaddr(sock_name, addr);
  if (len == 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, kListenBacklog) != 0) {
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
  const std::set<pid_t> holders = flock_holders_of(st.st_dev, st.st_ino);
  return holders.empty() ? 0 : *holders.begin();
}

// Whether process `pid` is only finishing its exit: killed, or ending all its
// threads, while one of them is still held in the kernel (by a drive that does
// not answer, say), so that its files stay open. Every thread of such a
// process has a SIGKILL waiting that it has not yet taken; no process that
// goes on has one for longer than the moment before it ends.
// A stopped process is not ending (a SIGKILL wakes it and it is gone), nor is
// one whose kill is seen only once: it is looked at twice.
bool process_is_ending(pid_t pid) {
  if (!kill_waits_in_a_thread(pid)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return kill_waits_in_a_thread(pid);
}

// The test build's look at the steps of a claim (set_claim_test_hook).
struct ClaimTestHook {
  std::mutex mu;
  std::function<void(std::string_view)> fn;
};

ClaimTestHook& claim_test_hook() {
  static auto* const h = new ClaimTestHook();  // never destroyed: used until exit
  return *h;
}

void tell_claim_test_hook(const std::string& step) {
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lk(claim_test_hook().mu);
    fn = claim_test_hook().fn;
  }
  if (fn) fn(step);
}

// The short lock that makes one claim at a time: the look at the claim, its
// take-over from an ending holder and the start of the listener are done
// under it, so a later start sees either the old holder or the new one with
// its socket. One not got within kGuardWait is not held: the caller then
// takes nothing over.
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
        tell_claim_test_hook("guard missed " + path.filename().string());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ClaimGuard() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }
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
  // Held only while the path names the file locked here.
  struct stat named {}, locked {};
  if (stat(path.c_str(), &named) != 0 || fstat(fd, &locked) != 0 || named.st_dev != locked.st_dev ||
      named.st_ino != locked.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class TryClaim { got, held, broken };

// One try at the lock file `lock_path`: `fd` receives the locked file, and
// `holder` the process holding it when it is held (0 when not known). A holder
// that is ending is replaced only under the guard (`guarded`).
TryClaim try_claim(const fs::path& lock_path, bool guarded, int& fd, pid_t& holder) {
  holder = 0;
  fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return TryClaim::broken;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return TryClaim::got;
  const int err = errno;
  holder = err == EWOULDBLOCK ? flock_holder(fd) : 0;
  close(fd);
  fd = -1;
  if (err != EWOULDBLOCK) return TryClaim::broken;
  if (!guarded || holder <= 0 || holder == getpid() || !process_is_ending(holder)) return TryClaim::held;
  tell_claim_test_hook("take-over " + lock_path.filename().string());
  fd = replace_locked_file(lock_path);
  return fd >= 0 ? TryClaim::got : TryClaim::held;
}

// The socket named in a data folder's `instance.lock` by its holder ("sock="
// line); empty when none is named (not yet written, or an older release).
fs::path socket_named_in(const fs::path& data_lock) {
  std::ifstream in(data_lock);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("sock=", 0) == 0) return fs::path(line.substr(5));
  return {};
}

// What `instance.lock` says while this process holds it.
std::string instance_lock_text(const fs::path& sock_path) {
  std::string text = "pid=" + std::to_string(getpid()) + "\n";
  if (!sock_path.empty()) text += "sock=" + sock_path.string() + "\n";
  return text;
}

void write_lock_text(int fd, const std::string& text) {
  const bool emptied = ftruncate(fd, 0) == 0;
  (void)emptied;
  ssize_t w = pwrite(fd, text.data(), text.size(), 0);
  (void)w;
}

// Where a try at the claim left this start.
struct Attempt {
  bool first = false;
  fs::path ask;      // the socket to ask when not first
  pid_t holder = 0;  // who holds what stopped it (0: not known)
};

}  // namespace

std::string instance_path_key(const fs::path& data_folder) {
  std::error_code ec;
  fs::path p = data_folder.empty() ? data_folder : fs::absolute(data_folder, ec);
  if (ec) p = data_folder;
  // The folder, not the spelling of its path: the links on the way are
  // followed before any ".." is taken away, since "link/.." is the parent of
  // where the link leads, not the folder that holds the link. Only the part
  // past what exists is made lexical.
  if (!p.empty()) {
    fs::path real = fs::weakly_canonical(p, ec);
    p = !ec && !real.empty() ? real.lexically_normal() : p.lexically_normal();
  }
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string instance_name(const fs::path& data_folder) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A folder that exists is known by what it is, its device and inode, so a
  // folder deleted and made again under the same path is another library;
  // one not made yet by its path.
  std::string key;
  struct stat st {};
  if (!data_folder.empty() && stat(data_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    key = "dev=" + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
          " ino=" + std::to_string(static_cast<unsigned long long>(st.st_ino));
  else
    key = instance_path_key(data_folder);
  uint64_t h = fnv1a64(key);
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

namespace {

// One try at the claim, in line behind the other starts of this session
// (the runtime folder's guard, when there is one): the data folder's own lock
// decides, under its guard, whatever session or path a start comes by. A live
// holder of it is asked through the socket it named.
Attempt try_once(const fs::path& dir, const std::string& name, const fs::path& data_folder) {
  auto& s = state();
  Attempt a;
  std::optional<ClaimGuard> in_line;
  if (!dir.empty()) in_line.emplace(dir / (name + ".guard"));
  const fs::path data_lock = data_folder / "instance.lock";
  int data_fd = -1;
  TryClaim tried = TryClaim::broken;
  {
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    ClaimGuard data_guard(data_folder / "instance.guard");
    tried = try_claim(data_lock, data_guard.held(), data_fd, a.holder);
  }
  if (tried == TryClaim::held) {
    a.ask = socket_named_in(data_lock);
    return a;
  }
  // Not lockable at all (no data folder, or a lock file that cannot be
  // opened): the start says why.
  a.first = true;
  s.data_lock_path = data_lock;
  if (data_fd < 0) return a;
  const fs::path sock_name = fresh_socket_name();
  s.listen_fd = start_listening(sock_name);
  if (s.listen_fd >= 0) s.sock_path = sock_name;
  // Watched for another program's lock file put in place of this one's.
  s.data_dir_fd = open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  s.watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s.watch_fd >= 0 && (s.data_dir_fd < 0 || inotify_add_watch(s.watch_fd, data_folder.c_str(),
                                                                 IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)) {
    close(s.watch_fd);
    s.watch_fd = -1;
  }
  s.wake_fd = eventfd(0, EFD_CLOEXEC);
  const int lfd = s.listen_fd, wfd = s.wake_fd, watch = s.watch_fd;
  if (wfd >= 0 && (lfd >= 0 || watch >= 0))
    s.listener = std::thread([lfd, wfd, watch] {
      pthread_setname_np(pthread_self(), "qv-instance");
      listen_loop(lfd, wfd, watch);
    });
  std::lock_guard lk(s.lock_file_mu);
  // Private as everything the program writes in the data folder: an
  // installer runs as the same person, and the folder itself is theirs alone.
  fchmod(data_fd, 0600);
  s.instance_lock_fd = data_fd;
  write_lock_text(data_fd, instance_lock_text(s.listener.joinable() && lfd >= 0 ? s.sock_path : fs::path()));
  return a;
}

}  // namespace

InstanceClaim claim_single_instance(const fs::path& data_folder, bool bring_to_front,
                                    std::chrono::milliseconds closing_wait) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.claimed) return s.first ? InstanceClaim::first : InstanceClaim::other_answered;
  s.claimed = true;
  s.first = true;
  // Made before it is named, so every start names it by what it is.
  {
    std::error_code ec;
    fs::create_directories(data_folder, ec);
  }
  const fs::path dir = instance_runtime_dir();
  const std::string name = instance_name(data_folder);

  // The first's last word on why it keeps the claim (none until it said
  // one), the holder that said it, and when it was asked.
  std::optional<Heard> heard;
  pid_t heard_from = 0;
  fs::path asked;
  auto asked_at = std::chrono::steady_clock::time_point{};
  auto until = std::chrono::steady_clock::now() + closing_wait;
  // Set when the first is first heard opening: the start waits that long for
  // it to serve, and then says it is opening.
  std::optional<std::chrono::steady_clock::time_point> starting_until;
  std::optional<std::chrono::steady_clock::time_point> closing_since;
  for (;;) {
    const Attempt a = try_once(dir, name, data_folder);
    if (a.first) return InstanceClaim::first;
    const auto now = std::chrono::steady_clock::now();
    // Asked again while no one listens there or the first is still starting;
    // and, while it closes, every little while and whenever another process
    // holds the claim: the closing first may have ended and another start
    // taken the claim, which answers as any running first does.
    const bool closing_said = heard && (*heard == Heard::closing || *heard == Heard::closing_drive);
    const bool ask = !heard || *heard == Heard::gone || *heard == Heard::unreachable ||
                     *heard == Heard::starting || a.ask != asked ||
                     (closing_said && (now - asked_at >= kClosingAskAgain ||
                                       (a.holder > 0 && heard_from > 0 && a.holder != heard_from)));
    if (ask) {
      const bool was_closing = closing_said;
      heard_from = a.holder;
      asked = a.ask;
      asked_at = now;
      heard = a.ask.empty() ? Heard::gone : ask_first(a.ask, bring_to_front);
      if (*heard == Heard::answered) {
        std::this_thread::sleep_for(kAnswerConfirmWait);
        heard = ask_first(a.ask, false);
        if (*heard == Heard::answered) {
          s.first = false;
          return InstanceClaim::other_answered;
        }
        // Closing meanwhile, or gone: waited for as any closing first.
      }
      if (*heard == Heard::starting && !starting_until)
        starting_until = std::chrono::steady_clock::now() + kStartingWait;
      // A first that began to close while this start waited for its opening
      // is given the whole closing wait from now.
      if ((*heard == Heard::closing || *heard == Heard::closing_drive) && !was_closing && starting_until)
        until = std::max(until, std::chrono::steady_clock::now() + closing_wait);
      // One that answers it is closing is making progress: waited for longer.
      if (*heard == Heard::closing && closing_wait.count() > 0) {
        if (!closing_since) closing_since = now;
        until = std::max(until, *closing_since + kClosingAnswerWait);
      }
    }
    const auto after = std::chrono::steady_clock::now();
    if (heard == Heard::starting && starting_until) {
      if (after >= *starting_until) break;
    } else if (after >= until) {
      break;
    }
    std::this_thread::sleep_for(kClaimRetry);
  }
  s.first = false;
  // The last word decides: a first that serves by now (another start took the
  // claim at the end of the wait) is as any running first; one still closing
  // says what holds it now.
  const Attempt last = try_once(dir, name, data_folder);
  if (last.first) {
    s.first = true;
    return InstanceClaim::first;
  }
  if (!last.ask.empty()) {
    const Heard now = ask_first(last.ask, bring_to_front);
    if (now == Heard::answered) return InstanceClaim::other_answered;
    if (now == Heard::closing || now == Heard::closing_drive || now == Heard::starting || !heard) heard = now;
  }
  if (heard == Heard::starting) return InstanceClaim::other_starting;
  if (heard == Heard::closing_drive) return InstanceClaim::other_held_by_drive;
  if (heard == Heard::closing) return InstanceClaim::other_closing;
  // A holder whose socket this start never reached (none named, a name this
  // start cannot see, another user's) is not known to be broken.
  if (heard == Heard::gone || heard == Heard::unreachable) return InstanceClaim::other_unreachable;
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

void set_lock_lost_handler(std::function<void()> handler) {
  auto& s = state();
  bool lost = false;
  {
    std::lock_guard lk(s.mu);
    s.on_lock_lost = handler;
    lost = s.lock_lost && handler;
  }
  if (lost) handler();
}

void set_instance_answer_observer(std::function<void(std::string_view)> observer) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.on_answer = std::move(observer);
}

void set_claim_test_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lk(claim_test_hook().mu);
  claim_test_hook().fn = std::move(hook);
}

void mark_instance_serving() {
  auto& s = state();
  std::lock_guard lk(s.answer_mu);
  s.serving = true;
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
    if (s.wake_fd >= 0) {
      const uint64_t one = 1;
      ssize_t w = write(s.wake_fd, &one, sizeof one);
      (void)w;
    }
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
    // The socket's name (abstract: no file) goes with its descriptor.
    s.sock_path.clear();
    if (s.listen_fd >= 0) close(s.listen_fd);
    s.listen_fd = -1;
    if (s.wake_fd >= 0) close(s.wake_fd);
    s.wake_fd = -1;
    if (s.watch_fd >= 0) close(s.watch_fd);
    s.watch_fd = -1;
    if (s.data_dir_fd >= 0) close(s.data_dir_fd);
    s.data_dir_fd = -1;
  }
  std::lock_guard lk(s.lock_file_mu);
  if (s.instance_lock_fd >= 0) close(s.instance_lock_fd);
  s.instance_lock_fd = -1;
}

bool data_folder_exists(const fs::path& data_folder) {
  std::error_code ec;
  return fs::is_directory(data_folder, ec);
}

std::expected<void, std::string> write_instance_lock(const fs::path& data_folder) {
  auto& s = state();
  std::lock_guard lk(s.lock_file_mu);
  if (s.instance_lock_fd >= 0) return {};
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return std::unexpected(data_folder.string() + "：" + ec.message());
  fs::path lock = data_folder / "instance.lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(lock.string() + "：" + std::strerror(errno));
  // Held by another process, whether running or ending: never taken from it
  // here (the claim alone takes over from a holder that is ending).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    return std::unexpected(lock.string() + "：" + std::strerror(err));
  }
  write_lock_text(fd, instance_lock_text({}));
  s.instance_lock_fd = fd;
  return {};
}

}  // namespace qv
