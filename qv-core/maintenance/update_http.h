// The updater's HTTPS client: GET only, the updater's user agent, 5 s to
// connect, 20 s allowed between bytes (no total limit), at most 5 redirects and
// only to https, statuses of 400 and above as failures, gzip accepted, and the
// body capped as it arrives (after decoding) so no reply can grow without bound.
// Trust is OpenSSL's default store; SSL_CERT_FILE / SSL_CERT_DIR name another.
// A request ends within a quarter second once the stop flag given (the core's)
// is set, failing with kUpdateClosingText. One request per call; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Failure texts handed to the page and the log are cut to this many characters.
inline constexpr size_t kHttpFailureChars = 160;
// The failure text of a request the program's close ended.
inline constexpr const char* kUpdateClosingText = "软件正在关闭";

// The body, at most `cap` + 1 bytes (one more than allowed tells "too big");
// the failure text otherwise.
std::expected<std::string, std::string> update_http_get(const std::string& url, size_t cap,
                                                        const std::atomic<bool>* stop = nullptr);

// A streamed GET: each piece of the body goes to `sink`, which returns false
// to stop.
struct StreamOutcome {
  bool stopped = false;                 // the sink asked to stop
  long status = 0;                      // the response's status; 0 when no response came
  std::optional<std::string> failure;   // the client's text, cut, when the transfer failed
};
StreamOutcome update_http_stream(const std::string& url, const std::function<bool(std::string_view piece)>& sink,
                                 const std::atomic<bool>* stop = nullptr);

// The first `n` Unicode scalar values of the text.
std::string cut_chars(std::string_view text, size_t n);

}  // namespace qv
