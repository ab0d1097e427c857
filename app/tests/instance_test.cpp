// One program per library through the real program: a later start from
// another session (no runtime folder of the desktop's) or by another path to
// the same data folder finds the first and raises its window; a start that
// asks a first still starting, or one told to stop before it serves, or one
// that then fails to open its library, waits for what follows and ends with
// the library open in exactly one program (or, when none can open it, tried
// itself).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "app/tests/program_runner.h"
#include "qv-core/platform/platform_instance.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

std::map<std::string, std::string> web_env(const Scratch& s, const fs::path& data) {
  auto env = isolated_env(s);
  env["QV_WEB_SHELL"] = "0";
  env["QV_DATA_DIR"] = data.string();
  return env;
}

bool serves(Process& p) {
  static const std::regex line(R"(web shell: http://127\.0\.0\.1:\d+/#token=)");
  if (!p.wait_for_output("\n", 60s)) return false;
  return std::regex_search(p.out(), line);
}

// A first start held once it holds the claim (the test build's hold): made
// with a pipe the program reads a byte from, and the file its listener tells
// each answer to.
class HeldFirst {
 public:
  HeldFirst(const Scratch& s, const fs::path& data) : pipe_(s / "hold") {
    ::mkfifo(pipe_.c_str(), 0600);
    auto env = web_env(s, data);
    env["QV_TEST_HOLD_START"] = pipe_.string();
    proc_ = std::make_unique<Process>(std::vector<std::string>{}, env);
    // The pipe opens for writing only once the program reads it: held.
    wait_until(
        [&] {
          fd_ = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd_ >= 0 || proc_->wait(1ms).has_value();
        },
        60s);
  }
  ~HeldFirst() { let_go(); }
  bool held() const { return fd_ >= 0; }
  Process& process() { return *proc_; }
  std::string answers() const {
    std::error_code ec;
    return fs::exists(pipe_.string() + ".answers", ec) ? read_text(pipe_.string() + ".answers") : std::string();
  }
  void let_go() {
    if (fd_ < 0) return;
    (void)!::write(fd_, "g", 1);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path pipe_;
  std::unique_ptr<Process> proc_;
  int fd_ = -1;
};

// A library the program refuses to open: written by a newer release.
void make_library_too_new(const Scratch& s, const fs::path& data) {
  Process first({}, web_env(s, data));
  ASSERT_TRUE(serves(first)) << first.err();
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(30s), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "library.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE meta SET value='99' WHERE key IN ('schema_version','min_reader_version');"
                         "PRAGMA user_version=99;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST(SingleInstanceProgram, EveryStartEndsWithTheLibraryOpenInOneProgram) {
  enum class Case { other_session, other_path, stop_while_starting, first_cannot_open };
  const struct {
    const char* what;
    Case c;
  } rows[] = {
      {"a start from a session without the desktop's runtime folder", Case::other_session},
      {"a start by a link to the data folder's parent", Case::other_path},
      {"a stop during the first's own start, a second start asking then", Case::stop_while_starting},
      {"a first that fails to open its library while a second asks", Case::first_cannot_open},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Scratch s;
    const fs::path data = s / "parent" / "library";
    if (row.c == Case::other_session || row.c == Case::other_path) {
      Process first({}, web_env(s, data));
      ASSERT_TRUE(serves(first)) << first.err();
      auto env = web_env(s, data);
      if (row.c == Case::other_session) {
        env.erase("XDG_RUNTIME_DIR");
      } else {
        fs::create_directory_symlink(s / "parent", s / "link");
        env["QV_DATA_DIR"] = (s / "link" / "library").string();
      }
      const RunResult second = run_program({}, env);
      EXPECT_EQ(second.code, 0) << second.out << second.err;
      EXPECT_EQ(second.out, "");  // it never served
      EXPECT_TRUE(first.wait_for_output("web shell: another start asked to show the window\n", 30s)) << first.out();
      first.signal(SIGTERM);
      EXPECT_EQ(first.wait(30s), 0) << first.err();
      continue;
    }
    if (row.c == Case::first_cannot_open) make_library_too_new(s, data);
    HeldFirst first(s, data);
    ASSERT_TRUE(first.held()) << first.process().err();
    if (row.c == Case::stop_while_starting) first.process().signal(SIGTERM);
    Process second({}, web_env(s, data));
    // The second has asked the first and been answered.
    ASSERT_TRUE(wait_until([&] { return !first.answers().empty() || second.wait(1ms).has_value(); }, 60s));
    first.let_go();
    if (row.c == Case::stop_while_starting) {
      EXPECT_EQ(first.answers().rfind("closing\n", 0), 0u) << first.answers();
      EXPECT_EQ(first.process().wait(60s), 0) << first.process().err();
      // The second, told the first was closing, waited for it and serves.
      EXPECT_TRUE(serves(second)) << second.out() << second.err();
      second.signal(SIGTERM);
      EXPECT_EQ(second.wait(30s), 0) << second.err();
    } else {
      EXPECT_EQ(first.answers().rfind("starting\n", 0), 0u) << first.answers();
      EXPECT_EQ(first.process().wait(60s), 2) << first.process().err();
      // Not told a window was there: it tried the library itself.
      EXPECT_EQ(second.wait(60s), 2) << second.out() << second.err();
      EXPECT_EQ(second.out(), "");
    }
  }
}

}  // namespace
}  // namespace qv::app
