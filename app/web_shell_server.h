// The web shell's HTTP server: cpp-httplib's request handling behind our own
// reception. One reception thread accepts connections and reads each request's
// head and body into memory; a worker thread takes a request only once it is
// whole, so a client that sends slowly, or opens a connection and sends
// nothing, holds no worker: its request must arrive within a fixed time, and
// only so many connections, holding so many bytes together, may wait at once
// (the oldest waiting one is closed to make room). Bodies are capped; a larger
// one is answered 413 unread.
//
// Whole requests go to lanes, each with worker threads of its own: a request
// waits only for the workers of its lane, so requests that hold a worker for
// long (an event stream, a command waiting on a far server) never keep the
// quick ones waiting. A lane may grow: a request that finds no idle worker
// gets a new one, up to the lane's most, and a worker beyond the lane's first
// ones ends once it has been idle for a while. Each answer leaves in one write on a socket that sends
// at once: a head and a body written apart would wait for the client's
// delayed acknowledgement on every request of a kept-alive connection.
//
// serve() blocks until halt(), which any thread may call, before or during
// serve(). Handlers run on the worker threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/pool_threads.h"

namespace qv::app {

// A lane: worker threads of its own for the requests the lane chooser sends it.
struct ReceptionLane {
  const char* thread_name = "qv-web-worker";  // at most 15 bytes
  // A request holds one for its whole answer: an event stream for as long as
  // its page keeps it, a command for its whole run.
  size_t workers = 8;
  // Workers the lane may grow to while requests wait for one (fewer than
  // `workers`: a lane of fixed size).
  size_t most_workers = 0;
};

// Picks the lane of a whole request from its head (request line and header
// fields) and its body. Runs on the reception thread, so it must be quick; a
// number past the last lane means the first.
using LaneChooser = std::function<size_t(std::string_view head, std::string_view body)>;

struct ReceptionLimits {
  // Every request goes to the first lane unless a lane chooser says otherwise.
  std::vector<ReceptionLane> lanes{ReceptionLane{}};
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

  // Sets where whole requests go; before serve().
  void set_lane_chooser(LaneChooser chooser);
  // Receives and answers on the bound socket (bind_to_port or
  // bind_to_any_port first) until halt().
  void serve();
  // Ends serve(): the listening socket and every waiting connection are closed;
  // requests in hand are finished (event streams end at once).
  void halt();
  // The connection whose request the calling worker thread is answering, -1
  // on any other thread: a handler that holds its answer open (an event
  // stream) sleeps on it to see the client leave.
  static int serving_fd();

 private:
  struct Conn {
    int fd = -1;
    std::string buf;
    size_t need = 0;         // head plus body bytes, once the head is known
    bool started = false;    // a byte of this request has arrived
    bool last = false;       // answer with Connection: close
    size_t drain_left = 0;   // bytes of a refused body still to be read and dropped
    size_t head_size = 0;    // where the body begins, once the head is known
    std::chrono::steady_clock::time_point deadline;
  };

  // Whole requests waiting for a worker of one lane, and the lane's workers.
  struct LaneQueue {
    std::condition_variable cv;
    std::deque<Conn> ready;
    const char* thread_name = "";
    PoolCount count;
  };

  void reception();
  void worker(LaneQueue& lane);
  // Starts a worker of the lane; with mu_ held.
  void start_worker(LaneQueue& lane);
  // Reads what the connection has; false when it is to be closed (already
  // answered where an answer is due).
  bool take_bytes(Conn& c);
  void hand_over(Conn c);
  void wake();

  ReceptionLimits limits_;
  LaneChooser choose_lane_;
  std::atomic<bool> halted_{false};
  int wake_fd_ = -1;  // made before serve() so halt() may come first

  std::mutex mu_;  // guards every lane's queue, workers_ and returned_
  std::vector<std::unique_ptr<LaneQueue>> lanes_;  // as many as limits_.lanes, at least one
  std::vector<PoolThread> workers_;
  std::vector<int> returned_;   // kept-alive connections back to reception
};

}  // namespace qv::app
