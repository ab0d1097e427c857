// The program with a drive that stops answering, as a stale network share or a
// FUSE drive whose daemon hangs does: every system call that touches it waits
// for as long as it hangs. The drive is an NTFS image mounted through ntfs-3g
// in this test's own mount namespace (nothing else on the machine sees it),
// its driver then stopped with SIGSTOP. Skipped, with the reason, where no such
// mount can be made (no root, no FUSE device, no ntfs-3g).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/hung_drive.h"
#include "app/tests/mail_message.h"
#include "app/tests/program_runner.h"
#include "qv-mail/tests/mail_test_support.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace qv::app::testing::hung;
using namespace std::chrono_literals;

// Each look at a hung drive is cut off after 2 s; the test build is sanitized
// and shared with other work, so the bounds here are generous. A program that
// looks at the drive while it holds its library waits for as long as the drive
// hangs, far past these bounds.
constexpr auto kAnswerBound = 15s;
constexpr auto kStopBound = 20s;
// From a stop to the next start's page: the stop's bounded waits, then a start.
constexpr auto kRestartBound = 30s;

// Asks the program to add `dir` as a source folder, or as a removable storage
// location.
auto add_folder(WebShellProgram& p, const fs::path& dir) {
  return p.call("fs.add_folder", Json::object({{"path", Json(dir.string())}}));
}
auto add_removable(WebShellProgram& p, const fs::path& dir) {
  return p.call("storage.add_removable", Json::object({{"path", Json(dir.string())}}));
}

// Stops the program with SIGTERM: it must end within the stop's bound.
void stop_in_time(WebShellProgram& p) {
  const auto t0 = std::chrono::steady_clock::now();
  p.process().signal(SIGTERM);
  EXPECT_EQ(p.process().wait(kStopBound), 0) << p.process().err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStopBound);
}

// The run on `data` ended in order: its log closes it, no thread or command
// the drive held was left behind, and no claim is left that would have the
// next start run the full integrity check.
void expect_closed_in_order(const fs::path& data) {
  const std::string log = log_text(data);
  EXPECT_TRUE(closed_normally(data)) << log;
  EXPECT_EQ(log.find("did not end"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(data / ".running")) << "the next start would run the full integrity check";
}

TEST(HungDrive, TheProgramAnswersAndStopsWhileADriveHangs) {
  Scratch s;
  HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  fs::create_directories(drive.root() / "docs");
  write_text(s / "local" / "plum.txt", "plum blossom notes");
  drive.hang();

  WebShellProgram p(s, s / "library");
  ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
  struct Case {
    const char* cmd;
    Json args;
  };
  const Case cases[] = {
      {"snapshot.get", Json::object()},
      {"search.query", Json::object({{"q", Json("plum")}, {"mode", Json("keyword")}})},
      {"files.list", Json::object()},
      {"fs.add_folder", Json::object({{"path", Json((s / "local").string())}})},
      {"engine.install", Json::object()},
      // A folder on the hung drive itself is refused within the look's deadline.
      {"fs.add_folder", Json::object({{"path", Json((drive.root() / "docs").string())}})},
      {"snapshot.get", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = p.call(c.cmd, c.args);
    const auto took = std::chrono::steady_clock::now() - t0;
    // An answer, value or error envelope, is what counts: the drive holds none.
    EXPECT_TRUE(r || r.error().starts_with("{")) << r.error();
    EXPECT_LT(took, kAnswerBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }

  stop_in_time(p);
}

TEST(HungDrive, ASourceAndAStorageLocationOnAHungDriveShowOfflineAndKeepTheirRows) {
  Scratch s;
  HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  write_text(drive.root() / "docs" / "quince.txt", "quince jam recipe");
  fs::create_directories(drive.root() / "store");
  const fs::path data = s / "library";
  {
    WebShellProgram p(s, data);
    ASSERT_TRUE(p.started()) << p.process().err();
    ASSERT_TRUE(add_folder(p, drive.root() / "docs"));
    ASSERT_TRUE(add_removable(p, drive.root() / "store"));
    ASSERT_TRUE(wait_until(
        [&] {
          auto snap = p.call("snapshot.get", Json::object());
          const Json* sum = snap ? member(*snap, "fileSummary") : nullptr;
          const Json* kw = sum ? member(*sum, "keyword") : nullptr;
          return kw && kw->as_i64() && *kw->as_i64() >= 1;
        },
        60s));
    p.process().signal(SIGTERM);
    ASSERT_EQ(p.process().wait(60s), 0) << p.process().err();
  }

  drive.hang();
  WebShellProgram p(s, data);
  ASSERT_TRUE(p.started()) << p.process().err();
  std::string source_status, storage_status;
  Json last;
  const bool offline = wait_until(
      [&] {
        auto snap = p.call("snapshot.get", Json::object());
        if (!snap) return false;
        last = *snap;
        const Json* sources = member(*snap, "sources");
        const Json* storages = member(*snap, "storages");
        if (!sources || !storages || !sources->is_array() || !storages->is_array()) return false;
        if (sources->as_array()->size() != 1) return false;
        source_status = text_of(member((*sources->as_array())[0], "status"));
        // Beside the library's own default location.
        size_t on_drive = 0;
        for (const Json& st : *storages->as_array()) {
          if (text_of(member(st, "kind")) != "removable") continue;
          ++on_drive;
          storage_status = text_of(member(st, "status"));
        }
        return on_drive == 1 && source_status == "offline" && storage_status == "offline";
      },
      60s);
  EXPECT_TRUE(offline) << "source " << source_status << ", storage " << storage_status << "\n" << json_write(last);
  // Their rows and the file's are kept while the drive hangs.
  const Json* sum = member(last, "fileSummary");
  const Json* total = sum ? member(*sum, "total") : nullptr;
  EXPECT_TRUE(total && total->as_i64() && *total->as_i64() == 1) << json_write(last);

  stop_in_time(p);
}

// A drive whose every call answers late, as a share over a slow link does, is
// slow, not gone: a folder on it is added once it is known slow, its files are
// read and a new one is found at its pace, the snapshot says it is slow, and
// the page's calls meanwhile answer as quickly as ever.
TEST(HungDrive, ASlowDriveIsReadAtItsPaceWhileThePageStaysQuick) {
  Scratch s;
  HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  for (int i = 0; i < 3; ++i) write_text(drive.root() / "docs" / ("q" + std::to_string(i) + ".txt"), "quince jam");
  ::sync();
  WebShellProgram p(s, s / "library");
  ASSERT_TRUE(p.started()) << p.process().err();
  drive.answer_late(3s);
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&t0](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
  };

  // Every call of the page is timed: none may wait on the drive. The
  // snapshot, which the page asks for all the time, apart.
  std::chrono::steady_clock::duration slowest{}, slowest_snapshot{};
  auto timed = [&](const std::string& cmd, Json args) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = p.call(cmd, std::move(args));
    const auto took = std::chrono::steady_clock::now() - t0;
    slowest = std::max(slowest, took);
    if (cmd == "snapshot.get") slowest_snapshot = std::max(slowest_snapshot, took);
    return r;
  };
  // The first look may find the drive not answering, before any late answer
  // says it is slow: the refusal then says the drive may still answer, and
  // the page asks again, as here.
  std::string refused;
  int refusals = 0, may_answer = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = timed("fs.add_folder", Json::object({{"path", Json((drive.root() / "docs").string())}}));
        if (!r) {
          refused = r.error();
          ++refusals;
          if (refused.find(R"("mayAnswer":true)") != std::string::npos) ++may_answer;
        }
        return r.has_value();
      },
      60s))
      << refused;
  EXPECT_EQ(may_answer, refusals) << "a refusal left the page nothing to wait for: " << refused;
  const auto added = since(t0);
  auto only_source = [&](std::string_view key) -> Json {
    auto snap = timed("snapshot.get", Json::object());
    const Json* sources = snap ? member(*snap, "sources") : nullptr;
    if (!sources || !sources->is_array() || sources->as_array()->size() != 1) return Json();
    const Json* v = member((*sources->as_array())[0], key);
    return v ? *v : Json();
  };
  EXPECT_TRUE(wait_until([&] { return only_source("slow").as_bool().value_or(false); }, 60s));
  EXPECT_TRUE(wait_until(
      [&] {
        auto snap = timed("snapshot.get", Json::object());
        const Json* sum = snap ? member(*snap, "fileSummary") : nullptr;
        const Json* kw = sum ? member(*sum, "keyword") : nullptr;
        return kw && kw->as_i64() && *kw->as_i64() >= 3;
      },
      180s));
  const auto indexed = since(t0);
  write_text(drive.root() / "docs" / "fig.txt", "fig chutney");
  const auto written = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return finds(p, "chutney", "fig.txt"); }, 180s));
  const auto found = since(written);
  const Json status = only_source("status");
  EXPECT_EQ(text_of(&status), "ok");
  EXPECT_LT(slowest, kAnswerBound) << "a call of the page waited on the slow drive";
  // The figures of a drive answering each call within 3 s, for the record.
  std::cout << "slow drive: added after " << added << " ms, its files read after " << indexed
            << " ms, a new file found " << found << " ms after it was written; slowest call of the page "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms, slowest snapshot "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_snapshot).count() << " ms\n";

  stop_in_time(p);
  expect_closed_in_order(s / "library");
}

TEST(HungDrive, WorkOnOtherFoldersGoesOnWhateverTheHungDriveHolds) {
  // What lies on the drive when it stops answering. Each time a folder added
  // afterwards on the local disk must be scanned, read and found, while the
  // drive still hangs; the program must then stop.
  enum class OnDrive { SiblingSource, StorageLocation, FileBeingParsed };
  const struct {
    const char* what;
    OnDrive on_drive;
  } rows[] = {
      {"another source folder", OnDrive::SiblingSource},
      {"a storage location", OnDrive::StorageLocation},
      {"files waiting to be read", OnDrive::FileBeingParsed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Scratch s;
    HungDrive drive(s.root());
    if (!drive.usable()) GTEST_SKIP() << drive.why_not();
    for (int i = 0; i < 6; ++i) write_text(drive.root() / "docs" / ("q" + std::to_string(i) + ".txt"), "quince jam");
    fs::create_directories(drive.root() / "store");
    write_text(s / "local" / "plum.txt", "plum blossom notes");
    WebShellProgram p(s, s / "library");
    ASSERT_TRUE(p.started()) << p.process().err();

    switch (row.on_drive) {
      case OnDrive::SiblingSource:
        ASSERT_TRUE(add_folder(p, drive.root() / "docs"));
        ASSERT_TRUE(wait_until([&] { return keyword_files(p) >= 6; }, 60s));
        break;
      case OnDrive::StorageLocation:
        ASSERT_TRUE(add_removable(p, drive.root() / "store"));
        break;
      case OnDrive::FileBeingParsed:
        ASSERT_TRUE(add_folder(p, drive.root() / "docs"));
        ASSERT_TRUE(wait_until([&] { return keyword_files(p) >= 6; }, 60s));
        // Every file is read again once the workers go on, those on the drive first.
        ASSERT_TRUE(p.call("index.pause", Json::object({{"on", Json(true)}})));
        ASSERT_TRUE(p.call("index.rebuild", Json::object()));
        break;
    }
    drive.hang();
    if (row.on_drive == OnDrive::FileBeingParsed) {
      ASSERT_TRUE(p.call("index.pause", Json::object({{"on", Json(false)}})));
    }

    ASSERT_TRUE(add_folder(p, s / "local"));
    // Far past the drive look's deadline; a worker held by the drive never gets there.
    EXPECT_TRUE(wait_until([&] { return finds(p, "plum", "plum.txt"); }, 60s));

    stop_in_time(p);
  }
}

// The status of the only source in the snapshot; "" when there is not one.
std::string only_source_status(WebShellProgram& p) {
  auto snap = p.call("snapshot.get", Json::object());
  const Json* sources = snap ? member(*snap, "sources") : nullptr;
  if (!sources || !sources->is_array() || sources->as_array()->size() != 1) return "";
  return text_of(member((*sources->as_array())[0], "status"));
}

TEST(HungDrive, ADriveMountedInsideASourceThatHangsDuringItsRescanHoldsNoWorkerAtTheStop) {
  // A share mounted below a local source's root: the walk of the rescan goes
  // into it and is held there; the program must still close in order.
  Scratch s;
  const fs::path source = s / "local";
  HungDrive drive(source);
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  write_text(source / "plum.txt", "plum blossom notes");
  for (int i = 0; i < 3; ++i) write_text(drive.root() / "docs" / ("q" + std::to_string(i) + ".txt"), "quince jam");
  const fs::path data = s / "library";
  WebShellProgram p(s, data);
  ASSERT_TRUE(p.started()) << p.process().err();
  ASSERT_TRUE(add_folder(p, source));
  ASSERT_TRUE(wait_until([&] { return keyword_files(p) >= 4; }, 60s));

  drive.hang();
  ASSERT_TRUE(p.call("index.rescan", Json::object()));
  // Past the start of the walk, short of the drive look's give-up.
  std::this_thread::sleep_for(1s);
  stop_in_time(p);
  expect_closed_in_order(data);
}

TEST(HungDrive, AStartWhileADriveInsideASourceHangsGoesOnWithEverythingElse) {
  // A share mounted inside local source A stops answering while the program
  // is closed. The next start serves its page; A's own folders and another
  // source B are scanned and watched; the share's files are kept as they
  // were, and read once the share answers again.
  Scratch s;
  const fs::path a = s / "A";
  const fs::path b = s / "B";
  HungDrive drive(a);
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  const fs::path share = drive.root();
  write_text(a / "plum.txt", "plum blossom notes");
  write_text(b / "fig.txt", "fig tree notes");
  for (int i = 0; i < 3; ++i) write_text(share / "docs" / ("q" + std::to_string(i) + ".txt"), "quince jam");
  const fs::path data = s / "library";
  // The scans that gave the share up, as the log tells them.
  auto unread_lines = [&] {
    const std::string log = log_text(data), line = "Could not read \"" + share.string() + "\"";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  {
    WebShellProgram p(s, data);
    ASSERT_TRUE(p.started()) << p.process().err();
    ASSERT_TRUE(add_folder(p, a));
    ASSERT_TRUE(add_folder(p, b));
    ASSERT_TRUE(wait_until([&] { return keyword_files(p) >= 5; }, 60s));
    p.process().signal(SIGTERM);
    ASSERT_EQ(p.process().wait(kStopBound), 0) << p.process().err();
  }

  drive.hang();
  {
    const auto t0 = std::chrono::steady_clock::now();
    WebShellProgram p(s, data);
    ASSERT_TRUE(p.started()) << p.process().err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kAnswerBound);
    // The start's scan of A gives the share up and takes in the rest.
    ASSERT_TRUE(wait_until([&] { return unread_lines() > 0; }, 60s)) << log_text(data);
    std::this_thread::sleep_for(2s);  // past the start's scans: what comes now only watching finds
    write_text(b / "berry.txt", "berry compote notes");
    write_text(a / "apple.txt", "apple crumble notes");
    EXPECT_TRUE(wait_until([&] { return finds(p, "berry", "berry.txt"); }, kAnswerBound)) << "another source";
    EXPECT_TRUE(wait_until([&] { return finds(p, "apple", "apple.txt"); }, kAnswerBound)) << "A outside the share";
    EXPECT_TRUE(finds(p, "quince", "q0.txt")) << "the share's files are kept while it hangs";
    stop_in_time(p);
    expect_closed_in_order(data);
  }

  {
    const size_t unread_before = unread_lines();
    WebShellProgram p(s, data);
    ASSERT_TRUE(p.started()) << p.process().err();
    ASSERT_TRUE(wait_until([&] { return unread_lines() > unread_before; }, 60s)) << log_text(data);
    drive.answer();
    write_text(share / "docs" / "pear.txt", "pear tart notes");
    EXPECT_TRUE(wait_until([&] { return finds(p, "pear", "pear.txt"); }, 60s)) << "the share once it answers";
    EXPECT_TRUE(finds(p, "quince", "q0.txt"));
    stop_in_time(p);
    expect_closed_in_order(data);
  }
}

TEST(HungDrive, ANewDriveMountedWhereAHungOneWasIsRead) {
  Scratch s;
  HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  write_text(drive.root() / "docs" / "quince.txt", "quince jam recipe");
  WebShellProgram p(s, s / "library");
  ASSERT_TRUE(p.started()) << p.process().err();
  ASSERT_TRUE(add_folder(p, drive.root() / "docs"));
  ASSERT_TRUE(wait_until([&] { return finds(p, "quince", "quince.txt"); }, 60s));

  drive.hang();
  ASSERT_TRUE(wait_until([&] { return only_source_status(p) == "offline"; }, 60s));
  ASSERT_TRUE(drive.mount_another()) << "no second NTFS drive could be mounted";
  write_text(drive.root() / "docs" / "plum.txt", "plum blossom notes");
  EXPECT_TRUE(wait_until([&] { return finds(p, "plum", "plum.txt"); }, 60s)) << only_source_status(p);

  p.process().signal(SIGTERM);
  EXPECT_EQ(p.process().wait(kStopBound), 0) << p.process().err();
}

std::string release_program() {
  if (const char* p = std::getenv("QV_RELEASE_PROGRAM")) return p;
  return (fs::path(QV_SOURCE_DIR) / "build" / "release" / "app" / "quarvel").string();
}

// Whether a row's program is there; one that is not is said and its row passed over.
bool program_built(const std::string& program) {
  if (fs::exists(program)) return true;
  std::cout << "no program at " << program << " (scripts/test builds it); row skipped\n";
  return false;
}

// The reader processes `parent` started, by process id.
std::vector<pid_t> readers_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces, the fields after it do not.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != "qv-doc-reader") continue;
    if (std::atol(stat.c_str() + close + 4) == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST(HungDrive, AStopDuringAHungCopyLetsTheNextStartServeItsPage) {
  // Copies to a storage location on the drive run when it stops answering, so
  // a copy's thread waits in a request the drive's driver has already taken:
  // the kernel holds it even against SIGKILL, and the stopped program cannot
  // end while it waits. The next start on the same data folder must still
  // serve its page, and no reader of the stopped program may be left; so too
  // after a kill, which leaves the killed program's files (its claim and its
  // library among them) held for as long as the drive hangs, and for a start
  // made while a stop waits for a command the drive holds.
  enum class Holds { copies, command };
  const struct {
    const char* what;
    std::string program;
    int sig;
    Holds holds;
    std::chrono::milliseconds start_after;  // from the signal to the next start
  } rows[] = {
      {"test build", program_path(), SIGTERM, Holds::copies, 0ms},
      {"release build", release_program(), SIGTERM, Holds::copies, 0ms},
      {"killed during hung copies", program_path(), SIGKILL, Holds::copies, 0ms},
      {"a start during a stop whose command the drive holds", program_path(), SIGTERM, Holds::command, 300ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!program_built(row.program)) continue;
    Scratch s;
    // Declared before the drive, so the drive's driver is ended (and the
    // program it holds with it) before they are waited for.
    std::optional<WebShellProgram> stopped, next;
    std::jthread held_call;
    HungDrive drive(s.root(), 512u << 20);
    if (!drive.usable()) GTEST_SKIP() << drive.why_not();
    fs::create_directories(drive.root() / "store");
    const fs::path data = s / "library", docs = s / "docs";
    for (int i = 0; i < 3; ++i) write_text(docs / ("walnut" + std::to_string(i) + ".txt"), "walnut harvest notes");
    if (row.holds == Holds::copies) {
      // Old Office files are known by their names only: copied, never read.
      std::mt19937 rng(5);
      std::string bytes(64u << 20, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      for (int i = 0; i < 3; ++i) write_text(docs / ("big" + std::to_string(i) + ".doc"), bytes);
    }

    stopped.emplace(s, data, row.program);
    WebShellProgram& p = *stopped;
    ASSERT_TRUE(p.started()) << p.process().err();
    ASSERT_TRUE(add_folder(p, docs));
    ASSERT_TRUE(wait_until([&] { return keyword_files(p) >= 3; }, 120s));
    std::vector<pid_t> readers;
    if (row.holds == Holds::copies) {
      ASSERT_TRUE(add_removable(p, drive.root() / "store"));
      LibraryFile lib(data);
      const std::string location = lib.one("SELECT id FROM storage_location WHERE kind='removable'");
      JsonArray file_ids;
      for (const auto& r : lib.rows("SELECT id FROM file WHERE name LIKE 'big%.doc'")) file_ids.push_back(Json(r[0]));
      lib.close();
      ASSERT_FALSE(location.empty());
      ASSERT_EQ(file_ids.size(), 3u);
      auto copies = p.call("files.save_copies", Json::object({{"fileIds", Json(std::move(file_ids))},
                                                               {"locationIds", Json(JsonArray{Json(location)})}}));
      ASSERT_TRUE(copies) << copies.error();
      // The drive stops answering while a copy writes to it.
      ASSERT_TRUE(wait_until([&] { return bytes_under(drive.root() / "store") >= (4u << 20); }, 120s));
      drive.hang();
      std::this_thread::sleep_for(500ms);
      readers = readers_of(p.process().pid());
      ASSERT_FALSE(readers.empty()) << "the documents were read without a reader process";
    } else {
      // A command that waits on the drive when the stop comes: the stop waits
      // for it a while before it gives it up.
      drive.hang();
      const std::string path = (drive.root() / "later").string();
      held_call = std::jthread([&p, path] {
        auto r = p.call("storage.add_removable", Json::object({{"path", Json(path)}}));
        (void)r;
      });
      std::this_thread::sleep_for(300ms);
    }

    const auto t0 = std::chrono::steady_clock::now();
    p.process().signal(row.sig);
    std::this_thread::sleep_for(row.start_after);
    next.emplace(s, data, row.program);
    ASSERT_TRUE(next->started()) << next->process().out() << next->process().err();
    httplib::Client c("127.0.0.1", next->port());
    auto page = c.Get("/");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    std::cout << row.what << ": page served " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the stop\n";
    EXPECT_LT(took, kRestartBound);
    const std::string log = log_text(data);
    if (row.sig == SIGTERM) {
      for (pid_t r : readers) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(r))) << "reader " << r << " is left";
      EXPECT_TRUE(log.find("\tClosed normally\n") != std::string::npos || log.find("\t正常关闭\n") != std::string::npos)
          << log;
    }
    // The library works for the next start whatever the stopped one still holds.
    write_text(s / "more" / "hazel.txt", "hazel grove notes");
    ASSERT_TRUE(add_folder(*next, s / "more"));
    EXPECT_TRUE(wait_until([&] { return finds(*next, "hazel", "hazel.txt"); }, 60s));

    next->process().signal(SIGTERM);
    EXPECT_EQ(next->process().wait(kStopBound), 0) << next->process().err();
    if (held_call.joinable()) held_call.join();
  }
}

TEST(HungDrive, AStopDuringAMailCopyToAHungDriveIsCleanAndTheNextStartServesItsPage) {
  // A saved mail copy writes its parts to a storage location on the drive when
  // it stops answering. The stop must not wait for the drive: it ends cleanly,
  // and the next start serves its page and takes the copy up as interrupted.
  namespace mt = qv::mail::test;
  constexpr const char* kAppPassword = "abcdefghijklmnop";
  constexpr auto kCleanStop = 5s;
  const struct {
    const char* what;
    std::string program;
  } rows[] = {{"test build", program_path()}, {"release build", release_program()}};
  setenv("SSL_CERT_FILE", (mt::test_pki().dir / "ca.crt").c_str(), 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!program_built(row.program)) continue;
    Scratch s;
    mt::Dovecot server;
    server.set_password(kAppPassword);
    const int64_t at = std::time(nullptr) - 3600;
    server.seed(mail_with_attachment(20u << 20, at), "", at);
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
    std::optional<WebShellProgram> stopped, next;
    HungDrive drive(s.root(), 256u << 20);
    if (!drive.usable()) GTEST_SKIP() << drive.why_not();
    const fs::path store = drive.root() / "store", data = s / "library";
    fs::create_directories(store);

    stopped.emplace(s, data, row.program);
    WebShellProgram& p = *stopped;
    ASSERT_TRUE(p.started()) << p.process().err();
    auto added = add_test_mail_account(p, server.port(), kAppPassword);
    ASSERT_TRUE(added) << added.error();
    ASSERT_TRUE(add_removable(p, store));
    LibraryFile lib(data);
    // The first check has indexed the message and marked the account connected.
    ASSERT_TRUE(wait_until([&] { return lib.one("SELECT status FROM mail_account") == "ok"; }, 120s));
    ASSERT_FALSE(lib.one("SELECT id FROM mail_b_source").empty());
    const std::string source = lib.one("SELECT id FROM mail_b_source");
    const std::string location = lib.one("SELECT id FROM storage_location WHERE kind='removable'");
    ASSERT_FALSE(location.empty());
    auto copy = p.call("mail.b_favorite", Json::object({{"sourceId", Json(source)}, {"locationId", Json(location)}}));
    ASSERT_TRUE(copy) << copy.error();
    const std::string id = *copy->find("id")->as_string();
    // The drive stops answering while the copy writes to it.
    ASSERT_TRUE(wait_until([&] { return bytes_under(store) >= (2u << 20); }, 120s))
        << lib.one("SELECT status||' '||COALESCE(error,'') FROM mail_b_copy WHERE id='" + id + "'");
    drive.hang();
    ASSERT_EQ(lib.one("SELECT status FROM mail_b_copy WHERE id='" + id + "'"), "running");
    lib.close();
    std::this_thread::sleep_for(300ms);

    const auto t0 = std::chrono::steady_clock::now();
    p.process().signal(SIGTERM);
    const auto closed = [&] {
      const std::string log = log_text(data);
      return log.find("\tClosed normally\n") != std::string::npos || log.find("\t正常关闭\n") != std::string::npos;
    };
    const bool clean = wait_until([&] { return closed() && !fs::exists(data / ".running"); }, kStopBound);
    const auto stop_took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(clean) << log_text(data);
    EXPECT_LT(stop_took, kCleanStop);
    const auto t1 = std::chrono::steady_clock::now();
    next.emplace(s, data, row.program);
    ASSERT_TRUE(next->started()) << next->process().out() << next->process().err();
    httplib::Client c("127.0.0.1", next->port());
    auto page = c.Get("/");
    const auto page_took = std::chrono::steady_clock::now() - t1;
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_LT(page_took, kAnswerBound);
    std::cout << row.what << ": closed normally " << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()
              << " ms after the stop, next page served "
              << std::chrono::duration_cast<std::chrono::milliseconds>(page_took).count() << " ms after that\n";
    // Nothing of the copy is lost: the start's recovery fails it as interrupted, to be retried.
    EXPECT_EQ(lib.one("SELECT status||'|'||COALESCE(error,'') FROM mail_b_copy WHERE id='" + id + "'"),
              "failed|上次收藏在关闭前中断；可以重试。");
    lib.close();

    next->process().signal(SIGTERM);
    EXPECT_EQ(next->process().wait(kStopBound), 0) << next->process().err();
  }
  unsetenv("SSL_CERT_FILE");
}

TEST(HungDrive, PartialCopiesLeftOnADriveThatHungAtTheStartGoOnceItAnswers) {
  // A start made while the drive of a storage location hangs cannot clear the
  // partial copies an earlier run left there; they go once the drive answers.
  constexpr auto kCleanedBound = 60s;
  const struct {
    const char* what;
    std::string program;
  } rows[] = {{"test build", program_path()}, {"release build", release_program()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!program_built(row.program)) continue;
    Scratch s;
    std::optional<WebShellProgram> later;
    HungDrive drive(s.root());
    if (!drive.usable()) GTEST_SKIP() << drive.why_not();
    const fs::path store = drive.root() / "store", data = s / "library";
    fs::create_directories(store);
    {
      WebShellProgram p(s, data, row.program);
      ASSERT_TRUE(p.started()) << p.process().err();
      ASSERT_TRUE(add_removable(p, store));
      p.process().signal(SIGTERM);
      ASSERT_EQ(p.process().wait(kStopBound), 0) << p.process().err();
    }
    LibraryFile lib(data);
    const fs::path target = lib.one("SELECT target FROM storage_location WHERE kind='removable'");
    lib.close();
    ASSERT_FALSE(target.empty());
    fs::create_directories(target);
    const fs::path partial = target / "film.mkv.01890a5d-ac96-774b-bcce-b302099a8057.qvpart";
    write_text(partial, std::string(3u << 20, 'f'));
    write_text(target / "film.mkv", "a copy already saved");
    ::sync();
    drive.hang();
    later.emplace(s, data, row.program);
    ASSERT_TRUE(later->started()) << later->process().err();
    std::this_thread::sleep_for(3s);  // the start's clean-up has passed the drive over
    drive.answer();
    const auto t0 = std::chrono::steady_clock::now();
    const bool gone = wait_until([&] { return !fs::exists(partial); }, 90s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(gone);
    EXPECT_LT(took, kCleanedBound);
    EXPECT_TRUE(fs::exists(target / "film.mkv"));
    std::cout << row.what << ": partial copy removed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the drive answered\n";
    later->process().signal(SIGTERM);
    EXPECT_EQ(later->process().wait(kStopBound), 0) << later->process().err();
  }
}

}  // namespace
}  // namespace qv::app
