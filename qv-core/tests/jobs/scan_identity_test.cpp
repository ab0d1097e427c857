// A rescan tells a file put in place of another of the same size and time by
// the file's identity (its number and change time), where the drive keeps it:
// the new file is read and found by its own words. A drive that numbers its
// files anew at each mount is mounted again without a file read again, and a
// drive that goes and leaves the folder it was mounted on behind takes its
// source offline, its rows kept, rather than emptied.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Both texts are 11 bytes: the file put in its place keeps the size.
constexpr std::string_view kOld = "plum quince";
constexpr std::string_view kNew = "kiwi papaya";
// One modification time for every file here, in seconds.
constexpr time_t kTime = 1'700'000'000;

void set_time(const fs::path& p) {
  const timespec times[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class ScanIdentityTest : public JobsTest {
 protected:
  // Scans the source and reads what the scan queued; the scan job's id.
  std::string scan_and_read(const std::string& source_id) {
    const std::string job = queue_job("scan", std::nullopt, source_id, clock);
    clock += 10;
    drain();
    return job;
  }
  std::string file_id(const fs::path& p) {
    return scalar_text(db(), "SELECT id FROM file WHERE path=?1 AND deleted_at IS NULL", {p.string()}).value_or("");
  }
  int64_t parse_jobs() { return scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='parse'"); }
  // The files of the source whose keyword document matches the query.
  std::vector<std::string> hits(std::string_view q, const std::string& source_id) {
    std::vector<std::string> out;
    for (const std::string& id : search(q))
      if (scalar_int(db(), "SELECT COUNT(*) FROM file WHERE id=?1 AND source_id=?2", {id, source_id}) != 0)
        out.push_back(id);
    return out;
  }
};

TEST_F(ScanIdentityTest, AFilePutInPlaceOfAnotherOfTheSameSizeAndTimeIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& b)> replace;
  };
  const Case cases[] = {
      {"renamed over it, as an unpacker or a sync tool does",
       [](const fs::path& b) {
         const fs::path a = b.parent_path() / "a.tmp";
         put_file(a, kNew);
         set_time(a);
         fs::rename(a, b);
       }},
      {"written over in place, its time put back, as a copy that keeps times does",
       [](const fs::path& b) {
         put_file(b, kNew);
         set_time(b);
       }},
      {"removed and made again",
       [](const fs::path& b) {
         fs::remove(b);
         put_file(b, kNew);
         set_time(b);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / ("case" + std::to_string(n++));
    const fs::path b = root / "b.txt";
    put_file(b, kOld);
    set_time(b);
    const std::string src = add_source(root);
    scan_and_read(src);
    const std::string id = file_id(b);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(hits("quince", src), std::vector<std::string>{id});

    c.replace(b);
    struct stat st {};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, static_cast<off_t>(kOld.size()));
    ASSERT_EQ(st.st_mtim.tv_sec, kTime);
    scan_and_read(src);
    EXPECT_EQ(file_id(b), id);
    EXPECT_EQ(hits("papaya", src), std::vector<std::string>{id});
    EXPECT_TRUE(hits("quince", src).empty());
    // Nothing changed since: the next rescan reads nothing again.
    const int64_t jobs = parse_jobs();
    scan_and_read(src);
    EXPECT_EQ(parse_jobs(), jobs);
  }
}

// A drive image mounted at `mnt`, and mounted again.
struct Drive {
  const char* name;
  // Makes the image and mounts it; false where that cannot be done here.
  std::function<bool(const fs::path& dir, const fs::path& mnt)> mount;
};

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool made_image(const fs::path& image, const std::string& make) {
  { std::FILE* f = std::fopen(image.c_str(), "wb"); if (f) std::fclose(f); }
  std::error_code ec;
  fs::resize_file(image, 16 * 1024 * 1024, ec);
  return !ec && run(make + " '" + image.string() + "'");
}

// Unmounts, waiting while a reader that just ended still holds the drive.
bool unmounted(const fs::path& mnt) {
  for (int i = 0; i < 600; ++i) {
    if (::umount2(mnt.c_str(), 0) == 0) return true;
    if (errno != EBUSY) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The drives a test mounts: NTFS, FAT and ext4 images.
std::vector<Drive> test_drives() {
  return {
      {"NTFS through ntfs-3g",
       [](const fs::path& d, const fs::path& mnt) {
         const fs::path image = d / "ntfs.img";
         if (!fs::exists(image) && !made_image(image, "mkntfs -F -f -q")) return false;
         return run("ntfs-3g '" + image.string() + "' '" + mnt.string() + "'");
       }},
      // The kernel's own driver where it has one, else the FUSE one: either
      // numbers the files as it finds them.
      {"FAT",
       [](const fs::path& d, const fs::path& mnt) {
         const fs::path image = d / "fat.img";
         if (!fs::exists(image) && !made_image(image, "mkfs.vfat")) return false;
         return run("mount -t vfat -o loop '" + image.string() + "' '" + mnt.string() + "'") ||
                run("fusefat -o rw+ '" + image.string() + "' '" + mnt.string() + "'");
       }},
      // Numbers that hold across mounts: the identity is kept and still matches.
      {"ext4",
       [](const fs::path& d, const fs::path& mnt) {
         const fs::path image = d / "ext4.img";
         if (!fs::exists(image) && !made_image(image, "mkfs.ext4 -q -F")) return false;
         return run("mount -t ext4 -o loop '" + image.string() + "' '" + mnt.string() + "'");
       }},
  };
}

// Mounts the drive again at `mnt`, waiting while a FUSE driver still holds
// its image a moment after the unmount.
bool mounted_again(const Drive& drive, const fs::path& d, const fs::path& mnt) {
  for (int i = 0; i < 600; ++i) {
    if (drive.mount(d, mnt)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(ScanIdentityTest, ASourceOnADriveMountedAgainReadsNoFileAgain) {
  for (const Drive& drive : test_drives()) {
    SCOPED_TRACE(drive.name);
    const fs::path d = dir.path() / drive.name;
    const fs::path mnt = d / "mnt";
    fs::create_directories(mnt);
    if (!drive.mount(d, mnt)) {
      std::printf("[  SKIPPED ] %s: cannot be mounted here\n", drive.name);
      continue;
    }
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
      put_file(mnt / name, kOld);
      set_time(mnt / name);
    }
    const std::string src = add_source(mnt, drive.name);
    scan_and_read(src);
    EXPECT_EQ(hits("quince", src).size(), 3u);
    const int64_t jobs = parse_jobs();
    const int64_t generations = scalar_int(db(), "SELECT SUM(generation) FROM file WHERE source_id=?1", {src});

    ASSERT_TRUE(unmounted(mnt)) << std::strerror(errno);
    ASSERT_TRUE(mounted_again(drive, d, mnt));
    // Looked at in another order than the walk's, as a file manager does:
    // a drive that numbers its files as it meets them numbers them anew.
    for (const char* name : {"sub/c.txt", "b.txt", "a.txt"}) {
      struct stat st {};
      EXPECT_EQ(::stat((mnt / name).c_str(), &st), 0) << name;
    }
    scan_and_read(src);
    EXPECT_EQ(parse_jobs(), jobs) << "a file was read again";
    EXPECT_EQ(scalar_int(db(), "SELECT SUM(generation) FROM file WHERE source_id=?1", {src}), generations);
    EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM file WHERE source_id=?1 AND deleted_at IS NULL", {src}), 3);
    EXPECT_EQ(hits("quince", src).size(), 3u);
    // Still told apart there when a file is put in place of another.
    if (std::string_view(drive.name) == "ext4") {
      const std::string id = file_id(mnt / "b.txt");
      put_file(mnt / "b.tmp", kNew);
      set_time(mnt / "b.tmp");
      fs::rename(mnt / "b.tmp", mnt / "b.txt");
      scan_and_read(src);
      EXPECT_EQ(hits("papaya", src), std::vector<std::string>{id});
    }
    (void)::umount2(mnt.c_str(), MNT_DETACH);
  }
}

// A drive mounted on a folder that stays when it goes (a fixed mount point
// such as /mnt/x): while it is away the folder is there, empty, on its
// parent's drive. The scan and the availability monitor take the source as
// offline, as for a missing folder; its rows stay, and once the drive is back
// no file is read again.
TEST_F(ScanIdentityTest, ADriveThatLeavesItsMountFolderBehindTakesItsSourceOfflineWithItsRowsKept) {
  for (const Drive& drive : test_drives()) {
    SCOPED_TRACE(drive.name);
    const fs::path d = dir.path() / drive.name;
    const fs::path mnt = d / "mnt";
    fs::create_directories(mnt);
    if (!drive.mount(d, mnt)) {
      std::printf("[  SKIPPED ] %s: cannot be mounted here\n", drive.name);
      continue;
    }
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) {
      put_file(mnt / name, kOld);
      set_time(mnt / name);
    }
    const std::string src = add_source(mnt, drive.name);
    scan_and_read(src);
    ASSERT_EQ(hits("quince", src).size(), 3u);
    const int64_t jobs = parse_jobs();
    const int64_t generations = scalar_int(db(), "SELECT SUM(generation) FROM file WHERE source_id=?1", {src});
    const auto live_rows = [&] {
      return scalar_int(db(), "SELECT COUNT(*) FROM file WHERE source_id=?1 AND deleted_at IS NULL", {src});
    };
    const auto status = [&] { return scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}); };
    const auto notice_keys = [&] {
      std::vector<std::string> out;
      for (const auto& n : notices) out.push_back(n.key.value_or(""));
      return out;
    };
    notices.clear();

    // Away, first found by a rescan (the watcher's, or one asked on the page).
    ASSERT_TRUE(unmounted(mnt)) << std::strerror(errno);
    ASSERT_TRUE(fs::is_directory(mnt));
    scan_and_read(src);
    EXPECT_EQ(status(), "offline");
    EXPECT_EQ(live_rows(), 3);
    run_availability_pass(*core);
    EXPECT_EQ(status(), "offline");
    EXPECT_TRUE(notices.empty());

    // Back: the monitor brings the source back and rescans it.
    ASSERT_TRUE(mounted_again(drive, d, mnt));
    run_availability_pass(*core);
    EXPECT_EQ(status(), "ok");
    clock += 10;
    drain();
    EXPECT_EQ(live_rows(), 3);

    // Away again, first found by the monitor, then rescanned while away.
    ASSERT_TRUE(unmounted(mnt)) << std::strerror(errno);
    run_availability_pass(*core);
    EXPECT_EQ(status(), "offline");
    scan_and_read(src);
    EXPECT_EQ(live_rows(), 3);
    ASSERT_TRUE(mounted_again(drive, d, mnt));
    run_availability_pass(*core);
    EXPECT_EQ(status(), "ok");
    clock += 10;
    drain();

    // Away between the scan's look at the folder and its walk: the walk
    // lists the bare folder, and the scan looks again before it compares.
    bool take_away = true;
    services->jobs.scan_root_looked = [&](CoreState&) {
      if (std::exchange(take_away, false)) {
        EXPECT_TRUE(unmounted(mnt)) << std::strerror(errno);
      }
    };
    scan_and_read(src);
    services->jobs.scan_root_looked = nullptr;
    EXPECT_FALSE(take_away);
    EXPECT_EQ(status(), "offline");
    EXPECT_EQ(live_rows(), 3);
    ASSERT_TRUE(mounted_again(drive, d, mnt));
    run_availability_pass(*core);
    EXPECT_EQ(status(), "ok");
    clock += 10;
    drain();

    EXPECT_EQ(notice_keys(), (std::vector<std::string>{"msg.source.connected", "msg.source.disconnected",
                                                        "msg.source.connected", "msg.source.connected"}));
    EXPECT_EQ(parse_jobs(), jobs) << "a file was read again";
    EXPECT_EQ(scalar_int(db(), "SELECT SUM(generation) FROM file WHERE source_id=?1", {src}), generations);
    EXPECT_EQ(live_rows(), 3);
    EXPECT_EQ(hits("quince", src).size(), 3u);
    // Removed, so the next drive's passes tell of their own source alone.
    exec(db(), "UPDATE source SET deleted_at=1 WHERE id=?1", {src});
    (void)::umount2(mnt.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace qv::testing
