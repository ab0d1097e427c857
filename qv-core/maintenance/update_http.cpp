/*
 * Runs HTTPS GET requests through libcurl, either gathering the body into a capped string or
 * handing each piece to a caller's sink. Each request makes its own handle, applies the shared
 * settings, attaches a write callback and runs under perform_until_stopped, which also tells
 * whether the stop flag ended it. A callback ends a transfer by returning fewer bytes than it was
 * given, and curl reports that as an error. So the callbacks leave a mark (`over` or `stopped`),
 * and the request functions look at the stop flag and that mark before they treat curl's code as a
 * failure.
 */
#include "qv-core/maintenance/update_http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "qv-base/utf8.h"
#include "qv-core/core/http_transfer.h"
#include "qv-core/maintenance/update_rules.h"

namespace qv {
namespace {

constexpr long kConnectTimeoutS = 5;
constexpr long kReadStallS = 20;
constexpr long kMaxRedirects = 5;

struct Sink {
  std::string body;
  size_t cap = 0;
  // Set only when bytes had to be dropped. A body of exactly cap + 1 bytes leaves it false, so
  // callers tell "too big" by the body's size.
  bool over = false;
};

// Keeps the body at cap + 1 bytes or fewer, so the subtraction for `room` cannot wrap. With cap 10
// and 8 bytes held, room is 3: a piece of 5 is cut to 3, the body ends at 11 bytes and the
// transfer stops. A piece of exactly 3 is taken whole, and only a further piece would set `over`.
size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->cap + 1 - s->body.size();
  if (len > room) {
    s->body.append(p, room);
    s->over = true;
    return 0;  // stop the transfer: more would only be thrown away
  }
  s->body.append(p, len);
  return len;
}

// Requests may start on several threads at once, and curl's global set-up is not thread-safe in
// every libcurl build; call_once makes later callers wait until the first has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Sanitises first, so each utf8_next step covers one whole character and the cut never falls
// inside one: "错误x" with n = 2 stops at byte 6. A shorter text comes back whole, though sanitised.
std::string cut_chars(std::string_view text, size_t n) {
  std::string clean = utf8_sanitize(text);
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < clean.size(); ++i) (void)utf8_next(clean, pos);
  return clean.substr(0, pos);
}

namespace {

// The updater's settings on a fresh handle.
void configure(CURL* c, const std::string& url, const std::string& agent, char* err) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // Keeps curl from using signals for its timeouts, which would not work reliably in a program
  // with many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  // A read that brings nothing for 20 s ends the request; a slow but moving
  // download may take as long as it needs.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kReadStallS);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The option above covers the first address only; this one holds redirects to https as well.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Turns a 404 into a failed transfer, so an error page never reaches the write callbacks as if
  // it were the body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // The same trust store as every other TLS client of the program.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
}

// Borrowed pointers to the caller's sink and the outcome being filled; both outlive the transfer,
// which runs inside update_http_stream.
struct StreamState {
  const std::function<bool(std::string_view)>* sink = nullptr;
  StreamOutcome* out = nullptr;
};

size_t on_stream(char* p, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  size_t len = size * n;
  if (!(*st->sink)(std::string_view(p, len))) {
    // Curl will report a write error for the 0 returned next; this mark lets update_http_stream
    // tell a wanted stop from a real failure.
    st->out->stopped = true;
    return 0;
  }
  return len;
}

// The request's stop condition: the program closing, when a flag is given.
std::function<bool()> closing(const std::atomic<bool>* stop) {
  if (!stop) return {};
  return [stop] { return stop->load(); };
}

}  // namespace

StreamOutcome update_http_stream(const std::string& url, const std::function<bool(std::string_view piece)>& sink,
                                 const std::atomic<bool>* stop) {
  global_init_once();
  StreamOutcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    out.failure = "HTTP client unavailable";
    return out;
  }
  char err[CURL_ERROR_SIZE] = {0};
  const std::string agent = "Morvanta/" + current_app_version();
  configure(h.get(), url, agent, err);
  StreamState st{&sink, &out};
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_stream);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &st);
  bool closed = false;
  CURLcode rc = perform_until_stopped(h.get(), closing(stop), &closed);
  // Read after failures too: a 404 gives both status 404 and a failure text, while a failed
  // connection leaves 0.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  // Closing takes precedence over whatever curl reports. A stop asked for by the sink sets no
  // failure text, so callers must look at `stopped` as well as `failure`.
  if (closed) {
    out.failure = kUpdateClosingText;
  } else if (rc != CURLE_OK && !out.stopped)
    out.failure = cut_chars(err[0] ? std::string(err) : std::string(curl_easy_strerror(rc)), kHttpFailureChars);
  return out;
}

std::expected<std::string, std::string> update_http_get(const std::string& url, size_t cap,
                                                        const std::atomic<bool>* stop) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected(std::string("HTTP client unavailable"));
  CURL* c = h.get();
  Sink sink;
  sink.cap = cap;
  char err[CURL_ERROR_SIZE] = {0};
  const std::string agent = "Morvanta/" + current_app_version();
  configure(c, url, agent, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  bool closed = false;
  CURLcode rc = perform_until_stopped(c, closing(stop), &closed);
  if (closed) return std::unexpected(std::string(kUpdateClosingText));
  // Must come before the test of `rc`, which holds a write error here. The cut body is returned as
  // a success with cap + 1 bytes, and the caller recognises it by that size.
  if (sink.over) return std::move(sink.body);
  if (rc != CURLE_OK) {
    std::string text = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    return std::unexpected(cut_chars(text, kHttpFailureChars));
  }
  return std::move(sink.body);
}

}  // namespace qv
