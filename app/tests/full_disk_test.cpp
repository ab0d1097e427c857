// The program with its data folder's disk full: a small tmpfs mounted as the
// data folder's disk in the test's own mount namespace (nothing else on the
// machine sees it), filled until a document's keyword index no longer fits.
// Skipped, with the reason, where no such mount can be made (no root).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/private_mounts.h"
#include "app/tests/program_runner.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

// Room left on the disk for the scan's few rows; the document's index needs
// several times more.
constexpr uint64_t kHeadroom = 768u << 10;

// The keys of the notices the program pushes, read from its event stream.
class NoticeWatch {
 public:
  NoticeWatch(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(300, 0);
    reader_ = std::thread([this, token] {
      std::string text;
      client_.Get(("/events?token=" + token).c_str(), [&](const char* data, size_t n) {
        text.append(data, n);
        for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
          const std::string frame = text.substr(0, end);
          if (frame.rfind("event: qv://notice\n", 0) != 0) continue;
          const size_t at = frame.find("data: ");
          if (at == std::string::npos) continue;
          auto notice = json_value_from_str(std::string_view(frame).substr(at + 6));
          const Json* key = notice ? notice->find("key") : nullptr;
          std::lock_guard lk(mu_);
          keys_.push_back(key && key->as_string() ? *key->as_string() : "");
        }
        return !stop_.load();
      });
    });
  }
  ~NoticeWatch() {
    stop_ = true;
    client_.stop();
    if (reader_.joinable()) reader_.join();
  }
  size_t count(const std::string& key) {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count(keys_.begin(), keys_.end(), key));
  }

 private:
  httplib::Client client_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> keys_;
};

// Writes `path` until the disk holding it has about `leave` bytes free.
void fill_disk(const fs::path& path, uint64_t leave) {
  struct statvfs v {};
  ASSERT_EQ(::statvfs(path.parent_path().c_str(), &v), 0);
  const uint64_t free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  ASSERT_GT(free, leave);
  std::ofstream out(path, std::ios::binary);
  const std::string block(1u << 16, 'f');
  for (uint64_t left = free - leave; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Files still waiting to be read whose jobs have all ended: nothing will ever read them.
constexpr const char* kStranded =
    "SELECT COUNT(*) FROM file f WHERE f.state IN ('queued','parsing') AND f.deleted_at IS NULL AND NOT EXISTS("
    "SELECT 1 FROM job j WHERE j.file_id=f.id AND j.status IN ('queued','running'))";

TEST(FullDisk, AStepThatFailsOnAFullDiskLeavesNoFileWaitingAndSaysTheDiskIsFullEachTimeItFills) {
  const std::string why = enter_private_mounts();
  if (!why.empty()) GTEST_SKIP() << why;
  Scratch s;
  const fs::path disk = s / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=48m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  // Two megabytes of words that are all different: an index far larger than the room left.
  std::string text;
  for (uint64_t i = 0; text.size() < (2u << 20); ++i) text += "w" + std::to_string(i * 7919 + 13) + "q ";
  write_text(s / "docs" / "morisawa.txt", text);

  const fs::path data = disk / "library";
  WebShellProgram p(s, data);
  ASSERT_TRUE(p.started()) << p.process().err();
  NoticeWatch notices(p.port(), p.token());
  ASSERT_TRUE(p.call("snapshot.get", Json::object()));
  fill_disk(disk / "filler", kHeadroom);
  ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json((s / "docs").string())}})));

  // Said once as such, while the disk is still full.
  EXPECT_TRUE(wait_until([&] { return notices.count("msg.fail.space") >= 1; }, 120s)) << "the person is told";
  EXPECT_EQ(notices.count("msg.fail.space"), 1u);

  // The failure may not fit on the full disk itself; once there is room it is
  // written, in this run, and nothing is left waiting.
  fs::remove(disk / "filler");
  LibraryFile lib(data);
  const bool settled = wait_until(
      [&] {
        return lib.count("SELECT COUNT(*) FROM file") >= 1 &&
               lib.count("SELECT COUNT(*) FROM job WHERE status IN ('queued','running')") == 0;
      },
      120s);
  EXPECT_TRUE(settled) << lib.one("SELECT group_concat(kind||':'||status) FROM job") << "\n"
                       << lib.one("SELECT group_concat(state) FROM file") << "\n"
                       << log_text(data);
  EXPECT_EQ(lib.count(kStranded), 0) << "a file waits for a job that has ended";
  EXPECT_EQ(lib.one("SELECT state||' '||ifnull(error_key,'') FROM file WHERE path LIKE '%morisawa.txt'"),
            "failed msg.fail.space");
  // The task shows why.
  EXPECT_TRUE(wait_until(
      [&] {
        auto snap = p.call("snapshot.get", Json::object());
        const Json* tasks = snap ? snap->find("tasks") : nullptr;
        return tasks && json_write(*tasks).find("msg.fail.space") != std::string::npos;
      },
      30s));

  // With room again, "retry failed" reads the file.
  ASSERT_TRUE(p.call("index.retry_failed", Json::object()));
  EXPECT_TRUE(wait_until(
      [&] { return lib.one("SELECT state FROM file WHERE path LIKE '%morisawa.txt'") == "keyword"; }, 120s))
      << lib.one("SELECT state||' '||ifnull(error_key,'') FROM file");
  EXPECT_EQ(notices.count("msg.fail.space"), 1u);

  // Room came back and the file was read: a disk that fills again is told
  // again. The folder is added while there is room, and read once the disk is
  // full; its document is larger than the first, so it cannot fit in the room
  // the library's files kept from it.
  write_text(s / "docs2" / "tanabe.txt", text + text + text);
  ASSERT_TRUE(p.call("index.pause", Json::object({{"on", Json(true)}})));
  ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json((s / "docs2").string())}})));
  fill_disk(disk / "filler", kHeadroom);
  // The workers take the flag at once, whether or not the setting fits on the disk.
  (void)p.call("index.pause", Json::object({{"on", Json(false)}}));
  EXPECT_TRUE(wait_until([&] { return notices.count("msg.fail.space") >= 2; }, 120s))
      << "the person is told again\n"
      << lib.one("SELECT group_concat(name||' '||state||' '||ifnull(error_key,''),'; ') FROM file") << "\n"
      << log_text(data);
  EXPECT_EQ(notices.count("msg.fail.space"), 2u);
  fs::remove(disk / "filler");
  lib.close();
  p.process().signal(SIGTERM);
  EXPECT_EQ(p.process().wait(60s), 0) << p.process().err();
}

// A start with the library on a disk with no room left: the box asks for
// space, which mends it, and never for a restart, which does not, whichever
// words SQLite found for the refused write.
TEST(FullDisk, AStartOnAFullDiskAsksForSpaceNotForARestart) {
  const std::string why = enter_private_mounts();
  if (!why.empty()) GTEST_SKIP() << why;
  Scratch s;
  const fs::path disk = s / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path data = disk / "library";
  {
    WebShellProgram first(s, data);
    ASSERT_TRUE(first.started()) << first.process().err();
    ASSERT_TRUE(first.call("snapshot.get", Json::object()));
    first.process().signal(SIGTERM);
    ASSERT_EQ(first.process().wait(60s), 0) << first.process().err();
  }
  fill_disk(disk / "filler", 0);

  auto env = isolated_env(s);
  env["QV_WEB_SHELL"] = "0";
  env["QV_DATA_DIR"] = data.string();
  Process again({}, env);
  const auto code = again.wait(120s);
  ASSERT_TRUE(code) << "the program did not end";
  ASSERT_NE(*code, 0) << again.out();
  EXPECT_NE(again.err().find("清出一些空间"), std::string::npos) << again.err();
  EXPECT_NE(again.err().find("Free up some space"), std::string::npos) << again.err();
  EXPECT_EQ(again.err().find("重启电脑"), std::string::npos) << again.err();
  EXPECT_EQ(again.err().find("Restart your computer"), std::string::npos) << again.err();
}

}  // namespace
}  // namespace qv::app
