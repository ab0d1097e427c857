// The start-up watchdog of the real program under the web shell: with no page
// opening the printed address, standard error names that address and the log
// records the wait without the access token.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/startup_state.h"
#include "app/tests/program_runner.h"
#include "app/watchdog.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

// The log line is in the program's language (the system's here, which the
// library's "auto" follows), in each language.
TEST(StartupWatchdog, WebShellRepeatsThePrintedAddressWhenNoPageOpensIt) {
  struct Case {
    const char* lang;
    const char* line_start;  // the log line up to the address
    const char* foreign;     // a word of the other language's line
  } cases[] = {
      {"zh-CN", "\twarn\twindow\t\t界面等了 10 秒还没就绪：网页外壳已就绪，还没有页面打开它打印的地址 ", "The interface"},
      {"en", "\twarn\twindow\t\tThe interface has waited 10 s and is not ready: the web shell is ready, and no page "
             "has opened the address it printed, ",
       "界面等了"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    Scratch s;
    fs::path data = s / "library";
    auto env = isolated_env(s);
    env["QV_WEB_SHELL"] = "0";
    env["QV_DATA_DIR"] = data.string();
    // Long enough for a start on a busy machine to have printed its address.
    env["QV_TEST_WATCHDOG_SECONDS"] = "10";
    env["QV_SYS_LANG"] = c.lang;
    Process program({}, env);

    ASSERT_TRUE(program.wait_for_output("\n", 60s)) << program.err();
    std::smatch m;
    const std::string out = program.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(web shell: ((http://127\.0\.0\.1:\d+/)#token=\S+)\n)"))) << out;
    const std::string address = m[1], without_token = m[2];

    const std::string en = "no page has opened the address it printed yet:\n" + address + "\n";
    const std::string zh = "还没有页面打开它打印的地址：\n" + address + "\n";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && program.err().find("not affected.") == std::string::npos)
      program.pump(100);
    const std::string err = program.err();
    EXPECT_NE(err.find(zh), std::string::npos) << err;
    EXPECT_NE(err.find(en), std::string::npos) << err;
    EXPECT_NE(err.find((data / "logs").string()), std::string::npos) << err;
    for (const char* wrong : {"Windows", "WebView2", "WebKitGTK", "window has not appeared"})
      EXPECT_EQ(err.find(wrong), std::string::npos) << wrong << "\n" << err;

    const std::string log = log_text(data);
    EXPECT_NE(log.find(c.line_start + without_token), std::string::npos) << log;
    EXPECT_EQ(log.find(c.foreign), std::string::npos) << log;
    EXPECT_EQ(log.find("token="), std::string::npos) << log;
    for (const char* wrong : {"Windows", "WebView2"}) EXPECT_EQ(log.find(wrong), std::string::npos) << log;

    // The warning changes nothing else: the shell keeps serving and ends in order.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.err();
  }
}

// A watchdog with an hour still to go ends as soon as the page has its first
// snapshot, with nothing logged; the first snapshot is noted once.
TEST(StartupWatchdog, ThePagesFirstSnapshotEndsTheWaitAtOnce) {
  Scratch s;
  const fs::path data = s / "library";
  std::thread watchdog([&] { startup_watchdog(data, 3600, WatchdogShell::web); });
  EXPECT_TRUE(note_first_snapshot());
  EXPECT_FALSE(note_first_snapshot()) << "only the first call notes it";
  watchdog.join();
  EXPECT_FALSE(fs::exists(data / "logs")) << "nothing was logged";
  EXPECT_TRUE(wait_first_snapshot(std::chrono::steady_clock::time_point{})) << "once noted, a wait answers at once";
}

}  // namespace
}  // namespace qv::app
