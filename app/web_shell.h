// The loopback web shell: the same program without a window, serving the
// embedded page on 127.0.0.1 only, for browser tests and machines without a
// display. Commands arrive as `POST /qv_call` with the header `X-QV-Token`;
// events leave as server-sent events on `GET /events?token=…`. A request with a
// wrong or missing token, or from another origin, is refused with 403 and
// changes nothing; any other path is answered from the embedded table, with
// the entry document for a path the table does not hold (the page routes it).
//
// `run` blocks the calling thread until `stop` (any thread). The event sink may
// be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_bridge.h"
#include "app/command_target.h"

namespace qv::app {

class WebShellServer;

// Events waiting for one slow page before it is dropped (each snapshot is
// whole, so a page that falls this far behind reloads its state anyway).
inline constexpr size_t kEventQueueLimit = 512;
// A comment line keeps idle event streams open through proxies and timers.
inline constexpr int kEventKeepAliveSeconds = 15;
// Server threads, in three lanes that never wait for each other: the quick
// commands and the page's files; the commands that wait on a far server; the
// event streams. A command holds a thread of its lane for its whole run, so
// the first two lanes have as many threads as the command pools they wait on
// (command_bridge.h), and the network lane grows as its pool does, so that no
// command waits for a thread behind others waiting on their servers.
// Connections still sending their request hold none (see web_shell_server.h).
inline constexpr size_t kServerThreads = kCommandThreads;
inline constexpr size_t kNetworkServerThreads = kNetworkCommandThreads;
inline constexpr size_t kNetworkServerThreadLimit = kNetworkCommandThreadLimit;
// Event streams open at once. The page's tabs in one browser share one stream
// (one tab holds it for the others), so this is room for several browsers and
// windows. A stream past this is refused with 503 and a time to try again
// after, which the page waits out: the streams already open stay, so pages of
// more browsers than this settle instead of closing each other in turn. A
// stream whose page has gone is found at its next wait turn, and a new stream
// that finds no room waits this long for such a place first (a page that
// reloads opens its new stream before the old one is found gone). The stream
// lane has one thread more, on which a refused stream is answered.
inline constexpr size_t kEventStreamLimit = 8;
inline constexpr size_t kEventStreamThreads = kEventStreamLimit + 1;
inline constexpr int kEventStreamRoomWaitMs = 750;
inline constexpr int kEventStreamRetrySeconds = 30;
// The largest request body accepted; a larger one is answered 413 unread. The
// largest argument a command takes is text a person wrote (a note), far below.
inline constexpr size_t kCommandBodyLimit = 4u * 1024 * 1024;
// Request bytes the connections still sending their request may hold together:
// past this the oldest of them is closed. Room for several of the largest
// bodies at once, far more than the page and a local tool send together.
inline constexpr size_t kWaitingBytesLimit = 4 * kCommandBodyLimit;
// Connections that may wait for their request at once, and how long a request
// may take to arrive from its first byte: a client that sends slowly, or not
// at all, is closed without ever holding a server thread. Idle keep-alive
// connections of the page and of a local tool count too, and a client sending
// a burst of commands keeps dozens of them: the bound sits well above that, so
// closing the oldest never cuts a connection a client is about to reuse.
inline constexpr size_t kWaitingConnectionLimit = 256;
inline constexpr int kRequestArrivalSeconds = 10;
// An open connection that sends no request is closed after this.
inline constexpr int kIdleConnectionSeconds = 5;
// Shell operations kept for GET /test/shell_ops; older ones are dropped.
inline constexpr size_t kShellOpRecordLimit = 1000;

// True when the test routes are open: only in the test build, and only with
// QV_WEB_SHELL_TEST=1 in the environment.
bool web_shell_test_routes_enabled();

// True when a and b are equal, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

class WebShell {
 public:
  // Binds 127.0.0.1 on the port (0: the system picks one) with a fresh token.
  static std::expected<std::unique_ptr<WebShell>, std::string> bind(int port);
  ~WebShell();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string page_url() const;

  // Commands are refused (503) until a bridge is attached.
  void attach(std::shared_ptr<CommandBridge> bridge);
  // The sink that pushes events to every connected page.
  EventSink event_sink();
  // Called (on a server thread) each time a page opens its event stream, after
  // the stream is registered: a page that connects after the last push still
  // needs a fresh state. Set before run().
  void on_subscribe(std::function<void()> handler);
  // Called (on a server thread) with true when the first event stream opens,
  // before on_subscribe's handler, and with false when the last one ends: what
  // only a page shows need be made only while one listens. The calls come in
  // that order, one at a time. Set before run().
  void on_listening(std::function<void(bool listening)> handler);
  // Serves until stop().
  void run();
  // Ends the event streams and the server; a stop before run() makes run()
  // return at once.
  void stop();

 private:
  // One event stream. Its answering thread sleeps on `bell` (rung for a new
  // frame and for the end) and on its connection, so it wakes for a frame, the
  // stop, the page leaving or the keep-alive, and for nothing else.
  struct Client {
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void ring() const;
    std::mutex mu;
    std::deque<std::string> queue;
    bool closed = false;
    int bell = -1;  // an eventfd; -1 when none could be made (then it looks every 250 ms)
  };

  WebShell() = default;
  void routes();
  // POST /shell_op, and the test routes that stand in for the desktop's dialogs and drags.
  void shell_routes();
  void push_event(std::string_view name, const std::string& payload);
  // Tells on_listening's handler when streams came where there were none, or all went.
  void tell_listening();
  bool origin_allowed(const std::string& origin) const;

  std::unique_ptr<WebShellServer> server_;
  int port_ = 0;
  std::string token_;
  std::mutex mu_;
  std::shared_ptr<CommandBridge> bridge_;
  std::function<void()> on_subscribe_;
  // Held across a call of on_listening's handler, so two never overlap or
  // cross; taken before mu_.
  std::mutex listening_mu_;
  std::function<void(bool)> on_listening_;
  bool listened_ = false;  // what the handler was told last
  std::vector<std::shared_ptr<Client>> clients_;
  std::condition_variable clients_cv_;  // a stream ended, or the stop
  bool stopping_ = false;

  // The shell operations the page sent, and the queued answers of "dialog.open"
  // (test routes only). Guarded by ops_mu_.
  std::mutex ops_mu_;
  std::deque<Json> shell_ops_;
  std::deque<Json> dialog_answers_;
  bool test_routes_ = false;
};

}  // namespace qv::app
