// The shared helpers with fixed rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "qv-core/core/helpers.h"

namespace qv {
namespace {

// A pipe whose reader has gone: the write fails instead of ending the program,
// even with SIGPIPE's default action, and leaves no signal pending or blocked.
TEST(Helpers, WriteToAClosedPipeFailsWithoutSigpipe) {
  auto old = std::signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader is still open and the line fits the pipe's buffer, so this write succeeds without
  // anyone reading.
  EXPECT_TRUE(write_all_fd(fds[1], "line\n"));
  ::close(fds[0]);
  EXPECT_FALSE(write_all_fd(fds[1], "line\n"));
  // errno must still hold the write's own error after the call has dealt with the signal.
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  EXPECT_FALSE(write_all_fd(-1, "x"));
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  // With a null new set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  std::signal(SIGPIPE, old);
}

TEST(Helpers, EscapeXml) {
  std::string xml;
  // The literal is split because a hex escape swallows every hex digit after it, and d and e are
  // hex digits. Tab and newline stay, other control characters and the carriage return go, and the
  // apostrophe is not escaped.
  escape_xml("a\tb\nc\x0b" "d\x1b" "e\r&<>\"'中", xml);
  EXPECT_EQ(xml, "a\tb\ncde\r&amp;&lt;&gt;&quot;'中");
}

TEST(Helpers, NumberedSnippets) {
  uint64_t counter = 0;
  std::string out;
  // The counter carries on between calls: 0 to 2 here, then 3, while the text is appended to.
  append_numbered_snippets({"first", "second"}, counter, out);
  append_numbered_snippets({"third"}, counter, out);
  EXPECT_EQ(out, "[1] first\n[2] second\n[3] third\n");
}

TEST(Helpers, Vectors) {
  // Vectors are fitted to four values before scaling: {3, 4} has length 5, giving 0.6 and 0.8; the
  // 9 is cut, leaving length 2 and 0.5 each. A zero vector stays zero.
  auto units = unit_vectors({{0, 0, 0}, {3, 4}, {1, 1, 1, 1, 9}}, 4);
  EXPECT_EQ(units[0], (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(units[1], (std::vector<float>{0.6f, 0.8f, 0, 0}));
  EXPECT_FLOAT_EQ(units[2][0], 0.5f);

  // Groups list vector positions: {1, 2} plus {10, 0} gives {11, 2}, and an empty group gives
  // zeros.
  auto sums = sum_group_vectors({{0, 1}, {}}, {{1, 2, 3}, {10}}, 2);
  EXPECT_EQ(sums, (std::vector<std::vector<float>>{{11, 2}, {0, 0}}));
}

TEST(Helpers, ArchiveError) {
  ApiError e = archive_extraction_error("disk full");
  EXPECT_EQ(e.code, "E_IO");
  EXPECT_EQ(e.msg, "解压失败：disk full");
  EXPECT_EQ(e.args, Json::object({{"e", "disk full"}}));
}

TEST(Helpers, AFullDiskIsKnownByItsWordsInAnyCase) {
  const struct {
    const char* text;
    bool full;
  } cases[] = {
      {"database or disk is full", true},
      {"E_IO:No space left on device (os error 28)", true},
      {"Disk Is Full", true},
      {"The disk is full (os error 112)", true},
      {"写入失败 (os error 112)", true},
      {"disk full", false},
      {"Permission denied (os error 13)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_disk_full_text(c.text), c.full) << c.text;
}

}  // namespace
}  // namespace qv
