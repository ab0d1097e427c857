// Every command of the real program, each called with paths on a drive that
// never answers, wherever a person's machine may have that drive: the user's
// Documents, Desktop and Downloads on it, a link to it in the home folder, the
// drive at a top-level folder, and the drive mounted inside a healthy one; the
// program started before the drive hangs, or started for the first time while
// it hangs. The commands are the dispatcher's own table read at run time, so a
// new command is swept too. For each: every command answers within a bound,
// the snapshot answers throughout, asking again and again costs no thread, a
// stop ends the run in order, and a start right after serves its page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/hung_drive.h"
#include "app/tests/program_runner.h"
#include "qv-base/json.h"
#include "qv-core/commands/dispatch.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace qv::app::testing::hung;
using namespace std::chrono_literals;

// The sanitized test build on a shared machine: each bound is a few times what
// the release program needs (a command 3 s, the snapshot 2 s, a stop 5 s, the
// next start's page 15 s).
constexpr auto kAnswerBound = 10s;
constexpr auto kSnapshotBound = 6s;
constexpr auto kStopBound = 15s;
constexpr auto kStartBound = 30s;
constexpr auto kSetUpBound = 120s;
// Commands in a row that do not answer: the program is taken as frozen and the
// sweep ends there (each would only wait out its bound again).
constexpr int kFrozenAfter = 3;
// Rounds of asking again, at the page's own pace: a look that costs a thread
// each time shows as this many threads more, and work the program repeats on
// its own (the offline-kit search, every 10 s while the page asks) runs a few
// times within them.
constexpr int kRounds = 20;
constexpr auto kPagePace = 2s;
constexpr long kThreadSlack = 3;

// The shell's own commands beside the dispatcher's table.
const std::vector<std::string> kShellCommands = {"dialog.list_folders"};
// Commands left out, with why: they reach hosts outside this machine.
const std::vector<std::string> kLeftOut = {"engine.install"};

enum class Place { UserFolders, LinkInHome, TopLevel, InsideHealthy };
enum class Start { Later, First };

struct Row {
  const char* name;
  Place place;
  Start start;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Arguments naming `path` under every key a command takes a path, a folder or
// a list of them by; what a command does not know it passes over.
Json path_args(const std::string& path) {
  const Json p(path);
  const Json list(JsonArray{p});
  return Json::object({{"path", p},        {"paths", list},       {"folder", p},      {"dir", p},
                       {"root", p},        {"roots", list},       {"target", p},      {"from", p},
                       {"to", p},          {"location", p},       {"locationIds", list}, {"fileIds", list},
                       {"fileId", p},      {"id", p},             {"sourceId", p},    {"q", p},
                       {"name", p},        {"text", p},           {"title", p},       {"on", Json(false)},
                       {"manual", Json(false)}, {"version", Json("0.0.0")}});
}

struct Answer {
  bool answered = false;
  std::string body;
};

// One command, given up on at `bound`.
Answer call_within(WebShellProgram& p, const std::string& cmd, const Json& args, std::chrono::seconds bound) {
  httplib::Client c("127.0.0.1", p.port());
  c.set_connection_timeout(bound.count(), 0);
  c.set_read_timeout(bound.count(), 0);
  c.set_write_timeout(bound.count(), 0);
  const httplib::Headers h = {{"X-QV-Token", p.token()},
                              {"Origin", "http://127.0.0.1:" + std::to_string(p.port())}};
  auto r = c.Post("/qv_call", h, json_write(Json::object({{"cmd", Json(cmd)}, {"args", args}})), "application/json");
  if (!r) return {};
  return {true, r->body};
}

long thread_count(pid_t pid) {
  const std::string status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 9);
}

std::vector<std::string> swept_commands() {
  std::vector<std::string> out;
  for (std::string_view n : exact_command_names()) out.emplace_back(n);
  out.insert(out.end(), kShellCommands.begin(), kShellCommands.end());
  std::erase_if(out, [](const std::string& n) { return std::ranges::count(kLeftOut, n) > 0; });
  std::ranges::sort(out);
  return out;
}

// Stops the run with SIGTERM; what went wrong, empty when it ended in order.
std::string stop_in_order(WebShellProgram& p, const fs::path& data) {
  p.process().signal(SIGTERM);
  const auto code = p.process().wait(kStopBound);
  std::string wrong;
  if (code != 0)
    wrong += "SIGTERM did not end the run within the bound (exit " + (code ? std::to_string(*code) : "none") + "); ";
  const std::string log = log_text(data);
  if (!closed_normally(data)) wrong += "the log does not close the run; ";
  if (log.find("did not end") != std::string::npos) wrong += "a thread or command was left behind; ";
  if (fs::exists(data / ".running")) wrong += "the running mark was left; ";
  return wrong;
}

class HungDriveSweep : public ::testing::TestWithParam<Row> {};

TEST_P(HungDriveSweep, EveryCommandAnswersTheSnapshotHoldsNoThreadIsLeftAndTheStopIsClean) {
  const Row row = GetParam();
  // A healthy drive's own files, the drive of the user's data folder included,
  // then the hung drive's: declared in this order, so that the hung drive's
  // driver is ended (and a program it holds with it) before the program is
  // waited for.
  Scratch s;
  const fs::path data = s / "library";
  const fs::path home = s / "home";
  std::optional<WebShellProgram> run, next;
  HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  // No command reaches a host outside this machine.
  setenv("QV_LLM_BASE", "http://127.0.0.1:9/", 1);
  setenv("QV_UPDATE_URL", "http://127.0.0.1:9/update.json", 1);

  for (const char* d : {"docs", "Documents", "Desktop", "Downloads"}) fs::create_directories(drive.root() / d);
  write_text(drive.root() / "docs" / "quince.txt", "quince jam");
  fs::create_directories(home);
  write_text(s / "local" / "plum.txt", "plum blossom notes");

  // Where the program is pointed at the drive.
  fs::path on_drive;
  switch (row.place) {
    case Place::UserFolders:
      for (const char* d : {"Documents", "Desktop", "Downloads"}) {
        fs::create_directories(home / d);
        ASSERT_EQ(::mount((drive.root() / d).c_str(), (home / d).c_str(), nullptr, MS_BIND, nullptr), 0);
      }
      on_drive = home / "Documents";
      break;
    case Place::LinkInHome:
      fs::create_directory_symlink(drive.root(), home / "nas");
      on_drive = home / "nas" / "docs";
      break;
    case Place::TopLevel: {
      // A folder just below the root, as a share mounted at /nas is; in this
      // test's own mounts, so nothing else sees it.
      const fs::path top = fs::exists("/mnt") ? fs::path("/mnt") : fs::path("/media");
      ASSERT_EQ(::mount(drive.root().c_str(), top.c_str(), nullptr, MS_BIND, nullptr), 0) << top;
      on_drive = top / "docs";
      break;
    }
    case Place::InsideHealthy: {
      const fs::path outer = s / "outer";
      fs::create_directories(outer);
      ASSERT_EQ(::mount("qv-outer", outer.c_str(), "tmpfs", 0, "size=16m"), 0);
      fs::create_directories(outer / "inner");
      write_text(outer / "pear.txt", "pear orchard notes");
      ASSERT_EQ(::mount(drive.root().c_str(), (outer / "inner").c_str(), nullptr, MS_BIND, nullptr), 0);
      on_drive = outer / "inner" / "docs";
      break;
    }
  }

  auto start = [&]() -> WebShellProgram& {
    const auto t0 = std::chrono::steady_clock::now();
    run.emplace(s, data);
    EXPECT_TRUE(run->started()) << run->process().err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kStartBound) << "the page came late";
    return *run;
  };
  if (row.start == Start::Later) {
    WebShellProgram& p = start();
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json((s / "local").string())}})));
    ASSERT_TRUE(wait_until([&] { return finds(p, "plum", "plum.txt"); }, kSetUpBound));
    drive.hang();
  } else {
    drive.hang();
    ASSERT_TRUE(start().started()) << "a first start while the drive hangs serves no page";
  }
  WebShellProgram& p = *run;

  // The sweep: each command with the drive's paths, then the snapshot.
  std::vector<std::string> silent, snapshot_silent;
  int silent_in_a_row = 0;
  std::string frozen_at;
  const Json args = path_args(on_drive.string());
  for (const std::string& cmd : swept_commands()) {
    if (!call_within(p, cmd, args, kAnswerBound).answered) {
      silent.push_back(cmd);
      if (++silent_in_a_row >= kFrozenAfter) {
        frozen_at = cmd;
        break;
      }
    } else {
      silent_in_a_row = 0;
    }
    if (!call_within(p, "snapshot.get", Json::object(), kSnapshotBound).answered) snapshot_silent.push_back(cmd);
  }
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& n : v) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  EXPECT_TRUE(silent.empty()) << "no answer within the bound: " << joined(silent)
                              << (frozen_at.empty() ? "" : " (the program froze; the sweep ended at " + frozen_at + ")")
                              << "\n" << p.process().err();
  EXPECT_TRUE(snapshot_silent.empty()) << "snapshot.get gave no answer after: " << joined(snapshot_silent);

  // Asked again and again: the snapshot, and the commands that look at a path.
  if (frozen_at.empty()) {
    const long before = thread_count(p.process().pid());
    for (int i = 0; i < kRounds; ++i) {
      std::this_thread::sleep_for(kPagePace);
      (void)call_within(p, "snapshot.get", Json::object(), kSnapshotBound);
      for (const char* cmd : {"fs.add_folder", "fs.classify_drop", "fs.estimate"})
        (void)call_within(p, cmd, args, kAnswerBound);
    }
    (void)call_within(p, "snapshot.get", Json::object(), kSnapshotBound);
    const long after = thread_count(p.process().pid());
    EXPECT_LE(after, before + kThreadSlack) << "threads before " << before << ", after " << kRounds << " rounds "
                                            << after;
  }
  // A healthy drive with the hung one inside it stays readable.
  if (row.place == Place::InsideHealthy && frozen_at.empty()) {
    const Answer a = call_within(
        p, "fs.add_folder", Json::object({{"path", Json((s / "outer").string())}}), kAnswerBound);
    EXPECT_TRUE(a.answered && a.body.find("\"ok\":true") != std::string::npos) << a.body;
  }

  const std::string wrong = stop_in_order(p, data);
  EXPECT_TRUE(wrong.empty()) << wrong << "\n" << log_text(data);
  const auto t0 = std::chrono::steady_clock::now();
  next.emplace(s, data);
  EXPECT_TRUE(next->started()) << "the next start serves no page\n" << next->process().err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStartBound);
}

INSTANTIATE_TEST_SUITE_P(
    Places, HungDriveSweep,
    ::testing::Values(Row{"UserFoldersOnTheDriveLaterStart", Place::UserFolders, Start::Later},
                      Row{"UserFoldersOnTheDriveFirstStart", Place::UserFolders, Start::First},
                      Row{"LinkInHomeLaterStart", Place::LinkInHome, Start::Later},
                      Row{"LinkInHomeFirstStart", Place::LinkInHome, Start::First},
                      Row{"TopLevelFolderLaterStart", Place::TopLevel, Start::Later},
                      Row{"TopLevelFolderFirstStart", Place::TopLevel, Start::First},
                      Row{"InsideAHealthyDriveLaterStart", Place::InsideHealthy, Start::Later},
                      Row{"InsideAHealthyDriveFirstStart", Place::InsideHealthy, Start::First}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv::app
