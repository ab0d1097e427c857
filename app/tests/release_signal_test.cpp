// The release program as a user starts it with scripts/run, stopped by Ctrl+C,
// kill -TERM or the closing of its terminal (SIGHUP) in the first seconds
// after its start: it must still end in order.
// The test build's sanitizers change the start's timing, so this runs against
// the release program, which scripts/test builds beside the tests.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/tests/program_runner.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

std::string release_program() {
  if (const char* p = std::getenv("QV_RELEASE_PROGRAM")) return p;
  return (fs::path(QV_SOURCE_DIR) / "build" / "release" / "app" / "quarvel").string();
}

struct SignalCase {
  int sig;
  std::chrono::milliseconds after_address;
};

TEST(ReleaseProgram, ASignalSoonAfterTheStartEndsInOrder) {
  const std::string program = release_program();
  if (!fs::exists(program)) GTEST_SKIP() << "no release program at " << program << " (scripts/test builds it)";
  const SignalCase cases[] = {{SIGTERM, 0ms},    {SIGINT, 0ms},    {SIGTERM, 1500ms},
                              {SIGINT, 4000ms}, {SIGHUP, 0ms},    {SIGHUP, 1500ms}};
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + " after " + std::to_string(c.after_address.count()) + " ms");
    Scratch s;
    const fs::path data = s / "library";
    auto env = isolated_env(s);
    env["QV_WEB_SHELL"] = "0";
    env["QV_DATA_DIR"] = data.string();
    Process p({}, env, program);
    ASSERT_TRUE(p.wait_for_output("web shell: ", 60s)) << p.out() << p.err();
    std::this_thread::sleep_for(c.after_address);
    p.signal(c.sig);
    EXPECT_EQ(p.wait(60s), 0) << p.err();
    EXPECT_FALSE(fs::exists(data / ".running"));
    const std::string log = log_text(data);
    EXPECT_TRUE(log.find("\tClosed normally\n") != std::string::npos || log.find("\t正常关闭\n") != std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace qv::app
