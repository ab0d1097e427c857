// The availability monitor on real folders: a source that comes back is
// announced and rescanned even when a rescan of the watcher saw it first, and
// the disk checks of a pass run while the library stays free for everyone else.
#include <chrono>
#include <future>

#include <signal.h>

#include "qv-core/core/settings.h"
#include "qv-parser/parser.h"
#include "qv-parser/reader_process.h"
#include "qv-parser/tests/held_read_drive.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

class AvailabilityMonitorTest : public JobsTest {
 protected:
  std::filesystem::path folder() { return dir.path() / "drive" / "docs"; }
  std::vector<std::string> notice_keys() {
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back(n.key.value_or(""));
    return out;
  }
};

TEST_F(AvailabilityMonitorTest, ASourceBackBeforeThePassIsStillAnnouncedAndRescanned) {
  const std::string src = add_source(folder());
  put(folder() / "a.txt", "alpha");
  queue_job("scan", std::nullopt, src);
  drain();
  const auto away = dir.path() / "unplugged";
  std::filesystem::rename(folder(), away);
  run_availability_pass(*core);
  ASSERT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "offline");

  // The drive returns and the folder watcher's own rescan runs before the monitor's next pass.
  std::filesystem::rename(away, folder());
  queue_job("scan", std::nullopt, src);
  drain();
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "offline");
  run_availability_pass(*core);
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "ok");
  EXPECT_EQ(notice_keys(), (std::vector<std::string>{"msg.source.disconnected", "msg.source.connected"}));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE title_key='msg.batch.replugged' AND source_id=?1", {src}),
            1);
  run_availability_pass(*core);
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(AvailabilityMonitorTest, TheDriveChecksOfAPassLeaveTheLibraryFree) {
  const std::string src = add_source(folder());
  exec(db(),
       "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
       "VALUES('f','ws_personal',?1,?2,'a.txt','txt',1,1,'keyword',1,1)",
       {src, (folder() / "a.txt").string()});
  exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,target,label,created_at) VALUES('U','ws_personal',"
             "'removable',?1,'U',1)",
       {(dir.path() / "usb" / "Keep").string()});
  ASSERT_TRUE(setting_put_string(db(), std::string(kSettingRemovableIdentityPrefix) + "U", "usb-1"));
  exec(db(), "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status) VALUES('c','ws_personal','f','U',"
             "'waiting_device')");
  std::filesystem::create_directories(dir.path() / "usb");
  // The drive's identity is read as a hung drive would answer: slowly. Meanwhile
  // another thread asks for the library.
  std::vector<std::future<void>> others;
  bool library_free = true;
  services->command.device_identity = [&](const std::string&) {
    others.push_back(std::async(std::launch::async, [&] { LibraryLock lk(*core); }));
    // A pass that held the library here would hold it for the whole wait.
    if (others.back().wait_for(30s) != std::future_status::ready) library_free = false;
    return std::optional<std::string>("usb-1");
  };
  run_availability_pass(*core);
  for (auto& f : others) f.wait();
  ASSERT_FALSE(others.empty());
  EXPECT_TRUE(library_free);
  EXPECT_EQ(notice_keys(), std::vector<std::string>{"msg.storage.resume"});
}

// A reader let go while its drive held it is reaped by the monitor's pass
// once its drive goes, with no document read after: an idle library keeps no
// ended reader.
TEST_F(AvailabilityMonitorTest, AReaderHeldByItsDriveIsReapedByThePassOnceTheDriveGoes) {
  parser::DocumentReaders* readers = parser::process_document_readers();
  ASSERT_NE(readers, nullptr) << "no reader program beside the PDF library";
  parser::test::HeldReadDrive drive(dir.path() / "mnt");
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  readers->end_idle();  // none left by an earlier reading
  std::atomic<bool> stop{false};
  auto reading = std::async(std::launch::async,
                            [&] { return readers->read(drive.file(), parser::worker_limits(), &stop); });
  for (int i = 0; i < 3000 && drive.held_reads() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(drive.held_reads(), 0) << "the reader never reached the drive";
  stop = true;
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  ASSERT_FALSE(reading.get());
  // The one reader of this process still held: the busy list is empty again.
  const std::vector<pid_t> held = readers->live_processes();
  ASSERT_EQ(held.size(), 1u);

  drive.close();
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    run_availability_pass(*core);
    reaped = ::kill(held[0], 0) != 0;  // a zombie not reaped still takes a signal
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped) << "the ended reader stayed a zombie";
}

}  // namespace
}  // namespace qv::testing
