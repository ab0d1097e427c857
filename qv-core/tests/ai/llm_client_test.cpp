// The LLM service client against a scripted peer on 127.0.0.1: the exact
// requests, every failure text in both languages, the reply cap, time limits
// and the stop flag; the base address rules; the cited-answer message; the
// stored key hints.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "qv-base/json_read.h"
#include "qv-core/ai/llm_answer.h"
#include "qv-core/ai/llm_client.h"
#include "qv-core/ai/llm_profile.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/core/core.h"
#include "qv-core/tests/ai/llm_peer.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

using testing::kTestLabel;
using testing::Peer;

using namespace std::chrono_literals;

// The content is pasted in as raw JSON, so the caller brings the quotes: R"("x")" makes a string,
// while "null" makes a JSON null. That lets one helper build both real answers and replies without
// a usable text.
std::string chat_body(std::string_view content_json) {
  return R"({"choices":[{"message":{"role":"assistant","content":)" + std::string(content_json) + "}}]}";
}

// Fixes all arguments but the context and the language. The exact-request test compares against
// this model, key and pair of messages, so a change here must be made there too.
auto chat(const LlmCallContext& ctx, bool english = false) {
  return chat_completion("deepseek", "m1", "sk-secret", "系统", "用户", english, ctx);
}

TEST(LlmBase, PresetsAndTheTestPeerOverride) {
  const std::optional<std::string> none;
  struct Case {
    const char* provider;
    const char* label;
    // Unset (nullopt) stands for no override at all, in which case the provider's own address is
    // expected.
    std::optional<std::string> value;
    // nullopt means there is no service to call. The names "none", "" and "DeepSeek" expect it
    // even beside a usable override, so the provider is matched by its exact lower-case name
    // before the override counts.
    std::optional<std::string> want;
  } const cases[] = {
      {"deepseek", "V1.9", none, "https://api.deepseek.com"},
      {"openai", "V1.9", none, "https://api.openai.com/v1"},
      {"none", "V1.9 测试版", "http://127.0.0.1:9", std::nullopt},
      {"", "V1.9 测试版", "http://127.0.0.1:9", std::nullopt},
      {"DeepSeek", "V1.9 测试版", "http://127.0.0.1:9", std::nullopt},
      // Accepted in a test build: blanks, mixed-case localhost, a port, a path, trailing "/".
      {"deepseek", "V1.9 测试版", "  http://LocalHost:8080/v1/ \n", "http://LocalHost:8080/v1"},
      {"openai", "V1.9 测试版", "http://127.0.0.1", "http://127.0.0.1"},
      {"openai", "V1.9 测试版", "http://127.0.0.1:65535?x#y", "http://127.0.0.1:65535?x#y"},
      // Ignored: release build, https, another host, user information, bad ports.
      {"deepseek", "V1.9", "http://127.0.0.1:8080", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "https://127.0.0.1:8080", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "HTTP://127.0.0.1:8080", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "http://example.com:8080", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "http://127.0.0.2:8080", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "http://u:p@127.0.0.1:8080", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "http://127.0.0.1:0", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "http://127.0.0.1:65536", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "http://127.0.0.1:", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "http://127.0.0.1:+80", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", "http://127.0.0.1:080800", "https://api.deepseek.com"},
      {"deepseek", "V1.9 测试版", std::string("http://127.0.0.1:80\xff"), "https://api.deepseek.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.label + " " + c.value.value_or("<unset>"));
    // The port rows sit on both sides of the limits: 65535 is kept and 65536 refused, 0 is
    // refused, and so are an empty port, one with a sign and one of six digits. A refused override
    // falls back to the provider's address instead of failing.
    EXPECT_EQ(resolve_llm_base(c.provider, c.label, c.value), c.want);
  }
}

TEST(LlmClient, ChatSendsExactlyModelAndTwoMessagesWithTheBearerKey) {
  Peer peer;
  peer.script({200, chat_body(R"("答案 [1]")")});
  auto r = chat(peer.ctx());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "答案 [1]");
  auto seen = peer.seen();
  // Fatal on purpose: the checks below index seen[0], and a second entry would mean the call was
  // sent twice.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-secret");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Both sides are parsed before comparing, so spacing in the request does not matter, but a field
  // added beside "model" and "messages" still breaks the equality.
  auto body = json_value_from_str(seen[0].body);
  ASSERT_TRUE(body.has_value());
  auto want = json_value_from_str(
      R"({"model":"m1","messages":[{"role":"system","content":"系统"},{"role":"user","content":"用户"}]})");
  EXPECT_EQ(*body, *want);
}

TEST(LlmClient, EveryFailureIsOneTextInTheCallersLanguage) {
  Peer peer;
  struct Case {
    int status;
    std::string body;
    const char* zh;
    const char* en;
  } const cases[] = {
      {401, "{}", "API Key 不对（401）", "The API key is wrong (401)"},
      {402, "{}", "账户余额不足（402）", "Not enough balance on the account (402)"},
      {429, "{}", "请求太频繁或额度用完了（429），稍后再试", "Too many requests or the quota is used up (429). Try again later"},
      {500, "{}", "大模型服务返回错误 500", "The AI service returned error 500"},
      // A redirect is never followed: the key would go along to its target.
      {302, "{}", "大模型服务返回错误 302", "The AI service returned error 302"},
      {200, chat_body("null"), "返回内容为空", "The reply was empty"},
      {200, R"({"choices":[]})", "返回内容为空", "The reply was empty"},
      {200, R"({"choices":[{"message":{}}]})", "返回内容为空", "The reply was empty"},
      {200, R"({"choices":[{"message":{"content":{"text":"x"}}}]})", "返回内容为空", "The reply was empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // One scripted reply serves both calls below: the peer goes on giving it until the next
    // script.
    peer.script({c.status, c.body});
    EXPECT_EQ(chat(peer.ctx(), false).error(), c.zh);
    EXPECT_EQ(chat(peer.ctx(), true).error(), c.en);
  }
  peer.script({200, "not json"});
  // Only the start of the text is compared, since what follows the colon is the detail of the
  // parse failure.
  EXPECT_TRUE(chat(peer.ctx()).error().starts_with("大模型服务的回复格式不对：")) << chat(peer.ctx()).error();
  EXPECT_TRUE(chat(peer.ctx(), true).error().starts_with("The reply from the AI service is not in the expected format: "));
  // An empty text is an answer.
  peer.script({200, chat_body(R"("")")});
  // The fallback "<failed>" keeps an error apart from an answer that is the empty string; with ""
  // as the fallback both would pass.
  EXPECT_EQ(chat(peer.ctx()).value_or("<failed>"), "");
}

TEST(LlmClient, RepliesUpToTheCapAreReadAndOneByteMoreIsRefused) {
  Peer peer;
  const std::string head = R"({"choices":[{"message":{"content":")";
  const std::string tail = R"("}}]})";
  // The filler is the cap less the JSON around it, so the whole body, not the answer text, lands
  // exactly on the cap.
  std::string exact = head + std::string(kLlmReplyCap - head.size() - tail.size(), 'a') + tail;
  // Pins the constant itself at 4 * 1024 * 1024 bytes, because the refusal texts below name 4 MiB
  // in words and would not follow a changed cap.
  ASSERT_EQ(exact.size(), 4'194'304u);
  peer.script({200, exact});
  auto ok = chat(peer.ctx());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), kLlmReplyCap - head.size() - tail.size());
  // The extra byte is a blank after the closing brace, which leaves the JSON valid. Only the size
  // can therefore cause the refusal.
  peer.script({200, exact + " "});
  EXPECT_EQ(chat(peer.ctx()).error(), "大模型服务的回复超过 4 MiB 上限，已停止读取");
  EXPECT_EQ(chat(peer.ctx(), true).error(),
            "The reply from the AI service is larger than the 4 MiB limit. Stopped reading.");
}

TEST(LlmClient, ModelListIsSortedAndMissingDataIsEmpty) {
  Peer peer;
  const auto ctx = peer.ctx();
  // Two of the four entries must drop out without failing the list: one has no id, the other has a
  // number for its id. The two usable ids come in reverse order, so the expected result also
  // proves the sorting.
  peer.script({200, R"({"data":[{"id":"model-b"},{"object":"model"},{"id":7},{"id":"model-a"}]})"});
  auto models = test_llm_connection("openai", "k", false, ctx);
  ASSERT_TRUE(models.has_value()) << models.error();
  EXPECT_EQ(*models, (std::vector<std::string>{"model-a", "model-b"}));
  // The peer keeps every request it has seen, so back() is the one just made.
  EXPECT_EQ(peer.seen().back().method, "GET");
  EXPECT_EQ(peer.seen().back().path, "/models");
  EXPECT_EQ(peer.seen().back().authorization, "Bearer k");
  peer.script({200, R"({"object":"list"})"});
  EXPECT_EQ(test_llm_connection("openai", "k", false, ctx).value(), std::vector<std::string>{});
  peer.script({401, "{}"});
  EXPECT_EQ(test_llm_connection("openai", "k", true, ctx).error(), "The API key is wrong (401)");
  // The connection test words a plain error status differently from a chat: "服务返回错误" here,
  // "大模型服务返回错误" there. The 401 text is the same for both.
  peer.script({503, "{}"});
  EXPECT_EQ(test_llm_connection("openai", "k", false, ctx).error(), "服务返回错误 503");
}

TEST(LlmClient, NoServiceSelectedSendsNothing) {
  // The peer is there only to be left alone: the context points at it, so a request sent by
  // mistake would show up in seen().
  Peer peer;
  auto ctx = peer.ctx();
  EXPECT_EQ(test_llm_connection("none", "k", false, ctx).error(), "没有选择大模型");
  EXPECT_EQ(chat_completion("", "m", "k", "s", "u", true, ctx).error(), "No AI model service is selected");
  EXPECT_TRUE(peer.seen().empty());
}

TEST(LlmClient, NoReplyTimeOutAndStopAreConnectionFailures) {
  // A closed port.
  LlmCallContext closed;
  // The override counts only under a test build's label. Without it these calls would go to the
  // provider's real address instead of the closed port.
  closed.build_label = std::string(kTestLabel);
  {
    // The peer lives only for this block. Its address is kept in the context, and once the peer is
    // gone nothing accepts connections there.
    Peer gone;
    closed.base_override = gone.base();
  }
  EXPECT_EQ(test_llm_connection("openai", "k", false, closed).error(), "连不上：服务器没有接受连接，请检查网络或代理设置");
  EXPECT_EQ(chat(closed, true).error(), "Could not connect to the AI service: the server did not accept the connection; "
                                        "check the network or proxy settings");

  // A peer that holds its reply past a shortened limit: only the limit can
  // end the call.
  Peer peer;
  // The last value makes the peer hold the reply until let_go, so the script needs no delay that
  // would race with the limit under test.
  peer.script({200, chat_body(R"("late")"), 0ms, true});
  auto slow = peer.ctx();
  slow.timeouts.chat = 300ms;
  EXPECT_EQ(chat(slow).error(), "连不上大模型服务：等了太久没有回复，可能是网络慢，稍后再试");

  // The program closing while a reply is awaited: the reply is held and the
  // call's own limit is far off, so only the stop can end the call.
  std::atomic<bool> stop{false};
  // A fresh context, so the 300 ms limit set on `slow` does not apply to this call and cannot end
  // it before the stop does.
  auto stopping = peer.ctx();
  stopping.stop = &stop;
  // Taken before the call because the timed-out request above is already in the peer's list. If
  // one was seen, the closer waits for the second; waiting for a fixed count of 1 would raise the
  // stop before this request was sent.
  const size_t asked = peer.seen().size();
  std::thread closer([&] {
    // The stop is raised only after the request has arrived, which proves that it interrupts a
    // call already waiting. If the request never comes, the flag stays down and the text check
    // below fails.
    if (peer.wait_seen(asked + 1)) stop = true;
  });
  auto r = chat(stopping);
  // The closer uses `stop`, `peer` and `asked` by reference, so it must end before they do, and
  // before `stop` is set again below.
  closer.join();
  EXPECT_EQ(r.error(), "连不上大模型服务：软件正在关闭");
  // Exactly one more request: a call ended by the stop is not tried again.
  EXPECT_EQ(peer.seen().size(), asked + 1);
  // Now the flag is up before the call begins, and the outcome must be the same text as for a call
  // stopped midway.
  stop = true;
  EXPECT_EQ(chat(stopping, true).error(), "Could not connect to the AI service: the application is closing");
  peer.let_go();
}

TEST(LlmClient, EachKindOfTransportFailureHasItsOwnWords) {
  struct Case {
    CURLcode code;
    const char* zh;
    const char* en;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, "找不到服务器（域名解析失败），请检查网络", "the server's name could not be found; check the network"},
      {CURLE_COULDNT_RESOLVE_PROXY, "找不到服务器（域名解析失败），请检查网络", "the server's name could not be found; check the network"},
      {CURLE_PEER_FAILED_VERIFICATION, "加密连接没能建立，公司或学校的网络有时会拦截，可以换个网络再试",
       "the secure connection could not be set up; some office or school networks block it, try another network"},
      {CURLE_RECV_ERROR, "网络传输中断，请检查网络后再试", "the transfer was interrupted; check the network and try again"},
  };
  // The mapping is called directly, so no network is needed for failures that are hard to stage.
  // The English phrases start in lower case because callers put them after a prefix such as "Could
  // not connect to the AI service: ".
  for (const auto& c : cases) {
    EXPECT_EQ(llm_transport_failure_text(c.code, false), c.zh) << c.code;
    EXPECT_EQ(llm_transport_failure_text(c.code, true), c.en) << c.code;
  }
}

// A peer on 127.0.0.1 that reads one request whole, sends the given bytes of a
// reply and closes the connection: a reply cut off after its status line.
class CuttingPeer {
 public:
  explicit CuttingPeer(std::string sent) : sent_(std::move(sent)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the system picks a free one. Test runs side by side then do
    // not collide; getsockname reads the chosen number back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the thread does. A client may connect as soon as the constructor
    // returns, and the system queues it until accept is reached.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve reads fd_ and sent_ from its first turn.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes an accept that is blocked in serve return with an error, which is the
  // loop's only way out; without it the join could wait forever.
  ~CuttingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // A std::thread destroyed while still joinable terminates the program, so the join has to come
    // before the members go.
    thread_.join();
  }
  LlmCallContext ctx() const {
    LlmCallContext c;
    c.build_label = std::string(testing::kTestLabel);
    c.base_override = "http://127.0.0.1:" + std::to_string(port_);
    return c;
  }

 private:
  // Takes one connection at a time and gives each the same bytes, so a single peer can be asked
  // once per language. It runs until accept fails.
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // The full size of the request, unknown (npos) until the end of its headers has been seen.
      size_t want = std::string::npos;
      // The request is read to its last byte before replying: closing a socket with unread input
      // can reset the connection, and the client might then lose the reply bytes this test is
      // about.
      while (want == std::string::npos || in.size() < want) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // The client closed or the read failed; the reply is still attempted with whatever was
        // read.
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        const size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t length = 0;
          // The match must lie before the blank line, so the same words inside a body do not
          // count. The name is matched in this exact spelling, and a request without it, such as a
          // GET, is taken to have no body.
          if (const size_t at = in.find("Content-Length: "); at != std::string::npos && at < end) {
            // 16 is the length of "Content-Length: "; stoul stops at the first character that is
            // not a digit, here the line end.
            length = std::stoul(in.substr(at + 16));
          }
          // For example, with the blank line found at 116 and a length of 80, `want` is 116 + 4 +
          // 80 = 200 bytes; the 4 covers the "\r\n\r\n" itself.
          want = end + 4 + length;
        }
      }
      (void)::send(c, sent_.data(), sent_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  // Sent as it stands, with nothing checked or completed, so it may promise more body than it
  // holds.
  std::string sent_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The service answered, then the transfer broke: the reply could not be read,
// which is not the same as not reaching the service.
TEST(LlmClient, AReplyCutAfterItsStatusLineIsAFailedRead) {
  // Announces 500 bytes of body but carries 12, so the close arrives while the client still
  // expects 488 more.
  const std::string cut_body =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"choices\":[";
  struct Case {
    const char* what;
    std::string sent;
    const char* zh_prefix;
    const char* en_prefix;
  } const cases[] = {
      {"the headers and part of the body", cut_body, "读取大模型服务的回复失败：",
       "Could not read the reply from the AI service: "},
      // No blank line ended the headers: the closed connection is no empty body.
      {"the status line alone", "HTTP/1.1 200 OK\r\n", "读取大模型服务的回复失败：",
       "Could not read the reply from the AI service: "},
      {"headers without their closing blank line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
       "读取大模型服务的回复失败：", "Could not read the reply from the AI service: "},
      // An error status is answered by its number, whatever became of its body.
      {"an error status with a cut body", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{", "大模型服务返回错误 500",
       "The AI service returned error 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer for each row, because the bytes it sends are fixed when it is built.
    CuttingPeer peer(c.sent);
    const auto zh = chat(peer.ctx(), false);
    ASSERT_FALSE(zh.has_value());
    EXPECT_TRUE(zh.error().starts_with(c.zh_prefix)) << zh.error();
    const auto en = chat(peer.ctx(), true);
    ASSERT_FALSE(en.has_value());
    EXPECT_TRUE(en.error().starts_with(c.en_prefix)) << en.error();
  }
  // The connection test shares the chat's wording for a broken read. The whole text is compared
  // here: the prefix for a failed read, then the phrase for an interrupted transfer.
  for (const std::string& sent : {cut_body, std::string("HTTP/1.1 200 OK\r\n")}) {
    CuttingPeer peer(sent);
    EXPECT_EQ(test_llm_connection("openai", "k", false, peer.ctx()).error(),
              "读取大模型服务的回复失败：网络传输中断，请检查网络后再试");
  }
}

// The connection test an opened core runs reads that core's stop flag, so a
// slow service cannot hold the program's close.
TEST(LlmClient, ConnectionTestOfACoreEndsAtItsClose) {
  // The reply is held: only the core's close can end the connection test.
  Peer peer;
  peer.script({200, R"({"data":[]})", 0ms, true});
  // This call goes through the core's services and takes no LlmCallContext, so the peer's address
  // is handed over in the environment.
  setenv("QV_LLM_BASE", peer.base().c_str(), 1);
  testing::ScratchDir dir;
  auto services = assemble_core_services();
  auto core = open_core(dir.path(), services);
  ASSERT_TRUE(core.has_value()) << core.error().msg;
  std::thread closer([&] {
    // Waiting for the request first makes sure the connection test is under way when the core's
    // flag goes up.
    peer.wait_seen(1);
    (*core)->stop = true;
  });
  auto r = services->on_demand.test_llm_connection(**core, "openai", "k", false);
  closer.join();
  // The environment belongs to the whole process, so the variable is removed before other tests
  // can pick it up.
  unsetenv("QV_LLM_BASE");
  EXPECT_EQ(r.error(), "连不上：软件正在关闭");
  EXPECT_EQ(peer.seen().size(), 1u);
  peer.let_go();
}

TEST(CitedAnswer, UserMessageLayoutAndTheEnglishRequest) {
  const std::vector<std::string> two = {"第一段", "second\npart"};
  // Passages are numbered from 1 in list order and each ends in a newline. A newline inside a
  // passage is kept, so "part" starts a line without a number of its own.
  const std::string block = "[1] 第一段\n[2] second\npart\n";
  EXPECT_EQ(build_passage_block(two), block);
  EXPECT_EQ(build_passage_block({}), "");
  struct Case {
    const char* question;
    bool english;
  } const cases[] = {
      {"合同多久到期", false},
      {"When does the contract end?", true},
      {"けいやく", true},                // kana only
      {"123？！", true},                 // digits and punctuation
      {"contract 合 end", false},        // one ideograph is enough
      {"\xf0\xa0\x80\x80", false},       // U+20000
      {"한국어", true},                  // Hangul
  };
  // The block holds Chinese text in every case, yet some rows expect the English request: the
  // question alone decides. One ideograph anywhere in it, even outside the basic plane, is enough
  // to leave the request out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    std::string want = std::string("问题：") + c.question + "\n\n原文片段：\n" + block;
    if (c.english) want += "\n\nPlease answer in English.";
    EXPECT_EQ(build_answer_user_message(c.question, block), want);
  }
  // Without passages the heading for them stays, and the ideographs in the question keep the
  // English request away.
  EXPECT_EQ(build_answer_user_message("合同", ""), "问题：合同\n\n原文片段：\n");
}

TEST(CitedAnswer, SendsTheFixedPromptAndNumberedPassages) {
  Peer peer;
  peer.script({200, chat_body(R"("三年 [1]")")});
  auto r = answer_from_passages("deepseek", "m1", "k", "合同多久", {"合同三年", "附件"}, false, peer.ctx());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "三年 [1]");
  auto body = json_value_from_str(peer.seen().back().body);
  ASSERT_TRUE(body.has_value());
  // A reference into `body`, which must stay alive and unchanged while the messages are checked.
  const JsonArray& messages = *body->find("messages")->as_array();
  EXPECT_EQ(*messages[0].find("content")->as_string(), kAnswerSystemPrompt);
  // The passage list reaches the service already numbered, which is what lets an answer such as
  // "三年 [1]" point at the first passage.
  EXPECT_EQ(*messages[1].find("content")->as_string(), "问题：合同多久\n\n原文片段：\n[1] 合同三年\n[2] 附件\n");
}

TEST(KeyHints, StartUpMasksLongHintsAndLeavesHintsAlone) {
  testing::ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());
  // Empties the table so that the counts and the list below concern only the four rows inserted
  // next, and the id 'default' cannot clash.
  testing::exec(db, "DELETE FROM llm_profile");
  testing::exec(db, R"sql(INSERT INTO llm_profile(id,workspace_id,provider,model,key_hint,updated_at) VALUES
      ('default','ws_personal','deepseek','','sk-…wxyz',1),
      ('p2','ws_personal','openai','','…abc',1),
      ('p3','ws_personal','openai','','…密钥末四',1),
      ('p4','ws_personal','openai','',NULL,1))sql");
  // Only "sk-…wxyz" has text before the ellipsis and is cut to "…wxyz", hence 1. The hint "…密钥末四"
  // has four characters in twelve bytes and must stay, so the limit cannot be one of four bytes.
  // The fallback -1 tells a database error from "no rows changed".
  EXPECT_EQ(retighten_key_hints(db).value_or(-1), 1);
  // A second and a third start change nothing: the short key's hint does not grow.
  EXPECT_EQ(retighten_key_hints(db).value_or(-1), 0);
  EXPECT_EQ(retighten_key_hints(db).value_or(-1), 0);
  // COALESCE shows a NULL hint as "-", proving that the row without a hint was not given one.
  EXPECT_EQ(testing::column_texts(db, "SELECT COALESCE(key_hint,'-') FROM llm_profile ORDER BY id"),
            (std::vector<std::string>{"…wxyz", "…abc", "…密钥末四", "-"}));

  // The result is the number of rows changed: 1 while the model is still empty, then 0, because a
  // model already set is not replaced. The other profiles in the workspace have empty models too,
  // yet only one row is counted.
  EXPECT_EQ(set_llm_profile_model(db, "only-model", 5, "ws_personal").value_or(-1), 1);
  EXPECT_EQ(set_llm_profile_model(db, "another", 6, "ws_personal").value_or(-1), 0);
  EXPECT_EQ(testing::scalar_text(db, "SELECT model FROM llm_profile WHERE id='default'"), "only-model");
}

}  // namespace
}  // namespace qv
