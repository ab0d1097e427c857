#include "app/web_shell_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "qv-base/utf8.h"

namespace qv::app {
namespace {

using Clock = std::chrono::steady_clock;

// Writes to a client that reads slowly give up after this.
constexpr int kWriteTimeoutMs = 5000;
// A worker a lane started beyond its first ones ends after this long without
// a request: a burst of waiting commands leaves no crowd of idle threads.
constexpr auto kSpareWorkerIdle = std::chrono::seconds(30);

thread_local int t_serving_fd = -1;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A short answer from reception, sent without waiting: the connection is
// closed or drained right after, so a client that does not read loses nothing
// but this answer.
void answer_early(int fd, int status, std::string_view reason) {
  std::string body(reason);
  body += "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Where the head ends (just past its blank line), or npos while it has not.
size_t head_end(std::string_view buf) {
  size_t crlf = buf.find("\r\n\r\n");
  size_t lf = buf.find("\n\n");
  size_t a = crlf == std::string_view::npos ? crlf : crlf + 4;
  size_t b = lf == std::string_view::npos ? lf : lf + 2;
  return std::min(a, b);
}

struct HeadFacts {
  bool bad = false;           // a length that is not one plain number
  bool chunked = false;       // a body without a stated length
  bool expect_continue = false;
  size_t length = 0;
  int hosts = 0;              // Host fields seen
  std::string_view host;      // the last one's value
};

// Whether a request's Host names this shell: 127.0.0.1 or localhost, with no
// port or the port the connection came in on. A page a DNS-rebinding attack
// serves from its own name reaches the same socket, but under that name, so it
// is refused before any route (a page file included) is served.
bool host_names_the_shell(std::string_view host, int local_port) {
  std::string_view name = host;
  std::string_view port;
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) != local_port) {
      return false;
    }
  }
  return name == "127.0.0.1" || ascii_lower(name) == "localhost";
}

int local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

HeadFacts read_head(std::string_view head) {
  HeadFacts f;
  bool have_length = false;
  size_t pos = head.find('\n');  // past the request line
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t next = head.find('\n', pos + 1);
    std::string_view line = head.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = trim_white_space(line.substr(colon + 1));
    if (name == "content-length") {
      if (have_length || value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        f.bad = true;
      } else {
        f.length = std::stoull(std::string(value));
        have_length = true;
      }
    } else if (name == "transfer-encoding") {
      f.chunked = true;
    } else if (name == "expect" && ascii_lower(value) == "100-continue") {
      f.expect_continue = true;
    } else if (name == "host") {
      ++f.hosts;
      f.host = value;
    }
  }
  return f;
}

// One whole request already in memory, then the socket for the answer.
class HeldStream : public httplib::Stream {
 public:
  HeldStream(int fd, std::string request) : fd_(fd), in_(std::move(request)) {}

  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, kWriteTimeoutMs) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    // A peer that has closed reads as end of stream; one that merely sends
    // nothing reads as "would block".
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  // The first write of an answer is its head (status line and header
  // fields): it is held and leaves together with the body's first bytes, or
  // at flush() when there is no body.
  ssize_t write(const char* ptr, size_t size) override {
    if (!head_sent_ && held_.empty()) {
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    head_sent_ = true;
    if (held_.empty()) return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
    held_.append(ptr, size);
    bool sent = send_all(held_.data(), held_.size());
    held_.clear();
    held_.shrink_to_fit();
    return sent ? static_cast<ssize_t>(size) : -1;
  }
  // Sends a held head; false when the client is gone.
  bool flush() {
    head_sent_ = true;
    if (held_.empty()) return true;
    bool sent = send_all(held_.data(), held_.size());
    held_.clear();
    return sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void address(bool local, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  bool send_all(const char* ptr, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, kWriteTimeoutMs) > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
      }
      return false;
    }
    return true;
  }

  int fd_;
  std::string in_;
  size_t pos_ = 0;
  std::string held_;        // the head, until the body's first bytes join it
  bool head_sent_ = false;  // the answer's head has left (or is leaving with this write)
};

}  // namespace

WebShellServer::WebShellServer(ReceptionLimits limits)
    : limits_(std::move(limits)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (limits_.lanes.empty()) limits_.lanes.emplace_back();
  for (const ReceptionLane& l : limits_.lanes) {
    auto lane = std::make_unique<LaneQueue>();
    lane->thread_name = l.thread_name;
    lane->count.first = l.workers;
    lane->count.most = std::max(l.workers, l.most_workers);
    lanes_.push_back(std::move(lane));
  }
}

WebShellServer::~WebShellServer() {
  halt();
  close_fd(svr_sock_.exchange(INVALID_SOCKET));
  close_fd(wake_fd_);
}

void WebShellServer::wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

int WebShellServer::serving_fd() { return t_serving_fd; }

void WebShellServer::set_lane_chooser(LaneChooser chooser) { choose_lane_ = std::move(chooser); }

void WebShellServer::halt() {
  halted_ = true;
  wake();
  {
    // Taken so that no worker is between its look at the flag and its wait.
    std::lock_guard lk(mu_);
  }
  for (auto& lane : lanes_) lane->cv.notify_all();
}

void WebShellServer::start_worker(LaneQueue& lane) {
  start_pool_thread(workers_, lane.count, lane.thread_name, [this, &lane] { worker(lane); });
}

void WebShellServer::serve() {
  {
    std::lock_guard lk(mu_);
    for (auto& lane : lanes_)
      for (size_t n = 0; n < lane->count.first; ++n) start_worker(*lane);
  }
  reception();
  halt();
  // The listening socket stays open (unread) until the workers are joined: the
  // request handling writes no body once it reads as gone, and the answers
  // still in hand (a command's own, or the one that says the program is
  // closing) must leave whole. Event streams end by their own wait turn. Only
  // reception starts workers, so none starts after this.
  std::vector<PoolThread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  close_fd(svr_sock_.exchange(INVALID_SOCKET));
  std::lock_guard lk(mu_);
  for (auto& lane : lanes_) {
    for (auto& c : lane->ready) close_fd(c.fd);
    lane->ready.clear();
  }
  for (int fd : returned_) close_fd(fd);
  returned_.clear();
}

void WebShellServer::hand_over(Conn c) {
  size_t lane = 0;
  if (choose_lane_) {
    std::string_view whole(c.buf);
    lane = choose_lane_(whole.substr(0, c.head_size), whole.substr(c.head_size));
    if (lane >= lanes_.size()) lane = 0;
  }
  LaneQueue& queue = *lanes_[lane];
  {
    std::lock_guard lk(mu_);
    queue.ready.push_back(std::move(c));
    // Every waiting request beyond the idle workers gets a worker of its own,
    // up to the lane's most.
    if (!halted_ && queue.count.wants_another(queue.ready.size())) start_worker(queue);
  }
  queue.cv.notify_one();
}

void WebShellServer::worker(LaneQueue& lane) {
  for (;;) {
    Conn c;
    {
      std::unique_lock lk(mu_);
      if (!wait_for_pool_work(
              lk, lane.cv, lane.count, [&] { return halted_.load(); }, [&] { return !lane.ready.empty(); },
              kSpareWorkerIdle))
        return;
      c = std::move(lane.ready.front());
      lane.ready.pop_front();
    }
    HeldStream stream(c.fd, std::move(c.buf));
    bool closed = true;
    try {
      closed = false;
      // Reception already told a client that expects it to continue; the
      // header goes so that the request handling does not tell it again.
      auto forget_expect = [](httplib::Request& req) { req.headers.erase("Expect"); };
      // An answer that failed part way leaves nothing, never a head without
      // its body.
      t_serving_fd = c.fd;
      if (!process_request(stream, c.last, closed, forget_expect) || !stream.flush()) closed = true;
    } catch (...) {
      closed = true;  // a handler's failure costs its connection, never the worker
    }
    t_serving_fd = -1;
    if (closed || c.last || halted_) {
      close_fd(c.fd);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      returned_.push_back(c.fd);
    }
    wake();
  }
}

bool WebShellServer::take_bytes(Conn& c) {
  char tmp[16384];
  for (;;) {
    size_t want = sizeof tmp;
    if (c.drain_left > 0) want = std::min(want, c.drain_left);
    else if (c.need > 0) want = std::min(want, c.need - c.buf.size());
    if (want == 0) return true;
    ssize_t n = ::recv(c.fd, tmp, want, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (!c.started) {
      c.started = true;
      c.deadline = Clock::now() + limits_.request_time;
    }
    if (c.drain_left > 0) {
      c.drain_left -= static_cast<size_t>(n);
      if (c.drain_left == 0) return false;  // the refused body is read: close cleanly
      continue;
    }
    c.buf.append(tmp, static_cast<size_t>(n));
    if (c.need > 0) continue;
    size_t end = head_end(c.buf);
    if (end == std::string::npos || end > limits_.head_bytes) {
      if (c.buf.size() <= limits_.head_bytes) continue;
      answer_early(c.fd, 431, "Request Header Fields Too Large");
      return false;
    }
    HeadFacts f = read_head(std::string_view(c.buf).substr(0, end));
    if (f.bad) {
      answer_early(c.fd, 400, "Bad Request");
      return false;
    }
    if (f.hosts != 1 || !host_names_the_shell(f.host, local_port_of(c.fd))) {
      answer_early(c.fd, 421, "Misdirected Request");
      return false;
    }
    if (f.chunked) {
      // Every body the page sends states its length; one that does not could
      // not be held to the cap before it is read.
      answer_early(c.fd, 411, "Length Required");
      return false;
    }
    if (f.length > limits_.body_bytes) {
      // Answered now and the body read and dropped, so the client sees the
      // answer instead of a reset; the request's time limit still holds.
      answer_early(c.fd, 413, "Payload Too Large");
      size_t have = c.buf.size() - end;
      if (have >= f.length) return false;
      c.drain_left = f.length - have;
      c.buf.clear();
      c.buf.shrink_to_fit();
      continue;
    }
    c.head_size = end;
    c.need = end + f.length;
    if (c.buf.size() > c.need) {
      // Requests sent ahead of their answers are not kept: this one is answered
      // and the connection closed, and the client sends the rest again.
      c.buf.resize(c.need);
      c.last = true;
    }
    if (f.expect_continue && c.buf.size() < c.need) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
}

void WebShellServer::reception() {
  pthread_setname_np(pthread_self(), "qv-web-receive");
  int listener = svr_sock_.load();
  if (listener == INVALID_SOCKET) return;
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  // The request library listens with a queue of five. A burst of connections
  // (a page opening several at once, a tool sending many commands) overflows
  // it, and a connection whose acknowledgement finds the queue full after a
  // cookie answered its opening is forgotten: the client believes it is
  // connected and waits for an answer that never comes. Reception takes the
  // queue as fast as it fills, so a long one costs nothing.
  (void)::listen(listener, SOMAXCONN);

  std::vector<Conn> waiting;  // oldest first
  size_t held = 0;            // request bytes the waiting connections hold together
  std::vector<pollfd> fds;
  auto add = [&](int fd) {
    Conn c;
    c.fd = fd;
    c.deadline = Clock::now() + limits_.idle_time;
    waiting.push_back(std::move(c));
  };
  auto drop = [&](Conn& c) {
    close_fd(c.fd);
    c.fd = -1;
    held -= c.buf.size();
  };

  while (!halted_) {
    auto now = Clock::now();
    // Reception sleeps on its descriptors alone: a new connection, bytes of a
    // waiting one, or the wake descriptor (a kept-alive connection handed
    // back, the halt). Only a waiting connection's deadline bounds the sleep.
    // Without a wake descriptor (none could be made) it looks every 250 ms.
    int timeout = wake_fd_ < 0 ? 250 : -1;
    for (const auto& c : waiting) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left + 1, 0, std::numeric_limits<int>::max()));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    fds.assign({pollfd{listener, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}});
    for (const auto& c : waiting) fds.push_back(pollfd{c.fd, POLLIN, 0});
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (halted_) break;
    if (r < 0 && errno != EINTR) break;
    now = Clock::now();

    // Closed or handed-over connections are marked with fd -1 and left out below.
    for (size_t i = 0; i < waiting.size(); ++i) {
      Conn& c = waiting[i];
      if (c.fd < 0) continue;
      if (r > 0 && fds[i + 2].revents != 0) {
        held -= c.buf.size();
        bool open = take_bytes(c);
        held += c.buf.size();
        if (!open) {
          drop(c);
          continue;
        }
        if (c.drain_left == 0 && c.need > 0 && c.buf.size() >= c.need) {
          held -= c.buf.size();
          hand_over(std::move(c));
          c.fd = -1;
          c.buf.clear();
          continue;
        }
      }
      if (now >= c.deadline) {
        if (c.started && c.drain_left == 0) answer_early(c.fd, 408, "Request Timeout");
        drop(c);
        continue;
      }
      // Too many bytes held: the ones that have waited longest make room, this
      // one last. Those after it held no more than the cap before this turn.
      for (size_t j = 0; held > limits_.held_bytes && j <= i; ++j)
        if (waiting[j].fd >= 0) drop(waiting[j]);
    }
    std::erase_if(waiting, [](const Conn& c) { return c.fd < 0; });

    if (r > 0 && (fds[1].revents & POLLIN)) {
      uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    // Kept-alive connections come back with a write to the wake descriptor.
    {
      std::vector<int> back;
      {
        std::lock_guard lk(mu_);
        back.swap(returned_);
      }
      for (int fd : back) add(fd);
    }
    if (r > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // Answers go out whole in one write each (see HeldStream); nothing
        // is gained by holding a short one back for the client's acknowledgement.
        int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        add(fd);
      }
    }
    // Too many waiting: the one that has waited longest makes room.
    while (waiting.size() > limits_.waiting) {
      drop(waiting.front());
      waiting.erase(waiting.begin());
    }
  }
  for (auto& c : waiting) close_fd(c.fd);
}

}  // namespace qv::app
