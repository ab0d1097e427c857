// Kits on a fake mount table: where they are looked for, their ranking and
// descriptions, and taking one component file from them.
#include "qv-core/engine/kits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "qv-core/state/on_demand.h"
#include "qv-core/state/threads.h"

#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_spawn.h"
#include "qv-core/tests/platform/ntfs_drive.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

void make_kit(const fs::path& kit, std::initializer_list<const char*> subs) {
  fs::create_directories(kit);
  for (const char* s : subs) fs::create_directories(kit / s);
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(EngineKits, FoundOnDrivesByKindAndRankedCompleteFirst) {
  ScratchDir dir;
  const fs::path d = dir.path() / "d", e = dir.path() / "e", net = dir.path() / "net", proc = dir.path() / "proc";
  DriveRoots roots{dir.path() / "mounts", dir.path() / "sys", dir.path() / "by-uuid"};
  std::ofstream(roots.mounts) << "/dev/qvtest-sda1 " << d.string() << " ext4 rw 0 0\n"
                              << "/dev/qvtest-sdb1 " << e.string() << " vfat rw 0 0\n"
                              << "server:/x " << net.string() << " nfs4 rw 0 0\n"
                              << "proc " << proc.string() << " proc rw 0 0\n";
  fs::create_directories(roots.sys_block / "qvtest-sdb1");
  std::ofstream(roots.sys_block / "qvtest-sdb1" / "removable") << "1\n";

  make_kit(d / "览匣离线组件" / "ai-engine", {"python", "wheels"});            // incomplete, at the root
  make_kit(e / "stuff" / "Morvanta Offline Components" / "ai-engine", {"python", "wheels", "models"});
  make_kit(e / "$sys" / "览匣离线组件" / "ai-engine", {"python", "wheels", "models"});
  make_kit(e / ".hidden" / "览匣离线组件" / "ai-engine", {"python", "wheels", "models"});
  make_kit(dir.path() / "elsewhere" / "览匣离线组件" / "ai-engine", {"python", "wheels", "models"});
  fs::create_directory_symlink(dir.path() / "elsewhere", e / "link");
  make_kit(d / "sub" / "Morvanta Offline Components" / "ai-engine", {"python"});
  // A network share is not looked at: a look at one that hangs would hold the program's end.
  make_kit(net / "Morvanta Offline Components" / "ai-engine", {"python"});
  make_kit(net / "sub" / "览匣离线组件" / "ai-engine", {"python", "wheels", "models"});
  make_kit(proc / "览匣离线组件" / "ai-engine", {"python", "wheels", "models"});
  make_kit(dir.path() / "prog" / "engine-kit", {"python", "wheels", "models"});

  auto kits = find_offline_kits(roots, dir.path() / "prog");
  const std::vector<std::string> want = {
      (e / "stuff" / "Morvanta Offline Components" / "ai-engine").string(),
      (dir.path() / "prog" / "engine-kit").string(),
      (d / "览匣离线组件" / "ai-engine").string(),
      (d / "sub" / "Morvanta Offline Components" / "ai-engine").string(),
  };
  EXPECT_EQ(kits, want);

  auto [complete, zh] = kit_status_text_zh(kits[3]);
  EXPECT_FALSE(complete);
  EXPECT_EQ(zh, "找到离线组件文件夹 " + kits[3] +
                    "，但里面没有 wheels、models 子文件夹，位置可能不对（应该是 <盘符>:\\Morvanta Offline "
                    "Components\\ai-engine，里面有 python、wheels、models）；能对上的文件照样从这里复制，对不上的改走网络");
  EXPECT_EQ(kit_status_text_en(kits[0]), "Offline components found: " + kits[0] +
                                             " (python, wheels and models subfolders all there); AI Engine files are "
                                             "copied from here first, no internet needed");

  // The kit beside the program is described as what it is, complete or not.
  const std::string beside = kits[1];
  EXPECT_EQ(kit_status_text_zh(beside),
            std::make_pair(true, "使用程序自带的离线组件：" + beside + "，AI 引擎文件从这里复制，不用联网"));
  EXPECT_EQ(kit_status_text_en(beside), "Using the offline components that come with the program: " + beside +
                                            "; AI Engine files are copied from here, no internet needed");
  fs::remove_all(fs::path(beside) / "models");
  EXPECT_EQ(kit_status_text_zh(beside),
            std::make_pair(false, "程序自带的离线组件 " + beside + " 不完整（没有 models 子文件夹）；能对上的文件照样从这里复制"));
  EXPECT_EQ(kit_status_text_en(beside), "The offline components that come with the program (" + beside +
                                            ") are incomplete (no models subfolder); matching files are still copied "
                                            "from here");
}

TEST(EngineKits, ADriveMountedInsideADiskIsLookedAtUnderItsOwnKeyAndCostsOneThreadWhileItHangs) {
  // A local disk with an ntfs-3g drive mounted one folder down (a NAS at
  // "/nas", a stick inside a data disk), the inner drive hung. The outer
  // disk's look never steps onto the inner one; the inner is looked at only
  // when removable, under its own key, and while it hangs that costs one
  // thread however often the search runs.
  const struct {
    const char* name;
    bool removable;
  } rows[] = {{"a share mounted inside", false}, {"a removable drive mounted inside", true}};
  for (const auto& row : rows) {
    ScratchDir dir;
    NtfsDrive inner(dir.path());
    if (!inner.mounted()) GTEST_SKIP() << "no ntfs-3g drive can be mounted here";
    const fs::path outer = dir.path();
    const fs::path kit = outer / "docs" / "览匣离线组件" / "ai-engine";
    make_kit(kit, {"python", "wheels", "models"});
    DriveRoots roots{outer / "mounts", outer / "sys", outer / "by-uuid"};
    std::ofstream(roots.mounts) << "/dev/qvtest-outer " << outer.string() << " ext4 rw 0 0\n"
                                << "/dev/qvtest-inner " << inner.path().string() << " fuseblk rw 0 0\n";
    if (row.removable) {
      fs::create_directories(roots.sys_block / "qvtest-inner");
      std::ofstream(roots.sys_block / "qvtest-inner" / "removable") << "1\n";
    }
    ASSERT_TRUE(inner.hang()) << row.name;
    EXPECT_EQ(find_offline_kits(roots, {}), std::vector<std::string>{kit.string()}) << row.name;
    const size_t started = drive_look_threads_started();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(find_offline_kits(roots, {}), std::vector<std::string>{kit.string()}) << row.name;
    EXPECT_EQ(drive_look_threads_started(), started) << row.name << ": a search again starts no thread";
    EXPECT_FALSE(drive_look_stuck(outer.string())) << row.name << ": the disk outside answers";
    EXPECT_EQ(drive_look_stuck(inner.path().string()), row.removable) << row.name;
    ASSERT_TRUE(inner.answer());
    for (int i = 0; i < 6000 && drive_look_stuck(inner.path().string()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(EngineKits, AFileIsTakenFromTheFirstPlaceWhoseCopyVerifies) {
  ScratchDir dir;
  const fs::path kit1 = dir.path() / "k1", kit2 = dir.path() / "k2";
  make_kit(kit1, {"python", "wheels", "models"});
  make_kit(kit2, {"models"});
  std::ofstream(kit1 / "model.onnx") << "abcd";            // wrong size: skipped
  std::ofstream(kit1 / "models" / "model.onnx") << "xyz";  // right size, wrong content
  std::ofstream(kit2 / "models" / "model.onnx") << "abc";  // the one
  fs::create_directories(dir.path() / "dest");
  DownloadItem item;
  item.dest = dir.path() / "dest" / "model.onnx";
  item.bytes = 3;
  item.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const fs::path temp = item.dest.string() + ".part";
  const std::vector<std::string> kits = {kit1.string(), kit2.string()};

  EXPECT_TRUE(kit_file_available(item, kits));
  uint64_t progressed = 0;
  ASSERT_TRUE(copy_from_offline_kit(item, kits, temp, [&](uint64_t n) { progressed += n; }));
  EXPECT_EQ(read(item.dest), "abc");
  EXPECT_TRUE(fs::exists(item.dest.string() + ".ok"));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(progressed, 6u) << "the failed candidate's progress is not taken back";
  EXPECT_TRUE(kit_file_available(item, {})) << "installed and verified already";

  // No place verifies: nothing replaces the destination and no temporary file stays.
  std::ofstream(item.dest, std::ios::trunc) << "old";
  item.sha256 = std::string(64, '0');
  EXPECT_FALSE(copy_from_offline_kit(item, kits, temp, nullptr));
  EXPECT_EQ(read(item.dest), "old");
  EXPECT_FALSE(fs::exists(temp));
  item.bytes = 7;
  EXPECT_FALSE(kit_file_available(item, kits));
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// Holds each look until the test lets it go, so what the test asserts while a
// look is under way cannot have changed behind it on a slow machine.
class LookGate {
 public:
  // The body of a look: counts it, then waits until the test lets it go.
  void look() {
    std::unique_lock lk(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::minutes(2), [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  // Waits until `n` looks have started; true when they have.
  bool wait_started(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool open_ = false;
};

TEST(EngineKitCache, ASlowScanIsNeverJoinedByASecondOne) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LookGate gate;
  OfflineKitCache cache(
      [&] {
        gate.look();
        return true;
      },
      [&] { return now; });
  // The first look runs in the background too: no kit is known until it ends.
  EXPECT_FALSE(cache.available());
  ASSERT_TRUE(gate.wait_started(1));
  EXPECT_FALSE(cache.available()) << "the first look is still under way";
  EXPECT_EQ(on_demand_threads_running(), 1u) << "a look under way is not started twice";
  gate.open();
  ASSERT_TRUE(wait_for_on_demand_threads(std::chrono::minutes(1)));
  EXPECT_EQ(gate.started(), 1);
  EXPECT_TRUE(cache.available());  // what the first look found

  gate.close();
  now += std::chrono::seconds(10);
  EXPECT_TRUE(cache.available());  // starts a background scan that hangs
  ASSERT_TRUE(gate.wait_started(2));
  now += std::chrono::seconds(10);
  EXPECT_TRUE(cache.available());
  now += std::chrono::seconds(10);
  EXPECT_TRUE(cache.available());
  EXPECT_EQ(on_demand_threads_running(), 1u) << "the slow scan is never joined by a second";
  gate.open();
  ASSERT_TRUE(wait_for_on_demand_threads(std::chrono::minutes(1)));
  EXPECT_EQ(gate.started(), 2);
  now += std::chrono::seconds(10);
  cache.available();
  ASSERT_TRUE(wait_for_on_demand_threads(std::chrono::minutes(1)));
  EXPECT_EQ(gate.started(), 3) << "once the slow scan ended, the next one may start";
}

}  // namespace
}  // namespace qv::testing
