// The real program with a drive that stops answering in the middle of each
// kind of work it does on a drive: whatever the drive holds, work on the local
// disk goes on, a stop ends the run in order, and the next start serves its
// page. One row per kind of work.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "app/tests/hung_drive.h"
#include "app/tests/mail_message.h"
#include "app/tests/program_runner.h"
#include "qv-base/json.h"
#include "qv-mail/tests/mail_test_support.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace qv::app::testing::hung;
using namespace std::chrono_literals;
namespace mt = qv::mail::test;

// The sanitized test build on a shared machine: each bound is a few times what
// the release program needs.
constexpr auto kFoundBound = 30s;    // a new local file, from its writing to a search hit
constexpr auto kStopBound = 10s;     // SIGTERM to the process's end
constexpr auto kRestartBound = 30s;  // the next start, to its page
constexpr auto kAnswerBound = 10s;   // a command that looks at the hung drive
// Room for the set-up's own work, while the drive still answers.
constexpr auto kSetUpBound = 120s;

enum class Work {
  Watching,
  Scanning,
  Hashing,
  Reading,
  FileCopy,
  MailCopy,
  AddingLocation,
  AvailabilityCheck,
  PartialCleanUp,
};

struct Row {
  const char* name;
  Work work;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

constexpr const char* kAppPassword = "abcdefghijklmnop";

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

std::string storage_status(WebShellProgram& p) {
  auto snap = p.call("snapshot.get", Json::object());
  const Json* storages = snap ? member(*snap, "storages") : nullptr;
  if (!storages || !storages->is_array()) return "";
  for (const Json& st : *storages->as_array())
    if (text_of(member(st, "kind")) == "removable") return text_of(member(st, "status"));
  return "";
}

// Whether the process `pid` is gone or only finishing its exit: its main
// thread has exited (a zombie, or no such process).
bool only_ending(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

class HungDriveWork : public ::testing::TestWithParam<Row> {};

TEST_P(HungDriveWork, LocalWorkGoesOnTheStopIsCleanAndTheNextStartServesItsPage) {
  const Work work = GetParam().work;
  Scratch s;
  const fs::path data = s / "library";
  // The source the new file is written to. A drive inside a source holds that
  // source's walk and watches: its own files outside the drive must still be
  // found. Elsewhere the drive is apart and the new file goes to another
  // local source.
  const bool inside_source = work == Work::Watching || work == Work::Scanning;
  const fs::path with_drive = s / "shared";
  const fs::path local = work == Work::Scanning ? with_drive : s / "local";
  // Declared before the drive, so that the drive's driver is ended (and a
  // program it holds with it) before they are waited for.
  std::optional<WebShellProgram> run, next;
  std::optional<mt::Dovecot> mail;
  const bool big = work == Work::FileCopy || work == Work::MailCopy || work == Work::Hashing;
  HungDrive drive(inside_source ? with_drive : s.root(), big ? 512u << 20 : 16u << 20);
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  write_text(local / "plum.txt", "plum blossom notes");
  write_text(with_drive / "pear.txt", "pear orchard notes");
  for (int i = 0; i < 4; ++i) write_text(drive.root() / "docs" / ("q" + std::to_string(i) + ".txt"), "quince jam");
  fs::create_directories(drive.root() / "store");
  const std::string store = (drive.root() / "store").string();

  // The program trusts the mail server's test certificate through its environment.
  if (work == Work::MailCopy) setenv("SSL_CERT_FILE", (mt::test_pki().dir / "ca.crt").c_str(), 1);
  run.emplace(s, data);
  WebShellProgram* p = &*run;
  ASSERT_TRUE(p->started()) << p->process().err();
  ASSERT_TRUE(p->call("fs.add_folder", Json::object({{"path", Json(local.string())}})));
  if (work != Work::Scanning) {
    ASSERT_TRUE(wait_until([&] { return finds(*p, "plum", "plum.txt"); }, kSetUpBound));
  }

  switch (work) {
    case Work::Watching:
      // The source holding the drive is added while the drive hangs: its
      // watches walk into the drive.
      drive.hang();
      ASSERT_TRUE(p->call("fs.add_folder", Json::object({{"path", Json(with_drive.string())}})));
      break;
    case Work::Scanning:
      ASSERT_TRUE(wait_until([&] { return keyword_files(*p) >= 6; }, kSetUpBound));
      drive.hang();
      ASSERT_TRUE(p->call("index.rescan", Json::object()));
      // Past the start of the walk, short of a look's give-up.
      std::this_thread::sleep_for(1s);
      break;
    case Work::Hashing: {
      // Large text files: a file's hash, read once its text is in, is under
      // way on the drive when it stops answering.
      std::string text;
      while (text.size() < (24u << 20)) text += "quince jam and pear cider\n";
      for (int i = 0; i < 3; ++i) write_text(drive.root() / "docs" / ("big" + std::to_string(i) + ".txt"), text);
      ASSERT_TRUE(p->call("fs.add_folder", Json::object({{"path", Json((drive.root() / "docs").string())}})));
      LibraryFile lib(data);
      ASSERT_TRUE(wait_until([&] { return lib.count("SELECT COUNT(*) FROM file WHERE state='parsing'") > 0; },
                             kSetUpBound));
      lib.close();
      std::this_thread::sleep_for(1s);
      drive.hang();
      break;
    }
    case Work::Reading:
      ASSERT_TRUE(p->call("fs.add_folder", Json::object({{"path", Json((drive.root() / "docs").string())}})));
      ASSERT_TRUE(wait_until([&] { return keyword_files(*p) >= 5; }, kSetUpBound));
      // Every file is read again once the workers go on, those on the drive first.
      ASSERT_TRUE(p->call("index.pause", Json::object({{"on", Json(true)}})));
      ASSERT_TRUE(p->call("index.rebuild", Json::object()));
      drive.hang();
      ASSERT_TRUE(p->call("index.pause", Json::object({{"on", Json(false)}})));
      break;
    case Work::FileCopy: {
      // Old Office files are known by their names only: copied, never read.
      const std::string bytes = random_bytes(64u << 20, 5);
      for (int i = 0; i < 3; ++i) write_text(local / ("big" + std::to_string(i) + ".doc"), bytes);
      ASSERT_TRUE(p->call("index.rescan", Json::object()));
      ASSERT_TRUE(p->call("storage.add_removable", Json::object({{"path", Json(store)}})));
      LibraryFile lib(data);
      ASSERT_TRUE(wait_until([&] { return lib.count("SELECT COUNT(*) FROM file WHERE name LIKE 'big%.doc'") == 3; },
                             kSetUpBound));
      const std::string location = lib.one("SELECT id FROM storage_location WHERE kind='removable'");
      JsonArray file_ids;
      for (const auto& r : lib.rows("SELECT id FROM file WHERE name LIKE 'big%.doc'")) file_ids.push_back(Json(r[0]));
      lib.close();
      auto copies = p->call("files.save_copies", Json::object({{"fileIds", Json(std::move(file_ids))},
                                                                {"locationIds", Json(JsonArray{Json(location)})}}));
      ASSERT_TRUE(copies) << copies.error();
      ASSERT_TRUE(wait_until([&] { return bytes_under(store) >= (4u << 20); }, kSetUpBound));
      drive.hang();
      break;
    }
    case Work::MailCopy: {
      mail.emplace();
      mail->set_password(kAppPassword);
      const int64_t at = std::time(nullptr) - 3600;
      mail->seed(mail_with_attachment(20u << 20, at), "", at);
      std::string why;
      ASSERT_TRUE(mail->start(why)) << why;
      auto added = add_test_mail_account(*p, mail->port(), kAppPassword);
      ASSERT_TRUE(added) << added.error();
      ASSERT_TRUE(p->call("storage.add_removable", Json::object({{"path", Json(store)}})));
      LibraryFile lib(data);
      ASSERT_TRUE(wait_until([&] { return lib.one("SELECT status FROM mail_account") == "ok"; }, kSetUpBound));
      const std::string source = lib.one("SELECT id FROM mail_b_source");
      const std::string location = lib.one("SELECT id FROM storage_location WHERE kind='removable'");
      lib.close();
      ASSERT_FALSE(source.empty());
      auto r = p->call("mail.b_favorite", Json::object({{"sourceId", Json(source)}, {"locationId", Json(location)}}));
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(wait_until([&] { return bytes_under(store) >= (2u << 20); }, kSetUpBound));
      drive.hang();
      break;
    }
    case Work::AddingLocation: {
      drive.hang();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = p->call("storage.add_removable", Json::object({{"path", Json(store)}}));
      const int64_t took = ms_since(t0);
      std::cout << "storage.add_removable on the hung drive answered in " << took << " ms\n";
      ASSERT_FALSE(r) << json_write(*r);
      EXPECT_NE(r.error().find("err.core.locationUnavailable"), std::string::npos) << r.error();
      EXPECT_LT(took, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerBound).count());
      break;
    }
    case Work::AvailabilityCheck:
      ASSERT_TRUE(p->call("fs.add_folder", Json::object({{"path", Json((drive.root() / "docs").string())}})));
      ASSERT_TRUE(p->call("storage.add_removable", Json::object({{"path", Json(store)}})));
      ASSERT_TRUE(wait_until([&] { return keyword_files(*p) >= 5; }, kSetUpBound));
      drive.hang();
      EXPECT_TRUE(wait_until([&] { return storage_status(*p) == "offline"; }, kSetUpBound)) << storage_status(*p);
      break;
    case Work::PartialCleanUp: {
      ASSERT_TRUE(p->call("storage.add_removable", Json::object({{"path", Json(store)}})));
      // What a copy cut short by a crash leaves in its location.
      write_text(drive.root() / "store" / "览匣" / "plans.pdf.01890a5d-ac96-774b-bcce-b302099a8057.qvpart",
                 random_bytes(1u << 20, 3));
      p->process().signal(SIGTERM);
      ASSERT_EQ(p->process().wait(kSetUpBound), 0) << p->process().err();
      run.reset();
      // The start after the crash looks for partial files in a location that does not answer.
      drive.hang();
      run.emplace(s, data);
      p = &*run;
      ASSERT_TRUE(p->started()) << p->process().err();
      break;
    }
  }

  // A new file in a local source is noticed, read and found.
  write_text(local / "fig.txt", "fig harvest notes");
  const auto written = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return finds(*p, "fig", "fig.txt"); }, kFoundBound));
  std::cout << GetParam().name << ": new local file found after " << ms_since(written) << " ms\n";

  const auto stop = std::chrono::steady_clock::now();
  p->process().signal(SIGTERM);
  // The program has ended once its main thread has exited; a thread the
  // kernel still holds in a write to the hung drive keeps the process from
  // being reaped until the drive answers, and holds nothing of ours.
  const pid_t pid = p->process().pid();
  // The threads as they were when the stop's wait for them ended, if one was left.
  std::string left;
  EXPECT_TRUE(wait_until(
      [&] {
        if (left.empty() && log_text(data).find("did not end at shutdown") != std::string::npos) left = threads_of(pid);
        return closed_normally(data) && only_ending(pid);
      },
      kStopBound))
      << log_text(data) << "threads when one was left:\n" << left;
  if (const auto code = p->process().wait(std::chrono::milliseconds(0))) {
    EXPECT_EQ(*code, 0);
  }
  std::cout << GetParam().name << ": stopped in " << ms_since(stop) << " ms\n";
  EXPECT_TRUE(closed_normally(data)) << log_text(data);
  EXPECT_FALSE(fs::exists(data / ".running")) << "the next start would run the full integrity check";

  const auto again = std::chrono::steady_clock::now();
  next.emplace(s, data);
  ASSERT_TRUE(next->started()) << next->process().out() << next->process().err();
  httplib::Client c("127.0.0.1", next->port());
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::cout << GetParam().name << ": next start served its page in " << ms_since(again) << " ms\n";
  EXPECT_LT(std::chrono::steady_clock::now() - again, kRestartBound);
  next->process().signal(SIGTERM);
  EXPECT_EQ(next->process().wait(kStopBound), 0) << next->process().err();
  if (work == Work::MailCopy) unsetenv("SSL_CERT_FILE");
}

INSTANTIATE_TEST_SUITE_P(EachKindOfWork, HungDriveWork,
                         ::testing::Values(Row{"Watching", Work::Watching}, Row{"Scanning", Work::Scanning},
                                           Row{"Hashing", Work::Hashing}, Row{"Reading", Work::Reading},
                                           Row{"FileCopy", Work::FileCopy}, Row{"MailCopy", Work::MailCopy},
                                           Row{"AddingLocation", Work::AddingLocation},
                                           Row{"AvailabilityCheck", Work::AvailabilityCheck},
                                           Row{"PartialCleanUp", Work::PartialCleanUp}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::app
