/*
 * Serves the page, its commands and its event streams over HTTP on 127.0.0.1. bind() opens the
 * port and registers the routes; commands are answered with 503 until attach() supplies a bridge.
 * push_event() puts a frame into the queue of each open stream and rings its eventfd, which wakes
 * the server thread that writes the stream. mu_ guards the bridge, the list of clients and the
 * stopping flag, each client has its own mutex for its queue, and the two are not held together.
 * stop() ends the streams before it halts the server.
 */
#include "app/web_shell.h"

#include <httplib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/app_config.h"
#include "app/folder_browse.h"
#include "app/page_files.h"
#include "app/web_shell_server.h"
#include "qv-base/json_read.h"
#include "qv-core/core/catalogue.h"

namespace qv::app {
namespace {

// Bytes of randomness in the token: 192 bits.
constexpr size_t kTokenBytes = 24;

// Sets the body as bytes already in their final form. The server library would
// compress a body given as content for a browser that accepts Brotli, at its
// slowest setting, on every request; a sized provider it sends as it stands.
void set_body(httplib::Response& res, std::string bytes, std::string_view mime) {
  // The library asks for the body after the handler has returned, so the provider has to own the
  // bytes; copies of the provider share one string.
  auto held = std::make_shared<std::string>(std::move(bytes));
  res.set_content_provider(held->size(), std::string(mime),
                           [held](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(held->data() + offset, length);
                           });
}

void set_envelope(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  set_body(res, json_write(body), "application/json; charset=utf-8");
}

Json error_envelope(std::string text) { return Json::object({{"ok", false}, {"error", Json(std::move(text))}}); }

// "event: NAME" and one "data:" line per line of the payload, then a blank line.
std::string sse_frame(std::string_view name, const std::string& payload) {
  std::string out = "event: ";
  out += name;
  out += "\n";
  size_t pos = 0;
  // The payload is split because a blank line inside it would end the event early. "a\nb" gives
  // the lines "data: a" and "data: b"; an empty payload still gives one empty data line.
  for (;;) {
    size_t nl = payload.find('\n', pos);
    out += "data: ";
    out += payload.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    out += "\n";
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  out += "\n";
  return out;
}

// The server lanes of WebShell::bind.
enum Lane : size_t { kQuickLane = 0, kNetworkLane = 1, kEventLane = 2 };

// The lane of a whole request: an event stream, a command that waits on a far
// server, or anything else.
size_t request_lane(std::string_view head, std::string_view body) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const size_t sp = line.find(' ');
  // A request line that can't be taken apart goes to the quick lane, as does a command without a
  // usable name below; the route handlers give the error answer.
  if (sp == std::string_view::npos) return kQuickLane;
  const std::string_view method = line.substr(0, sp);
  std::string_view target = line.substr(sp + 1);
  // The query is cut off too, so that "GET /events?token=x HTTP/1.1" yields the target "/events".
  target = target.substr(0, target.find_first_of(" ?"));
  // A stream keeps its thread for as long as the page is open, so it must not take one from the
  // lanes that answer commands.
  if (method == "GET" && target == "/events") return kEventLane;
  if (method != "POST" || target != "/qv_call") return kQuickLane;
  auto v = json_value_from_str(body);
  const Json* cmd = v ? v->find("cmd") : nullptr;
  return cmd && cmd->is_string() && command_waits_on_network(*cmd->as_string()) ? kNetworkLane : kQuickLane;
}

}  // namespace

// The loop goes on after the first difference, so the time it takes does not depend on how many
// leading characters match. Only a different length ends it early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::expected<std::unique_ptr<WebShell>, std::string> WebShell::bind(int port) {
  std::unique_ptr<WebShell> shell(new WebShell());
  ReceptionLimits limits;
  // The order has to match the Lane values, since request_lane returns a position in this list.
  limits.lanes = {ReceptionLane{"qv-web-worker", kServerThreads},
                  ReceptionLane{"qv-web-net", kNetworkServerThreads, kNetworkServerThreadLimit},
                  ReceptionLane{"qv-web-events", kEventStreamThreads}};
  limits.waiting = kWaitingConnectionLimit;
  limits.request_time = std::chrono::seconds(kRequestArrivalSeconds);
  limits.idle_time = std::chrono::seconds(kIdleConnectionSeconds);
  limits.body_bytes = kCommandBodyLimit;
  limits.held_bytes = kWaitingBytesLimit;
  shell->server_ = std::make_unique<WebShellServer>(limits);
  shell->server_->set_lane_chooser(request_lane);
  shell->token_ = random_token(kTokenBytes);
  shell->server_->set_keep_alive_timeout(kIdleConnectionSeconds);
  // One call returns the port and the other only success or failure; both are brought to one form
  // here, the port or a number that is not positive.
  int bound = port == 0 ? shell->server_->bind_to_any_port("127.0.0.1")
                        : (shell->server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected("127.0.0.1:" + std::to_string(port) + " 绑定不了");
  // With port 0 the real number is known only now. page_url() and origin_allowed() are built from
  // it, so it has to be set before requests are served.
  shell->port_ = bound;
  shell->test_routes_ = web_shell_test_routes_enabled();
  shell->routes();
  return shell;
}

// The route handlers hold a plain pointer to this object, so the server is halted before the
// members go.
WebShell::~WebShell() { stop(); }

std::string WebShell::page_url() const {
  // The token stands after the '#', a part that browsers do not send to the server; the page has
  // to read it and pass it on with its calls.
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

// A command already running keeps the earlier bridge alive through its own shared pointer.
void WebShell::attach(std::shared_ptr<CommandBridge> bridge) {
  std::lock_guard lk(mu_);
  bridge_ = std::move(bridge);
}

bool WebShell::origin_allowed(const std::string& origin) const {
  if (origin.empty()) return true;  // same-origin GETs and non-browser clients send none
  std::string p = std::to_string(port_);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

void WebShell::routes() {
  auto& s = *server_;
  // These come first because handlers are tried in the order they were added, and the catch-all
  // GET at the end of routes() would otherwise answer "/test/shell_ops".
  shell_routes();

  s.Post("/qv_call", [this](const httplib::Request& req, httplib::Response& res) {
    if (!origin_allowed(req.get_header_value("Origin")) ||
        !constant_time_equal(req.get_header_value("X-QV-Token"), token_)) {
      set_envelope(res, 403, error_envelope("forbidden"));
      return;
    }
    // The pointer is copied and the lock released before the call: a command may take long, and
    // holding mu_ would stall the event streams and push_event().
    std::shared_ptr<CommandBridge> bridge;
    {
      std::lock_guard lk(mu_);
      bridge = bridge_;
    }
    if (!bridge) {
      set_envelope(res, 503, error_envelope("程序还没准备好"));
      return;
    }
    auto body = json_value_from_str(req.body);
    const Json* cmd = body ? body->find("cmd") : nullptr;
    const Json* args = body ? body->find("args") : nullptr;
    if (!cmd || !cmd->is_string() || !args) {
      set_envelope(res, 400, error_envelope("qv_call 需要 {cmd: 文本, args: JSON}"));
      return;
    }
    // Whatever the command answers goes out with status 200; the other codes above mean that no
    // command was run.
    auto answer = bridge->qv_call_wait(*cmd->as_string(), *args);
    res.status = 200;
    set_body(res, answer_envelope_text(answer), "application/json; charset=utf-8");
  });

  s.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    // The token comes as a query parameter here, since a browser's EventSource cannot set request
    // headers.
    if (!origin_allowed(req.get_header_value("Origin")) ||
        !constant_time_equal(req.get_param_value("token"), token_)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return;
    }
    auto client = std::make_shared<Client>();
    std::function<void()> subscribed;
    {
      std::unique_lock lk(mu_);
      // A full set of streams is kept as it is: a page that left frees its
      // place within a wait turn, and a page still there keeps its stream.
      clients_cv_.wait_for(lk, std::chrono::milliseconds(kEventStreamRoomWaitMs),
                           [&] { return stopping_ || clients_.size() < kEventStreamLimit; });
      // The wait ends on stopping, on a free place or on the time limit, and its result is not
      // kept, so both conditions are tested again under the same lock.
      if (stopping_) {
        res.status = 503;
        return;
      }
      if (clients_.size() >= kEventStreamLimit) {
        res.status = 503;
        res.set_header("Retry-After", std::to_string(kEventStreamRetrySeconds));
        res.set_content("too many event streams", "text/plain; charset=utf-8");
        return;
      }
      // The client is listed before the subscribe handler runs, so events pushed by that handler
      // reach this stream too. The handler is copied and called after mu_ is released, because
      // push_event() takes mu_.
      clients_.push_back(client);
      subscribed = on_subscribe_;
    }
    tell_listening();
    if (subscribed) subscribed();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    // The provider is called again for each batch, so the time of the last write has to live
    // outside a single call.
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The first frame tells the page that the stream is open.
    client->queue.push_back(": open\n\n");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client, last_write](size_t, httplib::DataSink& sink) {
          // One call waits for frames, writes one batch and returns true to be called again;
          // returning false ends the stream.
          std::deque<std::string> batch;
          const int conn = WebShellServer::serving_fd();
          auto now = std::chrono::steady_clock::now();
          for (;;) {
            {
              std::lock_guard lk(client->mu);
              if (client->closed) return false;
              // The swap takes all waiting frames at once, so push_event() can go on queueing
              // while they are written. A closed client is left before this, and its remaining
              // frames are dropped.
              batch.swap(client->queue);
            }
            {
              std::lock_guard lk(mu_);
              if (stopping_) return false;
            }
            if (!batch.empty()) break;
            // A page that has gone (a closed tab, a reload) gives its place up now,
            // not at the next keep-alive write.
            if ((conn < 0 || client->bell < 0) && sink.is_writable && !sink.is_writable()) return false;
            now = std::chrono::steady_clock::now();
            const auto due = *last_write + std::chrono::seconds(kEventKeepAliveSeconds);
            if (now >= due) {
              // A line that starts with a colon is a comment in an event stream: the page sees no
              // event, but the connection is used.
              batch.push_back(": keep-alive\n\n");
              break;
            }
            // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop
            // spin until the write is due.
            long long ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
            // Without both descriptors poll can't report every wake-up, so the loop looks again at
            // least every 250 ms.
            if (conn < 0 || client->bell < 0) ms = std::min(ms, 250LL);
            // poll skips an entry with a negative descriptor and leaves its revents at 0, so a
            // missing one needs no case of its own.
            pollfd fds[2] = {pollfd{client->bell, POLLIN, 0}, pollfd{conn, POLLRDHUP, 0}};
            const int r = ::poll(fds, 2, static_cast<int>(ms));
            // Reading sets the counter back to 0; otherwise every later poll would return at once.
            // Several rings before the read count as one wake-up, which is enough since the swap
            // takes the whole queue. A ring between the swap and the poll stays readable and is
            // not lost.
            if (r > 0 && (fds[0].revents & POLLIN)) {
              uint64_t n;
              (void)!::read(client->bell, &n, sizeof n);
            }
            if (r > 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
          }
          now = std::chrono::steady_clock::now();
          for (const auto& frame : batch) {
            if (!sink.write(frame.data(), frame.size())) return false;
            *last_write = now;
          }
          return true;
        },
        [this, client](bool) {
          {
            // push_event() may still hold a copy of the client list from before the removal; the
            // flag makes it skip this client.
            std::lock_guard lk(client->mu);
            client->closed = true;
          }
          {
            std::lock_guard lk(mu_);
            clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
          }
          // A new stream may be waiting in "/events" for the place that has just come free.
          clients_cv_.notify_all();
          tell_listening();
        });
  });

  // The stored Brotli bytes go out as they are to a browser that accepts them;
  // only a client that accepts none gets them decoded.
  s.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    // No token is asked for here: the page can send it only after it has been loaded and has read
    // its own address.
    const EmbeddedAsset* asset = resolve_page_file(req.path);
    if (!asset) {
      // A table without an entry document has nothing to answer with.
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    const bool brotli = asset->raw_size > 0 && accepts_brotli(req.get_header_value("Accept-Encoding"));
    std::optional<std::string> body;
    if (brotli) body.emplace(reinterpret_cast<const char*>(asset->data), asset->size);
    else body = decode_page_file(*asset);
    if (!body) {
      res.status = 500;
      res.set_content("page file damaged", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Security-Policy", content_security_policy(embedded_script_hashes(), "", "'self'"));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-cache");
    // The same path has two forms, compressed and plain, and a cache must not hand one to a client
    // that asked for the other.
    res.set_header("Vary", "Accept-Encoding");
    if (brotli) res.set_header("Content-Encoding", "br");
    set_body(res, std::move(*body), asset->mime);
  });
}

// Both conditions are needed: the test label in the build and the variable set to exactly "1".
bool web_shell_test_routes_enabled() {
  const char* v = std::getenv("QV_WEB_SHELL_TEST");
  return build_label().find("测试版") != std::string_view::npos && v && std::string_view(v) == "1";
}

// The page's shell operations. There is no window here: the window operations
// answer null, "dialog.open" tells the page to show its own folder chooser, and
// "dialog.list_folders" {path} lists the folders it browses (the home folder
// for an empty path). In the test build a test may queue the answer of the next
// folder dialog and read back what the page asked for.
void WebShell::shell_routes() {
  auto& s = *server_;
  auto allowed = [this](const httplib::Request& req) {
    return origin_allowed(req.get_header_value("Origin")) &&
           constant_time_equal(req.get_header_value("X-QV-Token"), token_);
  };

  s.Post("/shell_op", [this, allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req)) {
      set_envelope(res, 403, error_envelope("forbidden"));
      return;
    }
    auto body = json_value_from_str(req.body);
    const Json* op = body ? body->find("op") : nullptr;
    if (!op || !op->is_string()) {
      set_envelope(res, 400, error_envelope("shell_op 需要 {op: 文本, payload: JSON}"));
      return;
    }
    const Json* payload = body->find("payload");
    const std::string& name = *op->as_string();
    Json answer;
    bool queued = false;
    {
      // One lock covers the record and the queued answer, so calls that arrive together each take
      // a different answer. The record is kept in a normal run too, with the oldest entry dropped
      // beyond the limit.
      std::lock_guard lk(ops_mu_);
      shell_ops_.push_back(Json::object({{"op", *op}, {"payload", payload ? *payload : Json()}}));
      if (shell_ops_.size() > kShellOpRecordLimit) shell_ops_.pop_front();
      if (test_routes_ && name == "dialog.open" && !dialog_answers_.empty()) {
        answer = std::move(dialog_answers_.front());
        dialog_answers_.pop_front();
        queued = true;
      }
    }
    // The flag is needed because a queued answer may itself be null, which looks the same as no
    // answer.
    if (name == "dialog.open" && !queued) {
      answer = Json::object({{"chooser", Json("page")}});
    } else if (name == "dialog.list_folders") {
      const Json* path = payload ? payload->find("path") : nullptr;
      auto listing = list_subfolders_bounded(path && path->is_string() ? *path->as_string() : "", home_folder());
      if (!listing) {
        // A folder that can't be listed still gets status 200; ok is false and the error is a JSON
        // value instead of the plain text of error_envelope.
        set_envelope(res, 200, Json::object({{"ok", false}, {"error", listing.error().to_json()}}));
        return;
      }
      answer = folder_listing_json(*listing);
    }
    set_envelope(res, 200, Json::object({{"ok", true}, {"value", std::move(answer)}}));
  });

  // The test routes answer 404 unless open, so a normal run shows nothing of them.
  auto gate = [this, allowed](const httplib::Request& req, httplib::Response& res) {
    // Tested before the token, so a closed route gives the same answer to everyone. When the gate
    // returns false it has already filled in the response, and the caller just returns.
    if (!test_routes_) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return false;
    }
    if (!allowed(req)) {
      set_envelope(res, 403, error_envelope("forbidden"));
      return false;
    }
    return true;
  };

  s.Post("/test/dialog", [this, gate](const httplib::Request& req, httplib::Response& res) {
    if (!gate(req, res)) return;
    auto body = json_value_from_str(req.body);
    const Json* path = body ? body->find("path") : nullptr;
    if (!path || !(path->is_string() || path->is_null())) {
      set_envelope(res, 400, error_envelope("需要 {path: 文本或 null}"));
      return;
    }
    std::lock_guard lk(ops_mu_);
    // Answers are used up in the order they were queued, one for each "dialog.open".
    dialog_answers_.push_back(*path);
    set_envelope(res, 200, Json::object({{"ok", true}, {"value", Json()}}));
  });

  s.Post("/test/drop", [this, gate](const httplib::Request& req, httplib::Response& res) {
    if (!gate(req, res)) return;
    auto body = json_value_from_str(req.body);
    const Json* type = body ? body->find("type") : nullptr;
    const Json* paths = body ? body->find("paths") : nullptr;
    if (!type || !type->is_string() || (paths && !paths->is_array())) {
      set_envelope(res, 400, error_envelope("需要 {type: 文本, paths: 文本列表}"));
      return;
    }
    // The event goes to the streams open at this moment; with none open the call still answers ok.
    push_event("qv://drop", json_write(Json::object({{"type", *type}, {"paths", paths ? *paths : Json::array()}})));
    set_envelope(res, 200, Json::object({{"ok", true}, {"value", Json()}}));
  });

  s.Get("/test/shell_ops", [this, gate](const httplib::Request& req, httplib::Response& res) {
    if (!gate(req, res)) return;
    Json list = Json::array();
    {
      // Reading does not empty the record, so a second read returns the same entries again.
      std::lock_guard lk(ops_mu_);
      for (const auto& o : shell_ops_) list.push(o);
    }
    set_envelope(res, 200, Json::object({{"ok", true}, {"value", std::move(list)}}));
  });
}

void WebShell::on_subscribe(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  on_subscribe_ = std::move(handler);
}

void WebShell::on_listening(std::function<void(bool)> handler) {
  std::lock_guard lk(listening_mu_);
  on_listening_ = std::move(handler);
}

void WebShell::tell_listening() {
  // This lock is held from the count to the end of the handler, so that changes are reported in
  // their order. Streams that open or close meanwhile wait for the handler. It is taken before
  // mu_, and that order has to stay.
  std::lock_guard told(listening_mu_);
  bool listening;
  {
    std::lock_guard lk(mu_);
    listening = !clients_.empty();
  }
  // Only a change between no page and some page is reported: a second page, or one of two leaving,
  // ends here.
  if (listening == listened_) return;
  // Noted even without a handler, so one that is set later hears of the next change and not of the
  // present state.
  listened_ = listening;
  if (on_listening_) on_listening_(listening);
}

// If no eventfd can be had, bell is -1 and the stream falls back to its 250 ms turns.
// Non-blocking, so neither ring() nor the read can hang.
WebShell::Client::Client() : bell(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WebShell::Client::~Client() {
  // Closed with the last shared pointer, so a push that still holds the client can't ring a
  // descriptor number already in use elsewhere.
  if (bell >= 0) ::close(bell);
}

void WebShell::Client::ring() const {
  if (bell < 0) return;
  uint64_t one = 1;
  (void)!::write(bell, &one, sizeof one);
}

void WebShell::push_event(std::string_view name, const std::string& payload) {
  std::string frame = sse_frame(name, payload);
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lk(mu_);
    // The copy keeps the clients alive and lets the queues be filled without holding mu_.
    clients = clients_;
  }
  for (auto& c : clients) {
    {
      std::lock_guard lk(c->mu);
      if (c->closed) continue;
      if (c->queue.size() >= kEventQueueLimit) {
        c->closed = true;  // too far behind: the page reconnects and fetches afresh
      } else {
        c->queue.push_back(frame);
      }
    }
    // Rung after the queue or the flag has changed, so the woken thread finds the change. A client
    // closed for falling behind is rung too and gives its place up at once.
    c->ring();
  }
}

EventSink WebShell::event_sink() {
  // The sink holds a plain pointer to this shell and must not be called after the shell is gone.
  return [this](std::string_view name, std::string payload) { push_event(name, payload); };
}

void WebShell::run() { server_->serve(); }

void WebShell::stop() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lk(mu_);
    // A second call, such as the destructor's after an explicit stop, closes no clients again but
    // still reaches halt(). Once the flag is set no client can join, since "/events" tests it
    // under the same lock.
    if (!stopping_) clients = clients_;
    stopping_ = true;
  }
  for (auto& c : clients) {
    {
      std::lock_guard lk(c->mu);
      c->closed = true;
    }
    // A stream's thread may be asleep until its next keep-alive is due; the ring makes it see the
    // closed flag now.
    c->ring();
  }
  // Wakes the requests that wait for a free stream, which then answer 503.
  clients_cv_.notify_all();
  if (server_) server_->halt();
}

}  // namespace qv::app
