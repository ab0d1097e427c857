// A scripted OpenAI-style LLM service on 127.0.0.1 for the tests: each request
// gets the current script's reply and is recorded; a held reply leaves only
// when the test lets it go (or the peer ends), so a caller that must give up
// first (its time limit, the stop) is never raced by the reply.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv-core/ai/llm_client.h"

namespace qv::testing {

inline constexpr std::string_view kTestLabel = "V1.9 测试版";

// A scripted OpenAI-style peer: each request gets the current script's reply
// and is recorded.
class Peer {
 public:
  struct Script {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
    // The reply waits for let_go() (or the peer's end) instead of a delay;
    // past a minute it leaves all the same, so a caller that never gives up
    // fails its test instead of hanging it.
    bool held = false;
  };
  struct Seen {
    std::string method, path, authorization, content_type, body;
  };

  Peer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    let_go();
    server_.stop();
    thread_.join();
  }
  void script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Waits until `n` requests have come, at most `limit`; answers whether they did.
  bool wait_seen(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
  }
  // Sends every held reply, and any later one of a held script at once.
  void let_go() {
    {
      std::lock_guard lk(mu_);
      let_go_ = true;
    }
    cv_.notify_all();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  LlmCallContext ctx() const {
    LlmCallContext c;
    c.build_label = std::string(kTestLabel);
    c.base_override = base();
    return c;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Script s;
    {
      std::lock_guard lk(mu_);
      seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"), req.body});
      s = script_;
    }
    cv_.notify_all();
    if (s.held) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(60), [&] { return let_go_; });
    } else if (s.delay.count()) {
      std::this_thread::sleep_for(s.delay);
    }
    res.status = s.status;
    res.set_content(s.body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_go_ = false;
  Script script_;
  std::vector<Seen> seen_;
};

}  // namespace qv::testing
