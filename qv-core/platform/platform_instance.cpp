// Single instance per data folder: flock on "<name>.lock" in the runtime folder
// decides who is first; the first listens on "<name>.sock" for raise requests
// and answers each with "ok". The lock is released by the kernel when the
// process ends, so a crashed first instance never blocks the next start; an
// orderly end lets it go explicitly before, since a process whose thread waits
// on a hung drive keeps its files open however it ends.
#include "qv-core/platform/platform_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "qv-base/hash.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// The longest raise request read from a peer; anything longer is ignored.
constexpr size_t kRequestLimit = 64;
// How long the listener sleeps in poll between looks at its stop flag.
constexpr int kListenerPollMs = 200;
// How often a later start tries the claim again while the first one closes.
constexpr std::chrono::milliseconds kClaimRetry{100};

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
    if (!s.on_raise) {
      s.raise_pending = true;
      return;
    }
    handler = s.on_raise;
  }
  handler();
}

void serve_peer(int fd) {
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
  const bool raise = got.rfind("raise", 0) == 0;
  if (raise || got.rfind("ping", 0) == 0) {
    // The answer tells the later start that this instance is alive and not closing.
    static constexpr char kOk[] = "ok\n";
    ssize_t w = send(fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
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

// Sends "raise" or "ping" to the first instance; whether it answered "ok"
// within kInstanceAnswerWait. A closing instance's socket may still take the
// connection (its file stays open until the process is gone) but answers nothing.
bool ask_first(const fs::path& sock_path, bool raise) {
  sockaddr_un addr;
  if (!fill_sockaddr(sock_path, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string_view msg = raise ? "raise\n" : "ping\n";
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
      const auto until = std::chrono::steady_clock::now() + kInstanceAnswerWait;
      std::string got;
      char buf[16];
      while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      answered = got.rfind("ok", 0) == 0;
    }
  }
  close(fd);
  return answered;
}

int start_listening(const fs::path& sock_path) {
  sockaddr_un addr;
  if (!fill_sockaddr(sock_path, addr)) return -1;
  // A socket file left by an ended first instance is stale: we hold the lock.
  unlink(sock_path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  std::string name = instance_name(data_folder);
  fs::path lock_path = dir / (name + ".lock");
  fs::path sock_path = dir / (name + ".sock");
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return InstanceClaim::first;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      close(fd);
      return InstanceClaim::first;
    }
    if (ask_first(sock_path, bring_to_front)) {
      close(fd);
      s.first = false;
      return InstanceClaim::other_answered;
    }
    // No answer: the first instance is closing. Its claim goes at the end of
    // its shutdown; this start waits for it rather than ending at once.
    const auto until = std::chrono::steady_clock::now() + closing_wait;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kClaimRetry);
      got = flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!got) {
      close(fd);
      s.first = false;
      return InstanceClaim::other_not_answering;
    }
  }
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

bool acquire_single_instance(const fs::path& data_folder, bool bring_to_front) {
  return claim_single_instance(data_folder, bring_to_front, std::chrono::milliseconds(0)) == InstanceClaim::first;
}

void set_raise_handler(std::function<void()> handler) {
  auto& s = state();
  bool pending = false;
  {
    std::lock_guard lk(s.mu);
    s.on_raise = handler;
    pending = s.raise_pending && handler;
    if (pending) s.raise_pending = false;
  }
  if (pending) handler();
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
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(lock.string() + "：" + std::strerror(errno));
  // Advisory on Linux, but it lets an installer test whether the program runs.
  flock(fd, LOCK_EX | LOCK_NB);
  std::string text = "pid=" + std::to_string(getpid()) + "\n";
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  s.instance_lock_fd = fd;
  return {};
}

}  // namespace qv
