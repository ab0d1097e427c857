// The web shell's HTTP server: cpp-httplib's request handling behind our own
// reception. One reception thread accepts connections and reads each request's
// head and body into memory; a worker thread takes a request only once it is
// whole, so a client that sends slowly, or opens a connection and sends
// nothing, holds no worker: its request must arrive within a fixed time, and
// only so many connections, holding so many bytes together, may wait at once
// (the oldest waiting one is closed to make room). Bodies are capped; a larger
// one is answered 413 unread. Each answer leaves in one write on a socket
// that sends at once: a head and a body written apart would wait for the
// client's delayed acknowledgement on every request of a kept-alive connection.
//
// serve() blocks until halt(), which any thread may call, before or during
// serve(). Handlers run on the worker threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qv::app {

struct ReceptionLimits {
  // Worker threads. An open event stream holds one for as long as its page
  // keeps it, and a command holds one for its whole run.
  size_t workers = 8;
  // Connections waiting for a request at once; past this the oldest is closed.
  size_t waiting = 32;
  // From a request's first byte to its last byte of body.
  std::chrono::milliseconds request_time{10'000};
  // A connection that sends nothing, or nothing more after a request, is closed
  // after this.
  std::chrono::milliseconds idle_time{5'000};
  // The largest request head (request line and header fields).
  size_t head_bytes = 16 * 1024;
  // The largest request body.
  size_t body_bytes = 4u * 1024 * 1024;
  // Request bytes all waiting connections may hold together; past this the
  // oldest are closed, so many connections cannot each hold a body's worth.
  size_t held_bytes = 16u * 1024 * 1024;
};

class WebShellServer : public httplib::Server {
 public:
  explicit WebShellServer(ReceptionLimits limits);
  ~WebShellServer() override;

  // Receives and answers on the bound socket (bind_to_port or
  // bind_to_any_port first) until halt().
  void serve();
  // Ends serve(): the listening socket and every waiting connection are closed;
  // requests in hand are finished (event streams end within one wait turn).
  void halt();

 private:
  struct Conn {
    int fd = -1;
    std::string buf;
    size_t need = 0;         // head plus body bytes, once the head is known
    bool started = false;    // a byte of this request has arrived
    bool last = false;       // answer with Connection: close
    size_t drain_left = 0;   // bytes of a refused body still to be read and dropped
    std::chrono::steady_clock::time_point deadline;
  };

  void reception();
  void worker();
  // Reads what the connection has; false when it is to be closed (already
  // answered where an answer is due).
  bool take_bytes(Conn& c);
  void hand_over(Conn c);
  void wake();

  ReceptionLimits limits_;
  std::atomic<bool> halted_{false};
  int wake_fd_ = -1;  // made before serve() so halt() may come first

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> ready_;      // whole requests for the workers
  std::vector<int> returned_;   // kept-alive connections back to reception
};

}  // namespace qv::app
