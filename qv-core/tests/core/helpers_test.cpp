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
  EXPECT_TRUE(write_all_fd(fds[1], "line\n"));
  ::close(fds[0]);
  EXPECT_FALSE(write_all_fd(fds[1], "line\n"));
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  EXPECT_FALSE(write_all_fd(-1, "x"));
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  std::signal(SIGPIPE, old);
}

TEST(Helpers, EscapeXmlAndSafeFileNames) {
  std::string xml;
  escape_xml("a\tb\nc\x0b" "d\x1b" "e\r&<>\"'中", xml);
  EXPECT_EQ(xml, "a\tb\ncde\r&amp;&lt;&gt;&quot;'中");

  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a:b?c", "a\xEF\xBC\x9A" "b\xEF\xBC\x9F" "c"},
      {"x/y", "x_y"},
      {"\"*<>\\|", "______"},
      {"a\xC2\x85" "b\x7f" "c\x01", "a b c "},
      {"报告 2024", "报告 2024"},
      {" con. ", " con. "},
  };
  for (const auto& c : cases) {
    std::string out = "pre-";
    push_safe_file_name(c.name, out);
    EXPECT_EQ(out, std::string("pre-") + c.want) << c.name;
  }
}

TEST(Helpers, TextLists) {
  uint64_t counter = 0;
  std::string out;
  append_numbered_snippets({"first", "second"}, counter, out);
  append_numbered_snippets({"third"}, counter, out);
  EXPECT_EQ(out, "[1] first\n[2] second\n[3] third\n");
  EXPECT_EQ(normalize_extensions({" .PDF ", "..Docx", "ÄB", ""}), (std::vector<std::string>{"pdf", "docx", "äb", ""}));
  EXPECT_EQ(distinct_trimmed_texts({" a ", "b", "a", "", "  ", "b "}), (std::vector<std::string>{"a", "b"}));
  std::vector<Json> params;
  EXPECT_EQ(sql_placeholders({"x", "y"}, params), (std::vector<std::string>{"?1", "?2"}));
  params = {Json(1), Json(2), Json(3)};
  EXPECT_EQ(sql_placeholders({"x", "y"}, params), (std::vector<std::string>{"?4", "?5"}));
  EXPECT_EQ(params.back(), Json("y"));
}

TEST(Helpers, LongestRootAndContainingItem) {
  const std::vector<std::string> roots = {"d:/docs", "d:/docs/work"};
  struct Case {
    const char* path;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"d:/docs/work/a.txt", 1}, {"d:/docs/workshop/a.txt", 0}, {"d:/docs/.git/x", std::nullopt},
      {"d:/docs/~$report.docx", std::nullopt}, {"d:/docs", 0}, {"d:/doc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_longest_root(roots, c.path).index, c.want) << c.path;
  // Equal lengths: the later item wins.
  EXPECT_EQ(find_longest_root({"d:/a", "d:/a"}, "d:/a/x").index, 1u);

  const std::vector<std::string> items = {"E:\\Other", "D:\\Mail\\"};
  EXPECT_EQ(find_item_containing_path(items, "d:/mail/2024"), 1u);
  EXPECT_EQ(find_item_containing_path(items, "d:/mail"), 1u);
  EXPECT_FALSE(find_item_containing_path(items, "d:/mailbox"));
}

TEST(Helpers, WatcherHelpers) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  std::map<std::string, steady_clock::time_point> seen = {
      {"keep", now - milliseconds(9'900)}, {"drop", now - milliseconds(10'000)}, {"new", now}};
  prune_older_than_9s(seen, now);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.contains("keep"));
  EXPECT_FALSE(seen.contains("drop"));

  std::map<std::string, std::string> watch;
  keep_existing_paths({{"a", "/", "root"}, {"b", "/no/such/folder/here", "gone"}}, watch);
  EXPECT_EQ(watch, (std::map<std::string, std::string>{{"a", "/"}}));
}

TEST(Helpers, Vectors) {
  auto units = unit_vectors({{0, 0, 0}, {3, 4}, {1, 1, 1, 1, 9}}, 4);
  EXPECT_EQ(units[0], (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(units[1], (std::vector<float>{0.6f, 0.8f, 0, 0}));
  EXPECT_FLOAT_EQ(units[2][0], 0.5f);

  auto sums = sum_group_vectors({{0, 1}, {}}, {{1, 2, 3}, {10}}, 2);
  EXPECT_EQ(sums, (std::vector<std::vector<float>>{{11, 2}, {0, 0}}));

  // Rows 0..2 of a 3x3 matrix; row 1 is inactive.
  const std::vector<float> m = {1, 0.5f, 0.5f,  //
                                0.9f, 1, 0.2f,  //
                                0.5f, 0.7f, 1};
  auto partners = best_partner_per_row(m, 3, {1, 1, 1}, 0, 3);
  EXPECT_TRUE(partners[0].found);
  EXPECT_EQ(partners[0].index, 1u);  // equal best: the lower index
  EXPECT_EQ(partners[2].index, 1u);
  auto alone = best_partner_per_row(m, 3, {1, 0, 0}, 0, 1);
  EXPECT_FALSE(alone[0].found);

  auto vecs = json_float_vectors({Json(JsonArray{1, "x", 2.5}), Json(JsonArray{}), Json("no")});
  EXPECT_EQ(vecs, (std::vector<std::vector<float>>{{1, 0, 2.5f}, {}, {}}));
}

TEST(Helpers, EngineFoldersAndArchiveError) {
  auto c = drive_engine_dir_candidates({"/media/usb"});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], std::filesystem::path("/media/usb/览匣离线组件/ai-engine"));
  EXPECT_EQ(c[1], std::filesystem::path("/media/usb/Morvanta Offline Components/ai-engine"));
  ApiError e = archive_extraction_error("disk full");
  EXPECT_EQ(e.code, "E_IO");
  EXPECT_EQ(e.msg, "解压失败：disk full");
  EXPECT_EQ(e.args, Json::object({{"e", "disk full"}}));
}

TEST(Helpers, MailCopyTaskRows) {
  struct Case {
    const char* stored;
    int64_t count;
    const char* shown;
    uint32_t total, done, failed, cancelled;
  };
  const Case cases[] = {
      {"complete", 5, "done", 5, 5, 0, 0},
      {"partial_failed", 3, "failed", 3, 0, 3, 0},
      {"failed", 2, "failed", 2, 0, 2, 0},
      {"cancelled", 4, "cancelled", 4, 0, 0, 4},
      {"running", 7, "running", 7, 0, 0, 0},
      {"complete", -1, "done", 0, 0, 0, 0},
      {"failed", 5'000'000'000, "failed", 4'294'967'295u, 0, 4'294'967'295u, 0},
  };
  std::vector<MailCopyStatusCount> in;
  for (const auto& c : cases) in.push_back({c.stored, c.count});
  const auto rows = mail_copy_task_rows(in);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i];
    const TaskItem& t = rows[i];
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(t.id, std::string("mail_b_summary:") + c.stored);
    EXPECT_EQ(t.status, c.shown);
    EXPECT_EQ(t.total, c.total);
    EXPECT_EQ(t.done, c.done);
    EXPECT_EQ(t.failed, c.failed);
    EXPECT_EQ(t.cancelled, c.cancelled);
  }
  const TaskItem& t = rows[0];
  EXPECT_EQ(t.kind, "mail_favorite");
  EXPECT_FALSE(t.source_id);
  EXPECT_EQ(t.title, (LocalizedText{"邮件收藏", std::nullopt, Json::object()}));
  ASSERT_TRUE(t.note);
  EXPECT_EQ(t.note->text, "在邮件收藏任务区查看每封邮件的进度、取消或重试。");
  EXPECT_FALSE(t.note->key);
  EXPECT_TRUE(t.note->args.empty());
}

}  // namespace
}  // namespace qv
