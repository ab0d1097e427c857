// The only code that talks to a large-language-model service: the connection
// test (the models an account may use) and one chat completion, both over the
// OpenAI-compatible interface with the user's key as a bearer token.
//
// Every failure comes back as one human text in the caller's language; nothing
// is thrown, logged or kept. The key never leaves the request's header: no
// redirect is followed (it could carry the header to another host), nothing is
// logged, and the copies this code makes are wiped. Calls hold no state and may
// run on any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"

namespace qv {

// At most this many bytes of a reply are read; one more means "too large".
inline constexpr size_t kLlmReplyCap = 4u * 1024 * 1024;

// How long a call may take as a whole.
struct LlmTimeouts {
  std::chrono::milliseconds test{15'000};
  std::chrono::milliseconds chat{60'000};
};

// What a call needs besides its own arguments: the build label and the value
// of the test switch (the base address of a test peer), the time limits, and a
// stop flag that ends a call in flight within a quarter second as the program
// closes.
struct LlmCallContext {
  std::string build_label;
  std::optional<std::string> base_override;  // QV_LLM_BASE as read at the call
  LlmTimeouts timeouts;
  const std::atomic<bool>* stop = nullptr;
};

// The context of this process: its build label, QV_LLM_BASE, default limits.
LlmCallContext llm_call_context(const std::atomic<bool>* stop = nullptr);

// Why no reply came, in the person's words, for a curl result code: the name
// not found, the connection refused, no reply in time, the secure connection
// failed, or the transfer broken off.
std::string llm_transport_failure_text(int curl_code, bool english);

// Whether a build label marks a test build.
bool has_test_build_marker(std::string_view label);

// The provider's base address, or none. In a test build a well-formed loopback
// http override replaces the preset of a known provider; anything else in it
// is ignored.
std::optional<std::string> resolve_llm_base(std::string_view provider, std::string_view build_label,
                                            const std::optional<std::string>& override_value);

// The model ids of the account, sorted byte-wise; or the failure text.
std::expected<std::vector<std::string>, std::string> test_llm_connection(const std::string& provider,
                                                                         const std::string& key, bool english,
                                                                         const LlmCallContext& ctx);

// The reply text of one chat completion; or the failure text.
std::expected<std::string, std::string> chat_completion(const std::string& provider, const std::string& model,
                                                        const std::string& key, const std::string& system_prompt,
                                                        const std::string& user_message, bool english,
                                                        const LlmCallContext& ctx);

// A reply body as JSON: refused when over the cap or not JSON.
std::expected<Json, std::string> read_llm_reply(std::string_view body, bool english);

}  // namespace qv
