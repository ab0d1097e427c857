// The program with the session's Documents folder (user-dirs.dirs) on a drive
// that stops answering, and no note saved yet: the default folders under
// Documents (notes, collection) are only named at the start and found by a
// look later, so a first start serves its page, the snapshot and the note
// commands answer, and the program says where it could not look. Skipped, with
// the reason, where no hung drive can be made (no root, no FUSE, no ntfs-3g).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/tests/hung_drive.h"
#include "app/tests/program_runner.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace qv::app::testing::hung;
using namespace std::chrono_literals;

// Generous bounds on a shared, sanitized test build; a program that waits for
// the hung drive waits for as long as it hangs, far past them.
constexpr auto kFoundBound = 90s;
constexpr auto kStopBound = 20s;

// The program says where it could not look, in either language.
bool told_where(const fs::path& data, const fs::path& documents) {
  const std::string log = log_text(data);
  return log.find(documents.string()) != std::string::npos &&
         (log.find("默认文件夹") != std::string::npos || log.find("default notes and collection") != std::string::npos);
}

TEST(HungDocuments, AFirstStartWithDocumentsOnAHungDriveServesItsPageAndEveryCallAnswers) {
  Scratch s;
  HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  const fs::path documents = drive.root() / "Documents";
  fs::create_directories(documents);
  write_text(s / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + documents.string() + "\"\n");
  write_text(s / "local" / "plum.txt", "plum blossom notes");
  ::sync();
  drive.hang();
  const fs::path data = s / "library";

  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "a first start on a new data folder" : "a later start");
    WebShellProgram p(s, data);
    ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
    for (const char* cmd : {"snapshot.get", "note.folders", "files.list", "fs.candidates"}) {
      auto r = p.call(cmd, Json::object());
      EXPECT_TRUE(r.has_value()) << cmd << ": " << r.error();
    }
    auto saved = p.call("note.save", Json::object({{"title", Json("Plan")}, {"body", Json("x")}}));
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find("err.core.driveNotAnswering"), std::string::npos) << saved.error();
    if (first) {
      // Work on a local folder goes on.
      EXPECT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json((s / "local").string())}})));
      EXPECT_TRUE(wait_until([&] { return finds(p, "plum", "plum.txt"); }, kFoundBound));
      EXPECT_TRUE(wait_until([&] { return told_where(data, documents); }, kFoundBound)) << log_text(data);
    }
    p.process().signal(SIGTERM);
    EXPECT_EQ(p.process().wait(kStopBound), 0) << p.process().err();
    EXPECT_TRUE(closed_normally(data)) << log_text(data);
    EXPECT_EQ(log_text(data).find("did not end"), std::string::npos) << log_text(data);
  }
  drive.answer();
}

// The session's settings folder (~/.config, linked to a share as dotfiles kept
// on a NAS are) on a drive that stops answering, the data folder local: the
// settings are read only through a drive look beside, so a first start serves
// its page, snapshots and commands answer, a local folder is added and found,
// and the stop is clean.
TEST(HungDocuments, SettingsOnAHungDriveHoldNoStartSnapshotOrStop) {
  Scratch s;
  HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  fs::create_directories(drive.root() / "config" / "autostart");
  write_text(drive.root() / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  fs::create_directory_symlink(drive.root() / "config", s / "config");
  write_text(s / "local" / "plum.txt", "plum blossom notes");
  ::sync();
  drive.hang();
  const fs::path data = s / "library";

  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "a first start on a new data folder" : "a later start");
    WebShellProgram p(s, data);
    ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
    for (const char* cmd : {"snapshot.get", "note.folders", "files.list", "fs.candidates", "autostart.get"}) {
      auto r = p.call(cmd, Json::object());
      EXPECT_TRUE(r.has_value()) << cmd << ": " << r.error();
    }
    EXPECT_TRUE(p.call("fs.estimate", Json::object({{"path", Json((s / "local").string())}})));
    if (first) {
      EXPECT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json((s / "local").string())}})));
      EXPECT_TRUE(wait_until([&] { return finds(p, "plum", "plum.txt"); }, kFoundBound));
    }
    EXPECT_TRUE(p.call("snapshot.get", Json::object()));
    p.process().signal(SIGTERM);
    EXPECT_EQ(p.process().wait(kStopBound), 0) << p.process().err();
    EXPECT_TRUE(closed_normally(data)) << log_text(data);
  }
  drive.answer();
}

}  // namespace
}  // namespace qv::app
