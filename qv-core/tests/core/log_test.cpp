// The activity log, its log files and the notice push.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;


// Replaces whatever the file held with n copies of fill. Binary mode keeps the size at exactly n
// bytes, which the rotation test depends on.
void write_bytes(const fs::path& p, size_t n, char fill) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, fill);
}

// A line holds the time, level, source, code and message, in that order. A missing code leaves its
// field empty, seen as two tabs in a row, so the message stays in the fifth place.
TEST(LogLine, FieldsAreTabSeparatedAndAlwaysOneLine) {
  struct Case {
    LogEntry entry;
    const char* want;
  };
  const Case cases[] = {
      {{12, "info", "core", std::nullopt, "启动"}, "12\tinfo\tcore\t\t启动\n"},
      {{0, "warn", "db", std::string("W_DB_NEWER"), "x"}, "0\twarn\tdb\tW_DB_NEWER\tx\n"},
      // A file name with a line break or a tab must not split the entry or
      // shift its fields; a backslash is doubled so the escapes stay readable.
      {{5, "error", "core", std::nullopt, "a\nb\r\tc\\d\x01"}, "5\terror\tcore\t\ta\\nb\\r\\tc\\\\d\\x01\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_line(c.entry), c.want);
}

TEST(LogFile, RotatesOnlyWhenLargerThanFiveMiB) {
  struct Case {
    size_t size;
    bool rotated;
  };
  // 5 MiB is 5 * 1024 * 1024 = 5,242,880 bytes. A file of exactly that size is still appended to;
  // one byte more moves it aside.
  for (const Case c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
    ScratchDir dir;
    fs::create_directories(dir.path() / "logs");
    write_bytes(dir.path() / "logs" / "quarvel.log", c.size, 'a');
    // An earlier rotated file is already there, so the test also shows what a rotation does to it.
    write_bytes(dir.path() / "logs" / "quarvel.old.log", 3, 'o');
    {
      // The file lives only inside this block, so it is closed before the sizes and contents are
      // checked.
      auto f = open_log_file(dir.path());
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->write_line("x\n"));
    }
    if (c.rotated) {
      // The old file now has the size of the big log: the three bytes it held are gone, as only
      // one earlier log is kept.
      EXPECT_EQ(fs::file_size(dir.path() / "logs" / "quarvel.old.log"), c.size);
      EXPECT_EQ(slurp(dir.path() / "logs" / "quarvel.log"), "x\n");
    } else {
      // Without rotation the line "x\n" adds its two bytes to the end, giving 5,242,882, and the
      // old file is left alone.
      EXPECT_EQ(fs::file_size(dir.path() / "logs" / "quarvel.log"), c.size + 2);
      EXPECT_EQ(slurp(dir.path() / "logs" / "quarvel.old.log"), "ooo");
    }
  }
}

// A line cut short by a full disk leaves the file inside it; the next line
// still starts on its own. The cut is made with the file size limit, which
// cuts a write the way a disk that fills during it does.
TEST(LogFile, ALineCutShortLeavesTheNextOnItsOwnLine) {
  ScratchDir dir;
  auto f = open_log_file(dir.path());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_line("first whole line\n"));
  const fs::path file = dir.path() / "logs" / "quarvel.log";
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process when a write goes past the file size limit. While it is
  // ignored, the write returns an error that write_line can report.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit tight = before;
  // The first line takes 17 bytes, so the limit is 22 and leaves room for just "secon". Only the
  // soft limit is lowered, which lets the process raise it again afterwards.
  tight.rlim_cur = fs::file_size(file) + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The results are kept and checked only after the limit is restored. The limit covers the whole
  // process, so a failure message going to a redirected output file could be cut as well.
  const bool cut = f->write_line("second line, cut after five bytes\n");
  // The file already stands at the limit, so not one byte of this line gets in.
  const bool refused = f->write_line("third line, no room at all\n");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_FALSE(cut);
  EXPECT_FALSE(refused);
  ASSERT_TRUE(f->write_line("fourth line, room again\n"));
  ASSERT_TRUE(f->write_line("fifth line\n"));
  // The fourth line is preceded by a line break that closes "secon". The third left no trace, and
  // the fifth follows a whole line, so no blank line appears before it.
  EXPECT_EQ(slurp(file), "first whole line\nsecon\nfourth line, room again\nfifth line\n");
}

TEST(LogFile, ShellWriterAppendsOneLineWithEmptyCode) {
  ScratchDir dir;
  // This writer takes the data folder on each call and needs no CoreState. The line break in the
  // message is written as a backslash and an n, which keeps the entry on one line.
  append_log_line(dir.path(), "warn", "window", "界面\n没起来");
  append_log_line(dir.path(), "info", "core", "second");
  std::string text = slurp(dir.path() / "logs" / "quarvel.log");
  std::istringstream lines(text);
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  EXPECT_FALSE(std::getline(lines, extra));
  // The search starts at the tab after the time, because the time itself differs from run to run.
  // The two tabs before the message are the empty code field.
  EXPECT_NE(first.find("\twarn\twindow\t\t界面\\n没起来"), std::string::npos) << first;
  EXPECT_NE(second.find("\tinfo\tcore\t\tsecond"), std::string::npos) << second;
}

TEST(ActivityLog, KeepsTheLast300AndWritesEachEntryToTheFile) {
  ScratchDir dir;
  CoreState core;
  core.log.set_file(open_log_file(dir.path()));
  // One entry more than the list holds: the 301st pushes out "1", so the list then begins with
  // "2".
  for (int i = 1; i <= 301; ++i) log_activity(core, "info", "core", std::nullopt, BilingualText(std::to_string(i)));
  auto list = core.log.entries();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.front().msg, "2");
  EXPECT_EQ(list.back().msg, "301");
  for (int i = 302; i <= 1000; ++i) log_activity(core, "info", "core", std::nullopt, BilingualText(std::to_string(i)));
  list = core.log.entries();
  // After 1000 entries the last 300 run from 1000 - 300 + 1 = 701 to 1000.
  EXPECT_EQ(list.front().msg, "701");
  EXPECT_EQ(list.back().msg, "1000");

  // The list's limit does not apply to the file. It is read while the core still holds it open, so
  // the entries have to reach it without waiting for a close.
  std::istringstream lines(slurp(dir.path() / "logs" / "quarvel.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) ++count;
  EXPECT_EQ(count, 1000);
}

TEST(ActivityLog, PicksTheLanguageAndMarksTheStateChanged) {
  CoreState core;
  core.english = true;
  log_activity(core, "warn", "db", std::string_view("W_X"), bilingual_text("中文", "English"));
  // A text with no English wording is logged in Chinese even when the interface is English.
  log_activity(core, "info", "core", std::nullopt, BilingualText("只有中文"));
  // The language is chosen when an entry is logged: the first entry stays "English" after this
  // switch, and only later ones follow it.
  core.english = false;
  log_activity(core, "info", "core", std::nullopt, bilingual_text("中文", "English"));
  auto list = core.log.entries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].msg, "English");
  EXPECT_EQ(list[0].code, std::optional<std::string>("W_X"));
  EXPECT_EQ(list[1].msg, "只有中文");
  EXPECT_EQ(list[2].msg, "中文");
  // The time is in milliseconds since 1970. A count of seconds would be about a thousand times too
  // small and fail here.
  EXPECT_GT(list[0].at, 1'600'000'000'000);
  // mark_state_changed sets the flag and returns what it was before. True here means that logging
  // had already set it; after the reset below it returns false and sets the flag again.
  EXPECT_TRUE(mark_state_changed(core));
  core.state_changed = false;
  EXPECT_FALSE(mark_state_changed(core));
  EXPECT_TRUE(core.state_changed);
}

TEST(ActivityLog, LogsFolderThatIsAFileLeavesOnlyTheList) {
  ScratchDir dir;
  // An ordinary file takes the name of the logs folder, so the folder cannot be made.
  write_bytes(dir.path() / "logs", 1, 'x');
  EXPECT_FALSE(open_log_file(dir.path()));
  CoreState core;
  // Setting a log file that did not open is allowed: logging goes on, and the entry is still kept
  // in the list.
  core.log.set_file(open_log_file(dir.path()));
  log_activity(core, "info", "core", std::nullopt, BilingualText("still listed"));
  EXPECT_EQ(core.log.entries().size(), 1u);
}

// A link planted for the logs folder or for the log file, to a folder or a
// file outside the data folder, is never written through.
TEST(LogFile, ALinkPlantedForTheFolderOrTheFileIsNotFollowed) {
  for (const bool folder_link : {true, false}) {
    ScratchDir dir;
    ScratchDir outside;
    // The target outside starts as "ooo", so a single byte written through either kind of link
    // would change it.
    write_bytes(outside.path() / "quarvel.log", 3, 'o');
    if (folder_link) {
      fs::create_directory_symlink(outside.path(), dir.path() / "logs");
    } else {
      fs::create_directories(dir.path() / "logs");
      fs::create_symlink(outside.path() / "quarvel.log", dir.path() / "logs" / "quarvel.log");
    }
    auto f = open_log_file(dir.path());
    // The refusal may come at the opening or at the write; both are accepted, as long as the line
    // is not reported as written.
    if (f) {
      EXPECT_FALSE(f->write_line("x\n"));
    }
    append_log_line(dir.path(), "info", "core", "written through a link");
    EXPECT_EQ(slurp(outside.path() / "quarvel.log"), "ooo") << folder_link;
    // The link has to be still in place: it is neither removed nor replaced by a real folder or
    // file. is_symlink looks at the link itself, not at what it points to.
    EXPECT_TRUE(fs::is_symlink(folder_link ? dir.path() / "logs" : dir.path() / "logs" / "quarvel.log"));
  }
}

TEST(Notice, GoesToTheInstalledSinkOnly) {
  CoreState core;
  // No sink is set yet, so this notice is lost, not queued: only the second one arrives once a
  // sink is there.
  push_notice(core, "info", LocalizedText{"dropped", std::nullopt, Json::object()});
  std::vector<NoticePayload> got;
  set_notice_sink(core, [&](const NoticePayload& p) { got.push_back(p); });
  push_notice(core, "ok", LocalizedText{"文", std::string("msg.a"), Json::object({{"n", 1}})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "ok");
  EXPECT_EQ(got[0].text, "文");
  EXPECT_EQ(got[0].key, std::optional<std::string>("msg.a"));
  EXPECT_EQ(got[0].args, Json::object({{"n", 1}}));
  // A notice goes to the sink alone. It neither marks the state as changed nor adds an entry to
  // the activity log.
  EXPECT_FALSE(core.state_changed);
  EXPECT_TRUE(core.log.entries().empty());
}

TEST(Texts, WatchdogTextNamesTheLogsFolderInBothLanguages) {
  std::string t = watchdog_window_text(30, "/data");
  EXPECT_TRUE(t.starts_with("览匣的界面等了 30 秒，还没有显示出来。\n\n常见原因")) << t;
  EXPECT_NE(t.find("发给开发者：\n/data/logs\n\n这个提示只说明界面没起来，你的资料和索引不受影响。\n\n"
                   "The app window has not appeared after 30 seconds.\n\n"),
            std::string::npos);
  EXPECT_TRUE(t.ends_with("developer:\n/data/logs\n\nThis message only means the window did not appear. Your data "
                          "and index are not affected."));
}

// Each shell's warning names what the page runs in there, in both languages,
// and nothing of Windows; the web shell's repeats its address when it has one.
TEST(Texts, WatchdogTextsNameTheShellInUse) {
  const std::string url = "http://127.0.0.1:4711/#token=abc";
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {watchdog_window_text(30, "/data"), {"网页组件 WebKitGTK", "libwebkit2gtk-4.1-0", "WebKitGTK, the web component"}},
      {watchdog_web_shell_text(30, url, "/data"),
       {"还没有页面打开它打印的地址：\n" + url + "\n", "no page has opened the address it printed yet:\n" + url + "\n"}},
      {watchdog_web_shell_text(30, std::nullopt, "/data"), {"打印在标准输出上", "appears on standard output"}},
  };
  // Each text must hold all its own names, none of the Windows ones, and the logs folder on a line
  // of its own. The web shell without an address points to standard output instead.
  for (const auto& c : cases) {
    for (const auto& n : c.names) EXPECT_NE(c.text.find(n), std::string::npos) << n << "\n" << c.text;
    for (const char* wrong : {"Windows", "WebView2"}) EXPECT_EQ(c.text.find(wrong), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("/data/logs\n"), std::string::npos) << c.text;
  }
}

}  // namespace
}  // namespace qv
