// The read-only guard and the reply budget, driven through an in-memory stream.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qv-mail/imap_guard.h"

namespace qv::mail {
namespace {

using V = GuardCheck::Verdict;

struct GuardCase {
  const char* line;
  V verdict;
  const char* text;
};

TEST(ReadOnlyGuard, DecidesEveryCommandLine) {
  const std::string long_rest(130, 'x');
  const std::string long_line = "a9 UID SEARCH " + long_rest;
  const std::vector<GuardCase> cases = {
      // Mailbox-changing commands are refused.
      {"A1 SELECT INBOX\r\n", V::Refused, "拒绝 SELECT"},
      {"A2 UID STORE 5 +FLAGS (\\Seen)\r\n", V::Refused, "拒绝 UID STORE"},
      {"A3 UID COPY 1 Trash", V::Refused, "拒绝 UID COPY"},
      {"A3 uid move 1 Trash", V::Refused, "拒绝 UID MOVE"},
      {"A3 UID EXPUNGE 1", V::Refused, "拒绝 UID EXPUNGE"},
      {"A4 STORE 1 +FLAGS (\\Deleted)", V::Refused, "拒绝 STORE"},
      {"A5 EXPUNGE", V::Refused, "拒绝 EXPUNGE"},
      {"A6 APPEND INBOX {5}", V::Refused, "拒绝 APPEND"},
      {"A7 CREATE Foo", V::Refused, "拒绝 CREATE"},
      {"A8 DELETE INBOX", V::Refused, "拒绝 DELETE"},
      {"A8 RENAME INBOX Old", V::Refused, "拒绝 RENAME"},
      {"A8 COPY 1 Trash", V::Refused, "拒绝 COPY"},
      {"A8 FETCH 1 BODY.PEEK[]", V::Refused, "拒绝 FETCH"},
      {"A8 AUTHENTICATE PLAIN", V::Refused, "拒绝 AUTHENTICATE"},
      {"A10", V::Refused, "拒绝 "},
      {"A11 UID", V::Refused, "拒绝 UID "},
      // Fetches that would mark a message read.
      {"A12 UID FETCH 7 (BODY[])", V::Refused, "拒绝不带 PEEK 的取信命令：7 (BODY[])"},
      {"A12 uid fetch 7 (body[header])", V::Refused, "拒绝不带 PEEK 的取信命令：7 (BODY[HEADER])"},
      {"A12 UID FETCH 7 RFC822", V::Refused, "拒绝不带 PEEK 的取信命令：7 RFC822"},
      {"A12 UID FETCH 7 (RFC822.TEXT)", V::Refused, "拒绝不带 PEEK 的取信命令：7 (RFC822.TEXT)"},
      {"A12 UID FETCH 7 (RFC822.SIZE RFC822)", V::Refused, "拒绝不带 PEEK 的取信命令：7 (RFC822.SIZE RFC822)"},
      {"A12 UID FETCH 7 (BINARY[1])", V::Refused, "拒绝不带 PEEK 的取信命令：7 (BINARY[1])"},
      // Read-only commands pass and are logged.
      {"A13 EXAMINE INBOX\r\n", V::Allowed, "A13 EXAMINE INBOX"},
      {"A14 NOOP\r\n", V::Allowed, "A14 NOOP"},
      {"A14 capability", V::Allowed, "A14 CAPABILITY"},
      {"A15 LOGOUT", V::Allowed, "A15 LOGOUT"},
      {"A16 ID (\"name\" \"quarvel\")", V::Allowed, "A16 ID (\"name\" \"quarvel\")"},
      {"A17 LOGIN \"me@x.org\" \"secret\"", V::Allowed, "A17 LOGIN （账号和密码不记录）"},
      {"A18 uid fetch 1:5 (uid body.peek[])", V::Allowed, "A18 UID FETCH 1:5 (UID BODY.PEEK[])"},
      {"A19 UID FETCH 1,2 (UID FLAGS INTERNALDATE RFC822.SIZE)", V::Allowed,
       "A19 UID FETCH 1,2 (UID FLAGS INTERNALDATE RFC822.SIZE)"},
      {"A20 UID FETCH 3 (RFC822.SIZE RFC822.HEADER BODY.PEEK[HEADER])", V::Allowed,
       "A20 UID FETCH 3 (RFC822.SIZE RFC822.HEADER BODY.PEEK[HEADER])"},
      {"A21 UID SEARCH since 04-Mar-2024", V::Allowed, "A21 UID SEARCH SINCE 04-MAR-2024"},
      // A server takes any tag shape, so every shape is checked.
      {"AB1 STORE 1 +FLAGS (\\Deleted)", V::Refused, "拒绝 STORE"},
      {"1A SELECT", V::Refused, "拒绝 SELECT"},
      {"AB1 SELECT", V::Refused, "拒绝 SELECT"},
      {"a.b-1] uid copy 1 Trash", V::Refused, "拒绝 UID COPY"},
      {"x_9 NOOP", V::Allowed, "x_9 NOOP"},
      {"7 EXAMINE INBOX", V::Allowed, "7 EXAMINE INBOX"},
      // Lines that are no command at all are refused too.
      {"A", V::Refused, "拒绝 "},
      {"DONE", V::Refused, "拒绝 "},
      {"+ continue", V::Refused, "拒绝 +"},
      {"* STORE 1 +FLAGS (\\Deleted)", V::Refused, "拒绝 *"},
      {" A1 DELETE INBOX", V::Refused, "拒绝 "},
      {"(x) EXPUNGE", V::Refused, "拒绝 (X)"},
      // Empty lines are nothing a server acts on.
      {"", V::NotCommand, ""},
      {"   \r\n", V::NotCommand, ""},
  };
  for (const GuardCase& c : cases) {
    const GuardCheck got = check_read_only_command(c.line);
    EXPECT_EQ(got.verdict, c.verdict) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
  // The arguments shown are cut at 120 characters, not bytes.
  EXPECT_EQ(check_read_only_command(long_line).text, "a9 UID SEARCH " + std::string(120, 'X'));
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "邮";
  std::string wide120;
  for (int i = 0; i < 120; ++i) wide120 += "邮";
  EXPECT_EQ(check_read_only_command("b1 EXAMINE " + wide).text, "b1 EXAMINE " + wide120);
}

// An in-memory peer: records what reached it and serves a prepared answer.
class MemoryStream : public ByteStream {
 public:
  std::string sent;
  std::string answer;
  std::size_t at = 0;
  IoResult<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t take = std::min(n, answer.size() - at);
    std::memcpy(buf, answer.data() + at, take);
    at += take;
    return take;
  }
  IoResult<void> write_all(std::string_view bytes) override {
    sent += bytes;
    return {};
  }
};

struct Guarded {
  MemoryStream* mem;
  std::shared_ptr<CommandLog> log = std::make_shared<CommandLog>();
  std::unique_ptr<GuardedStream> stream;
  Guarded() {
    auto m = std::make_unique<MemoryStream>();
    mem = m.get();
    stream = std::make_unique<GuardedStream>(std::move(m), log);
  }
};

TEST(ReadOnlyGuard, RefusedWriteSendsNothingAndLogsOnlyTheRefusal) {
  Guarded g;
  ASSERT_TRUE(g.stream->write_all("A1 NOOP\r\n"));
  // One write holding an allowed line and a refused one is refused whole; a
  // bare LF does not hide the second command either.
  for (const char* bytes : {"A2 NOOP\r\nA3 DELETE INBOX\r\n", "A2 NOOP\nA3 DELETE INBOX\r\n"}) {
    auto r = g.stream->write_all(bytes);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);
    EXPECT_EQ(r.error().text, "览匣只读保护：拒绝 DELETE");
  }
  auto store = g.stream->write_all("A4 UID STORE 1 +FLAGS (\\Seen)\r\n");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text, "览匣只读保护：拒绝 UID STORE");
  EXPECT_EQ(g.mem->sent, "A1 NOOP\r\n");
  EXPECT_EQ(g.log->snapshot(), (std::vector<std::string>{"A1 NOOP", "（已拦下）拒绝 DELETE", "（已拦下）拒绝 DELETE",
                                                         "（已拦下）拒绝 UID STORE"}));
}

// Each row is a sequence of writes; the last write is the one judged, the ones
// before it must all pass.
struct LiteralCase {
  std::vector<std::string> writes;
  bool last_passes;
};

TEST(ReadOnlyGuard, LiteralsPassOnlyAsDataOfAnAllowedCommand) {
  const std::vector<LiteralCase> cases = {
      // A waiting literal comes in the write after its announcement; its bytes
      // pass even when they look like a command, and the line goes on after it.
      {{"A1 LOGIN {4}\r\n", "user {15}\r\n", "A2 DELETE INBOX\r\n"}, true},
      {{"A1 ID (\"name\" {3+}\r\nA2 )\r\n"}, true},
      {{"A1 EXAMINE {5}\r\n", "INBOX", "\r\n", "A2 NOOP\r\n"}, true},
      // Once the announced bytes are used up, lines are checked again.
      {{"A1 LOGIN {4}\r\n", "user {6}\r\n", "secret\r\nA2 SELECT INBOX\r\n"}, false},
      {{"A1 ID {2+}\r\nxx\r\nA2 STORE 1 +FLAGS (\\Deleted)\r\n"}, false},
      // The line after a literal is checked as part of its command.
      {{"A1 UID FETCH {1}\r\n", "1 (BODY[])\r\n"}, false},
      // Only an allowed command's announcement counts, and only at a line's end.
      {{"A1 LOGIN {4} x\r\n", "A2 DELETE INBOX\r\n"}, false},
      {{"+ {20}\r\nA2 DELETE INBOX\r\n"}, false},
      {{"A1 NOOP {99999999999999999999}\r\nA2 DELETE INBOX\r\n"}, false},
  };
  for (const LiteralCase& c : cases) {
    Guarded g;
    std::string expect_sent;
    for (std::size_t i = 0; i + 1 < c.writes.size(); ++i) {
      ASSERT_TRUE(g.stream->write_all(c.writes[i])) << c.writes[i];
      expect_sent += c.writes[i];
    }
    auto last = g.stream->write_all(c.writes.back());
    EXPECT_EQ(last.has_value(), c.last_passes) << c.writes.back();
    if (c.last_passes) expect_sent += c.writes.back();
    EXPECT_EQ(g.mem->sent, expect_sent) << c.writes.back();
  }
}

TEST(ReadOnlyGuard, RefusedWriteKeepsTheLiteralStillAwaited) {
  Guarded g;
  ASSERT_TRUE(g.stream->write_all("A1 UID FETCH {4}\r\n"));
  ASSERT_FALSE(g.stream->write_all("1:20 (BODY[])\r\n"));
  // The refused write never reached the server, which still waits for 4 bytes.
  ASSERT_TRUE(g.stream->write_all("1:20 (FLAGS)\r\nA2 NOOP\r\n"));
  EXPECT_EQ(g.mem->sent, "A1 UID FETCH {4}\r\n1:20 (FLAGS)\r\nA2 NOOP\r\n");
  EXPECT_EQ(g.log->snapshot(), (std::vector<std::string>{"A1 UID FETCH {4}",
                                                         "（已拦下）拒绝不带 PEEK 的取信命令：{4} (BODY[])", "A2 NOOP"}));
}

TEST(ReadOnlyGuard, LoginNeverReachesTheLog) {
  Guarded g;
  ASSERT_TRUE(g.stream->write_all("A1 LOGIN \"user@example.test\" \"hunter2\"\r\n"));
  const auto lines = g.log->snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "A1 LOGIN （账号和密码不记录）");
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
  EXPECT_EQ(lines[0].find("user@"), std::string::npos);
}

TEST(ReplyBudget, AnswerOfExactlyTheBudgetIsReadThenTheNextReadFails) {
  Guarded g;
  g.mem->answer.assign(kReplyBudgetBytes + 10, 'r');
  ASSERT_TRUE(g.stream->write_all("A1 NOOP\r\n"));
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto got = g.stream->read(buf.data(), buf.size());
    if (!got) {
      EXPECT_EQ(got.error().kind, IoKind::InvalidData);
      EXPECT_EQ(got.error().text, "览匣大小保护：服务器回复超过上限（40 MiB）");
      break;
    }
    total += *got;
  }
  EXPECT_EQ(total, kReplyBudgetBytes);
  // A refused write does not refill the budget; the next command does.
  EXPECT_FALSE(g.stream->write_all("A2 SELECT INBOX\r\n"));
  EXPECT_EQ(g.stream->budget_left(), 0u);
  ASSERT_TRUE(g.stream->write_all("A3 NOOP\r\n"));
  auto more = g.stream->read(buf.data(), buf.size());
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 10u);
}

}  // namespace
}  // namespace qv::mail
