// The desktop services the commands and the core lean on, against folders the
// tests make: the folders offered as sources with their estimates, the default
// folder names in either language, the engine's polite shutdown, the removal of
// a managed temporary folder and the offline-kit check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "app/command_target.h"
#include "app/tests/program_runner.h"
#include "qv-core/tests/platform/held_drive.h"
#include "qv-core/tests/unprivileged.h"
#include "qv-core/engine/kit_entries.h"
#include "qv-core/platform/platform_candidates.h"
#include "qv-core/platform/platform_known_folders.h"
#include "qv-core/platform/platform_default_folders.h"
#include "qv-core/platform/platform_release.h"

namespace qv {
namespace {

using namespace qv::app::testing;

// Sets an environment variable for the guard's lifetime, then restores its earlier value. The name
// is kept as a bare pointer, so it must outlive the guard; the callers pass literals.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than left empty, since the two can
  // mean different things to a reader.
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Fills a folder with n one-byte files, f0.txt up to f(n-1).txt, making missing parents on the
// way; the names repeat, so a second call on the same folder adds only indexes not yet there.
void make_files(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) write_text(dir / ("f" + std::to_string(i) + ".txt"), "x");
}

// ---- estimates ----

TEST(Estimate, CountsFilesOnlyNeverThroughLinksAndNoDeeperThanSixLevels) {
  Scratch s;
  fs::path big = s / "big";
  // Ten more than the 3000 expected under kEstimateFileCap, so the result shows the cap ending the
  // count and not the folder running out.
  make_files(big, 3010);
  fs::path deep = s / "deep";
  fs::path six = deep / "1" / "2" / "3" / "4" / "5";  // entries here are at depth 6
  make_files(six, 2);
  make_files(six / "6", 12);  // entries at depth 7: not seen
  fs::path only_link = s / "only-link";
  fs::create_directories(only_link);
  fs::create_directory_symlink(big, only_link / "big");
  fs::path mixed = s / "mixed";
  // The expected 4 for this tree is these three files plus the pipe; the link to a file and the
  // empty folder add nothing.
  make_files(mixed / "sub", 3);
  fs::create_symlink(big / "f0.txt", mixed / "link-to-file");
  ASSERT_EQ(mkfifo((mixed / "pipe").c_str(), 0600), 0);  // neither folder nor link: counted
  fs::create_directories(mixed / "empty");
  fs::path start_link = s / "start-link";
  fs::create_directory_symlink(mixed, start_link);

  // A cap of 0 still gives 1 for a folder with files but 0 for an empty one: a file has to be met
  // before the cap can end the walk. A plain file as the start counts as itself, and a missing or
  // empty path gives 0 rather than an error.
  struct Case {
    fs::path path;
    uint32_t cap;
    uint32_t want;
  } cases[] = {
      {big, kEstimateFileCap, 3000},
      {big, 5, 5},
      {big, 0, 1},  // stops at the first file
      {deep, kEstimateFileCap, 2},
      {only_link, kEstimateFileCap, 0},
      {mixed, kEstimateFileCap, 4},
      {start_link, kEstimateFileCap, 4},  // the start itself is followed
      {mixed / "empty", 0, 0},
      {big / "f1.txt", kEstimateFileCap, 1},
      {s / "missing", kEstimateFileCap, 0},
      {"", kEstimateFileCap, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_files_capped(c.path, c.cap), c.want) << c.path << " cap " << c.cap;
}

TEST(Estimate, UnreadableFoldersAreSkippedAndTheWalkGoesOn) {
  Scratch s;
  make_files(s / "t" / "open", 2);
  make_files(s / "t" / "shut", 5);
  fs::permissions(s / "t" / "shut", fs::perms::none);
  // Root reads a folder whatever its mode, so the count runs without privileges. Status 0 stands
  // for the lambda answering true: 2 from the open folder, where reading the shut one as well
  // would give 7.
  const int status = qv::testing::run_unprivileged((s / "t").parent_path(), [&] {
    return count_files_capped(s / "t", kEstimateFileCap) == 2u;
  });
  // Access comes back before the result is judged, so the folder can be listed and removed again
  // either way.
  fs::permissions(s / "t" / "shut", fs::perms::owner_all);
  EXPECT_EQ(status, 0) << "the walk did not skip the unreadable folder and go on";
}

TEST(Estimate, AFolderOnADriveThatDoesNotAnswerCountsWhatItCouldWithinTheLook) {
  qv::testing::HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own at /dev/shm";
  make_files(drive.folder() / "t", 7);
  // Counted once while the drive answers, so that the 0 after hold() can be put down to the hold
  // and not to an empty folder.
  EXPECT_EQ(count_files_capped(drive.folder() / "t", kEstimateFileCap), 7u);
  ASSERT_TRUE(drive.hold());
  // Nothing on the drive is touched: the count ends at once with nothing counted.
  EXPECT_EQ(count_files_capped(drive.folder() / "t", kEstimateFileCap), 0u);
}

// ---- candidates ----

// Two removable drives mounted in the opposite order of their names, one fixed disk.
struct TwoSticks {
  // Builds a small copy of the sysfs layout. The removable flag lies in the disk's folder while
  // the class/block link leads to its partition, so whether sdb1 is removable has to be read one
  // level above the link's target.
  explicit TwoSticks(const Scratch& s) {
    auto disk = [&](const std::string& name, const std::string& removable) {
      fs::path dev = s / "sys" / "devices" / name;
      fs::create_directories(dev / (name + "1"));
      write_text(dev / "removable", removable + "\n");
      write_text(dev / (name + "1") / "partition", "1\n");
      fs::create_directories(s / "sys" / "class" / "block");
      fs::create_symlink(dev / (name + "1"), s / "sys" / "class" / "block" / (name + "1"));
    };
    disk("sda", "0");
    disk("sdb", "1");
    disk("sdc", "1");
    // Both paths must be set before the mount table below is put together from them. The differing
    // file counts, 2 and 1, tell the drives apart in the estimates.
    g = (s / "media" / "G").string();
    e = (s / "media" / "E").string();
    make_files(g, 2);
    make_files(e, 1);
    // G comes before E here, yet the candidates test expects E as c_usb0, so a list that merely
    // followed the mount table would fail.
    write_text(s / "mounts", (s / "dev" / "sda1").string() + " / ext4 rw 0 0\n" + (s / "dev" / "sdc1").string() +
                                 " " + g + " vfat rw 0 0\n" + (s / "dev" / "sdb1").string() + " " + e +
                                 " vfat rw 0 0\n");
    roots = DriveRoots{s / "mounts", s / "sys" / "class" / "block", s / "by-uuid"};
  }
  std::string e, g;
  DriveRoots roots;
};

TEST(Candidates, KnownFoldersThatExistThenRemovableDrivesInOrder) {
  Scratch s;
  // The guards are declared after the Scratch, so the real environment is back before the scratch
  // folder goes away.
  EnvGuard home("HOME", (s / "home").string());
  EnvGuard config("XDG_CONFIG_HOME", (s / "config").string());
  // Downloads redirected to a place that is gone; Desktop is a link to a folder.
  write_text(s / "config" / "user-dirs.dirs",
             "XDG_DOWNLOAD_DIR=\"$HOME/gone\"\nXDG_DESKTOP_DIR=\"$HOME/desk-link\"\n");
  // The user-dirs file names no documents folder, so this one has to be found by its default name
  // under HOME. Its files sit one level down, which the estimate of 7 must reach.
  make_files(s / "home" / "Documents" / "a", 7);
  make_files(s / "real-desk", 4);
  fs::create_directory_symlink(s / "real-desk", s / "home" / "desk-link");
  TwoSticks drives(s);

  // The lookup has to follow the environment, the user-dirs file and the folders set up above,
  // because the paths expected below lie under the scratch HOME.
  ASSERT_TRUE(look_up_known_folders());
  auto known = known_folders();
  ASSERT_EQ(known.size(), 3u);
  EXPECT_EQ(known[2].id, "c_downloads");
  EXPECT_EQ(known[2].path, s / "home" / "gone");
  EXPECT_FALSE(known[2].recommended);

  auto list = list_candidates(drives.roots);
  // Three known folders less the missing Downloads, plus two removable drives; the fixed disk
  // mounted at / is left out.
  ASSERT_EQ(list.size(), 4u);
  Candidate docs{"c_docs", "文档", (s / "home" / "Documents").string(), false, 7, true, "msg.source.docs",
                 Json::object()};
  // The path stays that of the link, while the estimate of 4 comes from the folder it leads to.
  Candidate desk{"c_desktop", "桌面", (s / "home" / "desk-link").string(), false, 4, true, "msg.source.desktop",
                 Json::object()};
  Candidate usb0{"c_usb0", "移动硬盘 " + drives.e, drives.e, true, 1, false, "msg.source.removable",
                 Json::object({{"path", drives.e}})};
  Candidate usb1{"c_usb1", "移动硬盘 " + drives.g, drives.g, true, 2, false, "msg.source.removable",
                 Json::object({{"path", drives.g}})};
  EXPECT_EQ(list[0], docs);
  EXPECT_EQ(list[1], desk);
  EXPECT_EQ(list[2], usb0);
  EXPECT_EQ(list[3], usb1);
}

TEST(Candidates, NoFoldersAndNoDrivesIsAnEmptyList) {
  Scratch s;
  // This home is never created, so no known folder exists under it, and the single mount is a
  // tmpfs with no drive behind it.
  EnvGuard home("HOME", (s / "home").string());
  EnvGuard config("XDG_CONFIG_HOME", (s / "config").string());
  write_text(s / "mounts", "tmpfs /run tmpfs rw 0 0\n");
  EXPECT_TRUE(list_candidates(DriveRoots{s / "mounts", s / "sys", s / "by-uuid"}).empty());
}

// ---- default folders ----

TEST(DefaultFolders, AnExistingFolderWinsInEitherLanguage) {
  EXPECT_EQ(english_folder_name(DefaultFolderKind::Notes), "Morvanta Notes");
  EXPECT_EQ(english_folder_name(DefaultFolderKind::DeletedNotes), "Deleted Notes");
  EXPECT_EQ(english_folder_name(DefaultFolderKind::Collection), "Morvanta Collection");
  EXPECT_EQ(mail_folder_label(), new_keyed_text("msg.source.mailFolder", "览匣邮件"));

  struct Case {
    DefaultFolderKind kind;
    const char* existing;  // made before asking; empty for none
    bool english;
    const char* want;
  } cases[] = {
      {DefaultFolderKind::Notes, "", false, "览匣笔记"},
      {DefaultFolderKind::Notes, "", true, "Morvanta Notes"},
      {DefaultFolderKind::Notes, "览匣笔记", true, "览匣笔记"},
      {DefaultFolderKind::Notes, "Morvanta Notes", false, "Morvanta Notes"},
      {DefaultFolderKind::DeletedNotes, "", false, "已删除的笔记"},
      {DefaultFolderKind::DeletedNotes, "Deleted Notes", false, "Deleted Notes"},
      {DefaultFolderKind::Collection, "", true, "Morvanta Collection"},
      {DefaultFolderKind::Collection, "Morvanta Notes", false, "览匣收藏"},  // another kind's folder is no match
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so that one made for an earlier case cannot be picked up as an
    // existing match.
    Scratch s;
    if (*c.existing) fs::create_directories(s / c.existing);
    EXPECT_EQ(localized_subfolder(s.root(), c.kind, c.english), s / c.want) << c.existing << " " << c.english;
    // The wanted folder may exist only where the case made it. For Collection beside "Morvanta
    // Notes", 览匣收藏 is answered but must still be absent.
    EXPECT_EQ(fs::exists(s / c.want), std::string(c.existing) == c.want);  // nothing is created
  }
  // A file of the Chinese name is not a folder to reuse.
  Scratch s;
  // Asked for in English: getting the Chinese name back would mean the file had been taken for an
  // existing folder.
  write_text(s / "览匣笔记", "x");
  EXPECT_EQ(localized_subfolder(s.root(), DefaultFolderKind::Notes, true), s / "Morvanta Notes");
}

// ---- the engine's polite shutdown ----

int exit_code_of(const ChildProcess& c) {
  return c.wait_status && WIFEXITED(*c.wait_status) ? WEXITSTATUS(*c.wait_status) : -1;
}
// Only SIGKILL counts; an end by another signal answers false.
bool killed(const ChildProcess& c) {
  return c.wait_status && WIFSIGNALED(*c.wait_status) && WTERMSIG(*c.wait_status) == SIGKILL;
}

TEST(EngineShutdown, AnEngineThatEndsIsLeftAloneOneThatIgnoresTheLineIsKilled) {
  Scratch s;
  fs::path got = s / "line";
  struct Case {
    const char* name;
    std::string script;
    bool want_killed;
  } cases[] = {
      // Reads the line, keeps it, ends on its own.
      {"obeys", "IFS= read -r l; printf '%s\\n' \"$l\" > '" + got.string() + "'; exit 7", false},
      {"ignores", "exec sleep 30", true},
      // Its input is closed before the line comes: the write fails, the wait goes on.
      {"closed input, ends", "exec 0<&-; sleep 0.2; exit 7", false},
      {"closed input, hangs", "exec 0<&-; exec sleep 30", true},
  };
  // The scripts that hang use exec, so sleep takes the shell's place and the kill reaches it
  // directly instead of leaving it behind as an orphan. Its 30 seconds must outlast
  // kEngineShutdownGrace.
  for (const auto& c : cases) {
    auto child = spawn_piped({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(child) << c.name;
    // Without this pause the line could land in a pipe that is still open, and the failed write
    // would go untested. The script that ends sleeps 200 ms after closing its input, so at 100 ms
    // it should still be running.
    if (std::string(c.name).rfind("closed", 0) == 0) usleep(100 * 1000);  // let it close its input
    auto start = std::chrono::steady_clock::now();
    shutdown_engine_process(child->stdin_fd, *child->process);
    auto took = std::chrono::steady_clock::now() - start;
    // The descriptors belong to the caller: they are closed here, after the shutdown has returned
    // and the time has been taken.
    close(child->stdin_fd);
    close(child->stdout_fd);
    std::lock_guard lk(child->process->mu);
    ASSERT_TRUE(child->process->wait_status) << c.name << ": the child is always reaped";
    EXPECT_EQ(killed(*child->process), c.want_killed) << c.name;
    if (c.want_killed) EXPECT_GE(took, kEngineShutdownGrace) << c.name;
    else EXPECT_EQ(exit_code_of(*child->process), 7) << c.name;
  }
  // The shell's read waits for a newline while the input stays open, so the exit with 7 above also
  // shows that the line was sent with its ending; printf then puts back the newline that read
  // strips.
  EXPECT_EQ(read_text(got), "{\"id\":\"bye\",\"method\":\"shutdown\",\"params\":{}}\n");
}

TEST(EngineShutdown, AnEngineAlreadyReapedIsNotWaitedFor) {
  auto child = spawn_piped({"/bin/true"});
  ASSERT_TRUE(child);
  {
    std::lock_guard lk(child->process->mu);
    // Polls for up to 200 times 10 ms, about two seconds, until the exit is recorded in
    // wait_status. The block ends the lock before the shutdown is called on the same process.
    for (int i = 0; i < 200 && !child_exited_locked(*child->process); ++i) usleep(10 * 1000);
    ASSERT_TRUE(child->process->wait_status);
  }
  auto start = std::chrono::steady_clock::now();
  shutdown_engine_process(child->stdin_fd, *child->process);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEngineShutdownGrace);
  close(child->stdin_fd);
  close(child->stdout_fd);
  // A program that does not exist fails in spawn_piped itself, rather than yielding a child that
  // ends at once.
  EXPECT_FALSE(spawn_piped({"/no/such/engine"}));
}

// ---- offline kit ----

TEST(OfflineKit, TheFirstCompleteFolderAnswersTwo) {
  Scratch s;
  fs::path partial = s / "E" / "kit", complete = s / "F" / "kit";
  fs::create_directories(partial / "python");
  for (const char* n : {"python", "wheels", "models"}) fs::create_directories(complete / n);
  // An empty answer marks a folder as complete; detect_offline_kit takes this check as a
  // parameter, so the test can supply its own.
  auto missing = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const char* n : {"python", "wheels", "models"})
      if (!fs::is_directory(folder / n)) out.emplace_back(n);
    return out;
  };
  using Finder = std::function<std::vector<std::string>()>;
  // The incomplete folder is listed first, so the search must go on past it to answer 2.
  EXPECT_EQ(detect_offline_kit(Finder([&] { return std::vector<std::string>{partial, complete}; }), missing), 2);
  EXPECT_EQ(detect_offline_kit(Finder([&] { return std::vector<std::string>{partial}; }), missing), 1);
  EXPECT_EQ(detect_offline_kit(Finder([] { return std::vector<std::string>{}; }), missing), 1);
  // Calling an empty std::function throws, so a finder that is not set has to be noticed before
  // use; it answers 1, like a search that finds nothing.
  EXPECT_EQ(detect_offline_kit(Finder{}, missing), 1);
}

TEST(OfflineKit, MissingEntriesOfAKitFolderInTheirOrder) {
  Scratch s;
  fs::create_directories(s / "full" / "python");
  fs::create_directories(s / "full" / "wheels");
  fs::create_directories(s / "full" / "models");
  fs::create_directories(s / "part" / "models");
  using V = std::vector<std::string>;
  EXPECT_EQ(missing_engine_entries(s / "full"), V{});
  EXPECT_EQ(missing_engine_entries(s / "part"), (V{"python", "wheels"}));
  // A folder that does not exist is reported as lacking each entry, not as an error.
  EXPECT_EQ(missing_engine_entries(s / "none"), (V{"python", "wheels", "models"}));
  // The two together: the second, complete folder decides.
  EXPECT_EQ(detect_offline_kit([&] { return V{(s / "part").string(), (s / "full").string()}; },
                               missing_engine_entries),
            2);
}

}  // namespace
}  // namespace qv
