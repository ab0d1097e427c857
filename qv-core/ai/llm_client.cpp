/*
 * Talks to a chat service over HTTP with libcurl: one call lists the models as a connection test,
 * the other gets a chat completion. Both resolve the provider to a base address, run
 * http_exchange, sort out failures by status and then by how the read ended, and parse the body
 * with read_llm_reply. Failures come back as text in the user's language. The stop flag in the
 * call context can end a transfer early.
 */
#include "qv-core/ai/llm_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/core/core.h"
#include "qv-core/core/http_transfer.h"
#include "qv-core/core/secret_wipe.h"
#include "qv-core/core/texts.h"

namespace qv {
namespace {

// Callers append paths such as /models, so a base has no trailing slash and already includes a
// version segment where the service needs one.
constexpr std::string_view kDeepseekBase = "https://api.deepseek.com";
constexpr std::string_view kOpenaiBase = "https://api.openai.com/v1";

std::string pick(bool english, std::string_view zh, std::string_view en) { return std::string(english ? en : zh); }

std::string filled(bool english, std::string_view zh, std::string_view en, const std::string& value) {
  return fill_template(english ? en : zh, {value});
}

bool is_loopback_host(std::string_view host) {
  if (host == "127.0.0.1") return true;
  // The literal has nine characters, so this check also keeps std::equal from reading past its
  // end.
  if (host.size() != 9) return false;
  return std::equal(host.begin(), host.end(), "localhost",
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

// A test peer's base address: "http://" + a loopback host + an optional port,
// then any path; every trailing "/" dropped. None when it is anything else.
std::optional<std::string> loopback_override(std::string_view raw) {
  std::string value(trim_white_space(raw));
  constexpr std::string_view kScheme = "http://";
  if (!std::string_view(value).starts_with(kScheme)) return std::nullopt;
  std::string_view rest = std::string_view(value).substr(kScheme.size());
  // The authority ends at the first of these characters. With none present, find_first_of gives
  // npos and substr takes the whole rest.
  const size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  // In a URL, whatever stands before @ is user information and the real host follows it. For
  // localhost:80@example the colon split below would see localhost, although the host is example.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const size_t colon = authority.find(':');
  if (!is_loopback_host(authority.substr(0, colon))) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // At most five digits keeps n at or below 99999, so the sum cannot overflow before the range
    // check. Port 65536 passes here and fails there.
    if (port.empty() || port.size() > 5) return std::nullopt;
    uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  // With the slashes dropped, an address ending in /v1// becomes one ending in /v1, and appending
  // /models gives a single slash.
  return value;
}

// One HTTP exchange: status and body, or the client's own description of why
// no reply came. A reply whose status arrived but whose body was cut carries
// the description of that failure in read_failure.
struct HttpReply {
  long status = 0;
  std::string body;
  bool over_cap = false;
  std::optional<std::string> read_failure;
};

// State shared by the two curl callbacks during one transfer. It lives on the stack of
// http_exchange, which reads it once the transfer has ended.
struct Transfer {
  std::string body;
  bool over_cap = false;
  // Whether the blank line that closes the reply's header block arrived. A
  // peer that closes after the status line leaves a transfer curl calls whole,
  // with an empty body; without that line the reply was never read.
  bool headers_ended = false;
};

// Collects the body up to one byte past the cap. On entry the body is never over the cap, because
// crossing it ends the transfer, so room is at least 1. With 10 bytes left under the cap and a
// chunk of 100, room is 11 and the body ends at cap + 1, which trips the check.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // One byte past the cap is enough to know the reply is too large.
  const size_t room = kLlmReplyCap + 1 - t->body.size();
  t->body.append(data, std::min(n, room));
  if (t->body.size() > kLlmReplyCap) {
    t->over_cap = true;
    return 0;  // ends the transfer
  }
  return n;
}

// curl passes one complete header line per call, without a terminating zero, so the length comes
// from the arguments. Returning anything but the full count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line opens a header block (an interim 100 reply has its own),
  // a blank line closes it.
  if (line.starts_with("HTTP/")) t->headers_ended = false;
  else if (line == "\r\n" || line == "\n") t->headers_ended = true;
  return size * count;
}

// Concurrent first calls wait here until the global setup is done, so no thread creates a handle
// before it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs one request and blocks until it ends; a null post_body means GET. The error side means no
// usable status arrived or the program is closing. A reply that had a status but failed later
// comes back as an HttpReply with an empty body, so callers can still judge the status.
std::expected<HttpReply, std::string> http_exchange(const std::string& url, const std::string& key,
                                                    const std::string* post_body, std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* stop, bool english) {
  global_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("curl_easy_init failed"));
  Transfer t;
  std::string auth = "Authorization: Bearer " + key;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  // curl_slist_append copies its string, so this copy of the key can be wiped at once. The copy in
  // the list has to stay until the transfer is over.
  wipe(auth);
  // Without this header curl would label the POST body as form data.
  if (post_body) headers = curl_slist_append(headers, "Content-Type: application/json");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps curl from using signals for its timeouts, which would not work well in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Connecting gets at most 15 seconds of the total: a 60 second timeout allows 15 for it, a 10
  // second one allows 10.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(timeout.count(), 15'000)));
  // A redirect would carry the bearer key to wherever it points: never follow.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The two checks differ: this one tests the certificate chain, the next whether the certificate
  // names the host. Both are needed to know who receives the key.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // The environment's proxy serves public services; a loopback peer is reached directly.
  if (url.starts_with("http://")) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (post_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps only this pointer, so the caller's string must stay unchanged until the transfer
    // ends. The explicit size below means the data is not measured as a C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  // The program closing ends a call in flight within a quarter second.
  bool stopped = false;
  // Stays empty when the caller gave no stop flag.
  std::function<bool()> closing;
  if (stop) closing = [stop] { return stop->load(); };
  const CURLcode rc = perform_until_stopped(curl, closing, &stopped);
  // Remains 0 when no status line arrived, which is how the code below tells a failed connection
  // from a failed read. It has to be read before the handle is cleaned up.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list held the key: wipe it before it is freed.
  for (curl_slist* h = headers; h; h = h->next) OPENSSL_cleanse(h->data, std::char_traits<char>::length(h->data));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // The order of these checks matters. Closing outranks any other outcome, and over_cap has to
  // come before rc, because a write callback that returns 0 makes curl report a write error that
  // would read as a network fault.
  if (stopped) return std::unexpected(pick(english, "软件正在关闭", "the application is closing"));
  if (t.over_cap) return HttpReply{status, {}, true, std::nullopt};
  if (rc != CURLE_OK) {
    // The service answered and the transfer broke while its reply was read:
    // that is a failed read, not a failed connection.
    if (status > 0) return HttpReply{status, {}, false, llm_transport_failure_text(static_cast<int>(rc), english)};
    return std::unexpected(llm_transport_failure_text(static_cast<int>(rc), english));
  }
  // Reached only when curl reports success, so the missing end of the headers is reported with the
  // code for a partial transfer.
  if (!t.headers_ended) {
    const std::string why = llm_transport_failure_text(static_cast<int>(CURLE_PARTIAL_FILE), english);
    if (status > 0) return HttpReply{status, {}, false, why};
    return std::unexpected(why);
  }
  return HttpReply{status, std::move(t.body), false, std::nullopt};
}

std::string read_failure_text(bool english, const std::string& why) {
  return filled(english, "读取大模型服务的回复失败：{}", "Could not read the reply from the AI service: {}", why);
}

// The 4 is fixed text, not computed from kLlmReplyCap, so the two have to be changed together.
std::string over_cap_text(bool english) {
  return filled(english, "大模型服务的回复超过 {} MiB 上限，已停止读取",
                "The reply from the AI service is larger than the {} MiB limit. Stopped reading.", "4");
}

}  // namespace

// The results are fragments that callers place inside a longer sentence, hence the lower-case
// English and the missing full stop. The default also covers the partial-transfer code that
// http_exchange passes for unfinished headers.
std::string llm_transport_failure_text(int curl_code, bool english) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return pick(english, "找不到服务器（域名解析失败），请检查网络",
                  "the server's name could not be found; check the network");
    case CURLE_COULDNT_CONNECT:
      return pick(english, "服务器没有接受连接，请检查网络或代理设置",
                  "the server did not accept the connection; check the network or proxy settings");
    case CURLE_OPERATION_TIMEDOUT:
      return pick(english, "等了太久没有回复，可能是网络慢，稍后再试",
                  "no reply in time; the network may be slow, try again later");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return pick(english, "加密连接没能建立，公司或学校的网络有时会拦截，可以换个网络再试",
                  "the secure connection could not be set up; some office or school networks block it, "
                  "try another network");
    default:
      return pick(english, "网络传输中断，请检查网络后再试", "the transfer was interrupted; check the network and try again");
  }
}

bool has_test_build_marker(std::string_view label) { return label.find("测试版") != std::string_view::npos; }

// Reads the environment on every call, so nothing is cached between calls. The context borrows the
// stop flag, which must outlive each request made with it; the timeouts keep their defaults.
LlmCallContext llm_call_context(const std::atomic<bool>* stop) {
  LlmCallContext ctx;
  ctx.build_label = version_label();
  if (const char* v = std::getenv("QV_LLM_BASE")) ctx.base_override = std::string(v);
  ctx.stop = stop;
  return ctx;
}

// The provider is checked first, so an unknown one gives no address even when an override is set.
// The override counts only if the build label carries the test marker and the value is a loopback
// address; otherwise the provider's public base is used without an error.
std::optional<std::string> resolve_llm_base(std::string_view provider, std::string_view build_label,
                                            const std::optional<std::string>& override_value) {
  std::optional<std::string> base;
  if (provider == "deepseek") base = std::string(kDeepseekBase);
  if (provider == "openai") base = std::string(kOpenaiBase);
  if (!base) return std::nullopt;
  if (has_test_build_marker(build_label) && override_value && utf8_valid(*override_value)) {
    if (auto peer = loopback_override(*override_value)) return peer;
  }
  return base;
}

std::expected<Json, std::string> read_llm_reply(std::string_view body, bool english) {
  // http_exchange already returns no body above the cap, so this check serves callers that bring
  // their own text. A body of exactly the cap is accepted.
  if (body.size() > kLlmReplyCap) return std::unexpected(over_cap_text(english));
  auto parsed = json_value_from_str(body);
  if (!parsed) {
    return std::unexpected(filled(english, "大模型服务的回复格式不对：{}",
                                  "The reply from the AI service is not in the expected format: {}",
                                  parsed.error().message));
  }
  return std::move(*parsed);
}

// Asks for the model list, which needs a valid key but no chat request, and returns the model ids
// sorted.
std::expected<std::vector<std::string>, std::string> test_llm_connection(const std::string& provider,
                                                                         const std::string& key, bool english,
                                                                         const LlmCallContext& ctx) {
  auto base = resolve_llm_base(provider, ctx.build_label, ctx.base_override);
  if (!base) return std::unexpected(pick(english, "没有选择大模型", "No AI model service is selected"));
  auto reply = http_exchange(*base + "/models", key, nullptr, ctx.timeouts.test, ctx.stop, english);
  if (!reply) return std::unexpected(filled(english, "连不上：{}", "Could not connect: {}", reply.error()));
  // Status comes before read_failure and over_cap, so a rejected key is reported as such even when
  // the reply's body was cut or too large.
  if (reply->status == 401) return std::unexpected(pick(english, "API Key 不对（401）", "The API key is wrong (401)"));
  // Redirects are not followed, so a 3xx is an error status like any other.
  if (reply->status >= 300 || reply->status < 200) {
    return std::unexpected(filled(english, "服务返回错误 {}", "The service returned error {}",
                                  std::to_string(reply->status)));
  }
  if (reply->read_failure) return std::unexpected(read_failure_text(english, *reply->read_failure));
  if (reply->over_cap) return std::unexpected(over_cap_text(english));
  auto json = read_llm_reply(reply->body, english);
  if (!json) return std::unexpected(json.error());
  std::vector<std::string> ids;
  // A reply without a data array still proves that the connection works, so it gives an empty list
  // and not a failure. Entries without a string id are skipped.
  if (const Json* data = json->find("data"); data && data->is_array()) {
    for (const Json& item : *data->as_array()) {
      const Json* id = item.find("id");
      if (id && id->is_string()) ids.push_back(*id->as_string());
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Sends one system and one user message and returns the content of the first choice. Each call is
// independent: no earlier messages are included.
std::expected<std::string, std::string> chat_completion(const std::string& provider, const std::string& model,
                                                        const std::string& key, const std::string& system_prompt,
                                                        const std::string& user_message, bool english,
                                                        const LlmCallContext& ctx) {
  auto base = resolve_llm_base(provider, ctx.build_label, ctx.base_override);
  if (!base) return std::unexpected(pick(english, "没有选择大模型", "No AI model service is selected"));
  JsonArray messages;
  messages.push_back(Json::object({{"role", Json("system")}, {"content", Json(system_prompt)}}));
  messages.push_back(Json::object({{"role", Json("user")}, {"content", Json(user_message)}}));
  // Held in a named local because http_exchange passes its address on to curl for the length of
  // the transfer.
  const std::string body = json_write(Json::object({{"model", Json(model)}, {"messages", Json(std::move(messages))}}));
  auto reply = http_exchange(*base + "/chat/completions", key, &body, ctx.timeouts.chat, ctx.stop, english);
  if (!reply) {
    return std::unexpected(
        filled(english, "连不上大模型服务：{}", "Could not connect to the AI service: {}", reply.error()));
  }
  // These statuses have their own advice for the user, so they are picked out before the range
  // check below, which would catch them too.
  switch (reply->status) {
    case 401: return std::unexpected(pick(english, "API Key 不对（401）", "The API key is wrong (401)"));
    case 402:
      return std::unexpected(pick(english, "账户余额不足（402）", "Not enough balance on the account (402)"));
    case 429:
      return std::unexpected(pick(english, "请求太频繁或额度用完了（429），稍后再试",
                                  "Too many requests or the quota is used up (429). Try again later"));
    default: break;
  }
  // Redirects are not followed, so a 3xx is an error status like any other.
  if (reply->status >= 300 || reply->status < 200) {
    return std::unexpected(filled(english, "大模型服务返回错误 {}", "The AI service returned error {}",
                                  std::to_string(reply->status)));
  }
  if (reply->read_failure) return std::unexpected(read_failure_text(english, *reply->read_failure));
  if (reply->over_cap) return std::unexpected(over_cap_text(english));
  auto json = read_llm_reply(reply->body, english);
  if (!json) return std::unexpected(json.error());
  const Json* choices = json->find("choices");
  // The emptiness check has to precede front(), which is undefined on an empty array.
  if (choices && choices->is_array() && !choices->empty()) {
    const Json& first = choices->as_array()->front();
    if (const Json* message = first.find("message")) {
      if (const Json* content = message->find("content"); content && content->is_string()) {
        return *content->as_string();
      }
    }
  }
  // Reached when the reply is valid JSON but choices, message or a string content is missing.
  return std::unexpected(pick(english, "返回内容为空", "The reply was empty"));
}

}  // namespace qv
