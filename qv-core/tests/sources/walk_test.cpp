// The scan walk over small trees made by each test: which files are collected,
// with which kind, which are counted as ignored and which are left out without
// a count, how progress is published, and how a stop ends the walk.
#include <gtest/gtest.h>

#include <set>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/sources/walk.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_text;

// Setting the length with ftruncate writes no data, so files around the 200 MiB edge cost almost
// no disk space or time. Returns void because the ASSERT macros need it.
void sparse_file(const fs::path& p, uint64_t size) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Plants Windows-style attribute bits as hex text in an extended attribute of the file. The length
// is passed along, so no terminator is stored, and the call acts on a link itself and not on what
// it points to. The file system must support user attributes, or the assertion fails.
void set_attrs(const fs::path& p, std::string_view hex) {
  ASSERT_EQ(::lsetxattr(p.c_str(), "user.qv.attrs", hex.data(), hex.size(), 0), 0) << p;
}

// Keyed by the bare name, so of two files with the same name in different folders only the later
// one stays. Tests using it need distinct names, or must count the entries of the result itself.
std::map<std::string, ScanEntry> by_name(const ScanWalkResult& r) {
  std::map<std::string, ScanEntry> out;
  for (const auto& e : r.entries) out[e.name] = e;
  return out;
}

// The tree most of the rules show on: documents in odd letter cases, legacy
// office files, files no rule collects, hidden files, developer folders in two
// letter cases, the 200 MiB edge and a link to a collected file.
class WalkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "src";
    fs::create_directories(root / "node_modules");
    // Differs from the folder above only in letter case, so the tree needs a case-sensitive file
    // system to hold both.
    fs::create_directories(root / "Node_Modules");
    for (const char* n : {"Report.PDF", "notes.MD", "scan.JPEG", "letter.doc", "sheet.xls", "archive.zip", "README",
                          ".env", "~$budget.xlsx"})
      write_text(root / n, "x");
    write_text(root / "node_modules" / "a.pdf", "x");
    write_text(root / "Node_Modules" / "y.pdf", "x");
    // The two sizes lie on either side of the edge: a file of exactly the limit is collected, one
    // byte more is ignored.
    sparse_file(root / "exact.pdf", kLargeFileLimit);
    sparse_file(root / "big.pdf", kLargeFileLimit + 1);
    fs::create_symlink(root / "Report.PDF", root / "link.pdf");
  }
  // Runs the walk on the fixture's tree with nothing excluded and the progress kept under "src-1",
  // the key under which the tests look it up.
  ScanWalkResult walk(const Rules& rules, WalkOptions options = {}) {
    return walk_source_folder(root.string(), rules, {}, true, {"src-1", core}, options);
  }

  ScratchDir dir;
  fs::path root;
  // The fixture is built anew for each test, so the progress and flags left by one walk are not
  // seen by the next.
  std::shared_ptr<CoreState> core = std::make_shared<CoreState>();
};

TEST_F(WalkFixture, CollectsByKindAndCountsWhatItLooksAtButDoesNotKeep) {
  ScanWalkResult r = walk(Rules{});
  EXPECT_FALSE(r.stopped);
  auto got = by_name(r);
  struct Want {
    std::string name, ext;
    FileKind kind;
  };
  // The name keeps its letter case while the extension is lowered, so "Report.PDF" has "pdf".
  // Seven rows are wanted, and the size check below makes sure nothing else was collected.
  const Want want[] = {{"Report.PDF", "pdf", FileKind::Document}, {"notes.MD", "md", FileKind::Document},
                       {"scan.JPEG", "jpeg", FileKind::Image},    {"letter.doc", "doc", FileKind::LegacyOffice},
                       {"sheet.xls", "xls", FileKind::LegacyOffice}, {"exact.pdf", "pdf", FileKind::Document},
                       {"y.pdf", "pdf", FileKind::Document}};
  ASSERT_EQ(got.size(), std::size(want));
  for (const auto& w : want) {
    // Asserted before the map is indexed, because operator[] would quietly add an empty entry for
    // a missing name.
    ASSERT_TRUE(got.contains(w.name)) << w.name;
    EXPECT_EQ(got[w.name].ext, w.ext) << w.name;
    EXPECT_EQ(got[w.name].kind, static_cast<uint8_t>(w.kind)) << w.name;
    EXPECT_FALSE(got[w.name].online) << w.name;
  }
  EXPECT_EQ(got["exact.pdf"].size, kLargeFileLimit);
  // "Node_Modules" is walked although "node_modules" is not: the name of a developer folder is
  // matched with its letter case.
  EXPECT_EQ(got["y.pdf"].path, (root / "Node_Modules" / "y.pdf").string());
  // archive.zip, README and big.pdf; hidden files and the link are not counted.
  EXPECT_EQ(r.ignored, 3u);
  // The progress map is read under its mutex, as by any reader that shares it with a walk. The
  // last figures published must equal the result: 7 collected and 3 ignored.
  std::lock_guard lk(core->scan_mu);
  EXPECT_EQ(core->scan_progress["src-1"].discovered, 7u);
  EXPECT_EQ(core->scan_progress["src-1"].ignored, 3u);
  EXPECT_TRUE(core->state_changed.load());
}

TEST_F(WalkFixture, SwitchesChangeWhatIsCollected) {
  struct Case {
    const char* what;
    Rules rules;
    size_t entries;
    uint32_t ignored;
    std::vector<std::string> has;
  };
  Rules no_docs;
  no_docs.docs = false;
  Rules keep_all;
  keep_all.skip_hidden = keep_all.skip_dev = keep_all.skip_large = false;
  // The default walk looks at 7 + 3 = 10 files. With documents off, three pdf files, one md and
  // one doc move over, which leaves 2 and 8. With nothing skipped, "big.pdf", "a.pdf" and the
  // budget sheet join the 7 to make 10, and the ignored ones are the zip, README and ".env".
  const Case cases[] = {
      // Every pdf, md and doc is ignored; the image and the legacy sheet stay.
      {"docs off", no_docs, 2, 8, {"scan.JPEG", "sheet.xls"}},
      // .env counts as ignored, ~$budget.xlsx is collected, node_modules is walked, big.pdf is kept.
      {"nothing skipped", keep_all, 10, 3, {"big.pdf", "a.pdf", "~$budget.xlsx"}},
  };
  for (const auto& c : cases) {
    ScanWalkResult r = walk(c.rules);
    auto got = by_name(r);
    // Counted on the result and not on the map, which would hide two entries of the same name.
    EXPECT_EQ(r.entries.size(), c.entries) << c.what;
    EXPECT_EQ(r.ignored, c.ignored) << c.what;
    for (const auto& n : c.has) EXPECT_TRUE(got.contains(n)) << c.what << ": " << n;
  }
}

TEST(Walk, PublishesEveryTwoHundredFilesAndAtTheEnd) {
  ScratchDir dir;
  // Even numbers get ".bin", which no rule collects, and odd ones ".txt", so the 450 files split
  // into 225 and 225.
  for (int i = 0; i < 450; ++i) write_text(dir.path() / (std::to_string(i) + (i % 2 ? ".txt" : ".bin")), "x");
  auto core = std::make_shared<CoreState>();
  std::vector<std::pair<uint32_t, uint32_t>> published;
  WalkOptions opt;
  opt.on_publish = [&](uint32_t d, uint32_t i) { published.emplace_back(d, i); };
  ScanWalkResult r = walk_source_folder(dir.path().string(), Rules{}, {}, true, {"s", core}, opt);
  ASSERT_EQ(published.size(), 3u);
  // Before the 200th and 400th file are classified, so 199 and 399 were counted.
  EXPECT_EQ(published[0].first + published[0].second, 199u);
  // Only the sum is fixed here, since the order in which the folder lists its files decides how
  // many of each sort came first. At the end the split itself is known, and the last pair is
  // compared in full.
  EXPECT_EQ(published[1].first + published[1].second, 399u);
  EXPECT_EQ(published[2], std::make_pair(225u, 225u));
  EXPECT_EQ(r.entries.size(), 225u);
}

TEST(Walk, EachFolderIsToldBeforeItIsListedSoWhatIsMadeThereThenIsFound) {
  // The folder watcher leaves a change to the running scan when its folder is
  // not yet told: what is made in a folder once it is told must be found.
  ScratchDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "node_modules" / "pkg");
  fs::create_directories(root / ".cache");
  auto core = std::make_shared<CoreState>();
  std::vector<std::string> told;
  WalkOptions opt;
  // The file is made inside the call, so the walk can find it only if it lists the folder after
  // telling it. A walk that listed first would miss it.
  opt.on_folder = [&](const std::string& folder) {
    told.push_back(folder);
    write_text(fs::path(folder) / "made-when-told.txt", "x");
  };
  ScanWalkResult r = walk_source_folder(root.string(), Rules{}, {}, true, {"s", core}, opt);
  // The order in which subfolders are visited depends on the listing, so it is taken out before
  // comparing.
  std::ranges::sort(told);
  EXPECT_EQ(told, (std::vector<std::string>{root.string(), (root / "a").string(), (root / "a" / "b").string()}))
      << "folders the rules leave out are never listed, so never told";
  size_t found = 0;
  // Adds one for each match. With three folders told, three such files must come back.
  for (const auto& e : r.entries) found += fs::path(e.path).filename() == "made-when-told.txt";
  EXPECT_EQ(found, told.size());
}

TEST(Walk, MissingRootGivesNothingAndPublishesZero) {
  auto core = std::make_shared<CoreState>();
  ScanWalkResult r = walk_source_folder("/nonexistent/qv-walk", Rules{}, {}, true, {"s", core});
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.ignored, 0u);
  EXPECT_FALSE(r.stopped);
  std::lock_guard lk(core->scan_mu);
  // Checked before indexing, because operator[] would create a zero entry by itself, and the next
  // line would then pass even if the walk had published nothing.
  ASSERT_TRUE(core->scan_progress.contains("s"));
  EXPECT_EQ(core->scan_progress["s"].discovered, 0u);
}

TEST(Walk, PlantedAttributesMarkHiddenSystemAndOnlineFiles) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "secret");
  write_text(dir.path() / "secret" / "in.pdf", "x");
  // The mark is on the folder, so the plain file inside it must be left out along with it.
  set_attrs(dir.path() / "secret", "2");
  write_text(dir.path() / "sys.pdf", "x");
  set_attrs(dir.path() / "sys.pdf", "4");
  write_text(dir.path() / "cloud.pdf", "x");
  set_attrs(dir.path() / "cloud.pdf", "400000");
  write_text(dir.path() / "plain.pdf", "x");
  WalkOptions opt;
  // Without this switch the test does not ask the walk to heed the planted attributes.
  opt.test_attrs = true;
  // Contents are to be read, and still a recall mark means the content is not here.
  ScanWalkResult r = walk_source_folder(dir.path().string(), Rules{}, {}, true, {"s", nullptr}, opt);
  auto got = by_name(r);
  // "cloud.pdf" and "plain.pdf" remain. The file in the hidden folder and the system file are left
  // out without being counted, which the last check of this test confirms.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got["cloud.pdf"].online);
  EXPECT_FALSE(got["plain.pdf"].online);
  EXPECT_EQ(r.ignored, 0u);
}

TEST(Walk, SystemFoldersAreLeftOutOnlyDirectlyBelowADriveRoot) {
  ScratchDir dir;
  const fs::path vol = dir.path() / "vol";
  // Five folders with one file each: both letter cases of a system name at the root, the same name
  // one level deeper, and AppData beside an ordinary folder of a user.
  for (const char* d : {"Windows", "windows", "Old/Windows", "Users/ann/AppData", "Users/ann/Docs"}) {
    fs::create_directories(vol / d);
    write_text(vol / d / "f.pdf", "x");
  }
  // A mount table made by the test, in the layout of /proc/mounts, turns "vol" into the root of a
  // drive. Without that line it would be an ordinary folder, and "Windows" below it would not be
  // special.
  write_text(dir.path() / "mounts", "/dev/sdz1 " + vol.string() + " ext4 rw 0 0\n");
  WalkOptions opt;
  opt.drives.mounts = dir.path() / "mounts";
  ScanWalkResult r = walk_source_folder(vol.string(), Rules{}, {}, true, {"s", nullptr}, opt);
  std::vector<std::string> paths;
  for (const auto& e : r.entries) paths.push_back(fs::path(e.path).lexically_relative(vol).string());
  std::sort(paths.begin(), paths.end());
  // "Old/Windows" stays because its parent is not a drive root. AppData is left out although it
  // lies deeper, so that name does not depend on the root.
  EXPECT_EQ(paths, (std::vector<std::string>{"Old/Windows/f.pdf", "Users/ann/Docs/f.pdf"}));

  Rules walk_system;
  walk_system.skip_system = false;
  // With the switch off all five files come back, so the three missing above were left out by this
  // rule and by no other.
  EXPECT_EQ(walk_source_folder(vol.string(), walk_system, {}, true, {"s", nullptr}, opt).entries.size(), 5u);
}

TEST(Walk, SystemTreesOfLinuxAndOfAMountedWindowsDrive) {
  ScratchDir dir;
  // The table lists a mounted Windows drive but not "/", as in a container.
  write_text(dir.path() / "mounts", "/dev/sdz1 /mnt/win ntfs3 rw 0 0\n");
  DriveRoots drives;
  drives.mounts = dir.path() / "mounts";
  // Names of the Linux system count directly below "/" and must match whole and in their letter
  // case: "/library" and "/Usr" do not. On the mounted drive the Windows names match in other
  // letter cases too, as "program files" shows, while "usr" means nothing there. "/mnt/other" is
  // not in the table, so it is no drive root.
  struct Case {
    const char* path;
    bool system;
  } cases[] = {
      {"/usr", true},           {"/usr/", true},           {"/proc", true},
      {"/sys", true},           {"/dev", true},            {"/run", true},
      {"/etc", true},           {"/var", true},            {"/boot", true},
      {"/lib", true},           {"/lib64", true},          {"/libx32", true},
      {"/bin", true},           {"/sbin", true},           {"/snap", true},
      {"/tmp", true},           {"/lost+found", true},     {"/Windows", true},
      {"/library", false},      {"/Usr", false},           {"/home", false},
      {"/media", false},        {"/", false},              {"/home/ann/usr", false},
      {"/home/ann/tmp", false}, {"/home/ann/lost+found", false},
      {"/mnt/win/Windows", true},      {"/mnt/win/program files", true}, {"/mnt/win/lost+found", true},
      {"/mnt/win/usr", false},         {"/mnt/win/Docs/Windows", false}, {"/mnt/other/Windows", false},
      {"/home/ann/.wine/AppData", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_system_folder(c.path, drives), c.system) << c.path;
  // "/" counts as a root though the table lacks it, and a slash at the end of a path makes no
  // difference. "/mnt" is merely the parent of a mount point.
  EXPECT_TRUE(is_volume_root("/", drives));
  EXPECT_TRUE(is_volume_root("/mnt/win/", drives));
  EXPECT_FALSE(is_volume_root("/mnt", drives));
}

TEST(Walk, ExcludedFoldersAreLeftOutWithTheirTree) {
  ScratchDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "inner" / "deep");
  // A second folder that differs from the excluded one in letter case alone; it must still be
  // walked.
  fs::create_directories(root / "Inner");
  write_text(root / "top.pdf", "x");
  write_text(root / "inner" / "deep" / "a.pdf", "x");
  write_text(root / "Inner" / "b.pdf", "x");
  // An excluded folder named through a link still names the same folder.
  fs::create_directory_symlink(root / "inner", dir.path() / "alias");
  // The root is passed with a slash at its end, and the last check of this test makes sure that
  // the paths built from it do not get a second one. The exclusion is given by the alias, which
  // lies outside the root, so comparing the text of the paths would not find it.
  ScanWalkResult r = walk_source_folder(root.string() + "/", Rules{}, {(dir.path() / "alias").string()}, true,
                                        {"s", nullptr});
  auto got = by_name(r);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.contains("top.pdf"));
  EXPECT_TRUE(got.contains("b.pdf"));  // keys are case-sensitive
  EXPECT_EQ(got["top.pdf"].path, root.string() + "/top.pdf");
}

TEST(Walk, LinkedFolderBelowTheRootIsNotFollowedButALinkedRootIs) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "real");
  write_text(dir.path() / "real" / "a.pdf", "x");
  fs::create_directories(dir.path() / "src");
  // Both links lead to the same folder with one file. What differs is where the link stands: met
  // during the walk it is passed over, given as the root it is opened.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "src" / "via");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "rootlink");
  EXPECT_TRUE(walk_source_folder((dir.path() / "src").string(), Rules{}, {}, true, {"s", nullptr}).entries.empty());
  EXPECT_EQ(walk_source_folder((dir.path() / "rootlink").string(), Rules{}, {}, true, {"s", nullptr}).entries.size(),
            1u);
}

TEST(Walk, TimesBeforeNineteenSeventyReadAsZero) {
  ScratchDir dir;
  const fs::path old = dir.path() / "old.pdf", now = dir.path() / "now.pdf";
  write_text(old, "x");
  write_text(now, "x");
  // One day before the epoch, for both the access time and the modification time. A negative time
  // must come back as 0 and not as a huge or negative number.
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // Times are kept in whole milliseconds: 1,700,000,000 s times 1000 plus 123,456,789 ns divided
  // by 1,000,000 gives 1,700,000,000,123, and the remaining 456,789 ns are dropped.
  struct timespec t2[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, now.c_str(), t2, AT_SYMLINK_NOFOLLOW), 0);
  auto got = by_name(walk_source_folder(dir.path().string(), Rules{}, {}, true, {"s", nullptr}));
  EXPECT_EQ(got["old.pdf"].mtime, 0);
  EXPECT_EQ(got["now.pdf"].mtime, 1'700'000'000'123);
}

TEST(Walk, NamesWithALineBreakAreKeptAndNamesThatAreNoTextAreLeftOutOncePerFolder) {
  // The library keeps paths as text: a name that is not valid UTF-8, kept with
  // U+FFFD in it, would name no file. Such a file, or a folder with its tree,
  // is left out and its folder told once, however many such names it holds.
  ScratchDir dir;
  const fs::path root = dir.path() / "src";
  struct Row {
    std::string rel;  // below the root
    bool collected;
  };
  // The byte 0xC3 opens a two-byte character, but "(" cannot continue it, so that name is no valid
  // text either. The last row has a good file name below a bad folder name and must be lost with
  // its folder.
  const Row rows[] = {
      {"two\nlines.pdf", true},
      {"bad\xff.PDF", false},
      {"worse\xfe\xfe.txt", false},
      {"sub/ok.pdf", true},
      {"sub/\xc3(.md", false},
      {"dir\xff/inside.pdf", false},
  };
  for (const auto& r : rows) {
    fs::create_directories((root / r.rel).parent_path());
    write_text(root / r.rel, "x");
  }
  const ScanWalkResult walk = walk_source_folder(root.string(), Rules{}, {}, true, {"s", nullptr});
  // Keyed by the full path, as this test also has to tell apart which folder a file came from.
  std::map<std::string, ScanEntry> got;
  for (const auto& e : walk.entries) got[e.path] = e;
  for (const auto& r : rows) {
    const std::string path = (root / r.rel).string();
    EXPECT_EQ(got.contains(path), r.collected) << r.rel;
    if (!r.collected) continue;
    EXPECT_EQ(got[path].name, fs::path(path).filename().string());
    EXPECT_EQ(got[path].ext, "pdf");
    EXPECT_TRUE(fs::exists(got[path].path));  // the name stored opens the file
  }
  std::map<std::string, uint32_t> told;
  for (const auto& u : walk.untexted) told[u.folder] += u.count;
  // The root counts three: two files and the folder "dir" with its stray byte. The file inside
  // that folder adds nothing, since the tree is not entered. "sub" counts one.
  const std::map<std::string, uint32_t> want = {{root.string(), 3}, {(root / "sub").string(), 1}};
  EXPECT_EQ(told, want);
  // The sums above would hide a folder told twice, so the number of records is compared as well.
  EXPECT_EQ(walk.untexted.size(), want.size()) << "one record per folder";
}

TEST(Walk, AWalkHeldUpIsGivenUpWithoutHoldingItsCallerAndTellsItsRootUnknown) {
  // The progress call stands in for a system call on a drive that stopped
  // answering: it holds the walk's thread until released.
  ScratchDir dir;
  // More than 200 files, so the walk publishes, and is held, while it still has files to go
  // through.
  for (int i = 0; i < 250; ++i) write_text(dir.path() / (std::to_string(i) + ".pdf"), "x");
  // The walk's thread can outlive the call that started it, so the flags are shared and the
  // callbacks hold them by value.
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  WalkOptions options;
  options.on_publish = [held, release, left](uint32_t, uint32_t) {
    held->store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Bounded, so that the thread ends by itself even if the test fails before it releases it.
    while (!release->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left->store(true);
  };
  // Says yes as soon as the walk is inside its hold, so the caller gives up on a walk that is
  // truly stuck.
  options.give_up = [held](const std::string&) { return held->load(); };
  const ScanWalkResult r = walk_source_folder(dir.path().string(), Rules{}, {}, true, {"s", nullptr}, options);
  // "left" is set on the way out of the hold. Still false here, it proves that the call returned
  // while the walk's thread was stuck.
  EXPECT_FALSE(left->load()) << "the caller was let go while the walk was held";
  release->store(true);
  // Giving up is not a stop. The two look alike by their empty entries, so this flag and the
  // unlisted root are what tell them apart.
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(r.entries.empty());
  ASSERT_EQ(r.unlisted.size(), 1u) << "what lies below the root is unknown, not gone";
  EXPECT_EQ(r.unlisted[0].path, dir.path().string());
  EXPECT_EQ(r.unlisted[0].err, ETIMEDOUT);
  // Waits until the thread is out of its hold before the tree is walked again and the scratch
  // folder goes, for 30 seconds at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!left->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Not held, the same walk beside its caller gives every file.
  options.on_publish = nullptr;
  // The give-up is still set but says no, so the result must be complete and not merely returned
  // in time.
  options.give_up = [](const std::string&) { return false; };
  EXPECT_EQ(walk_source_folder(dir.path().string(), Rules{}, {}, true, {"s", nullptr}, options).entries.size(), 250u);
}

TEST(Walk, AWalkHeldUpLetsItsCallerGoAtEitherStop) {
  // Held as by a drive that stopped answering, where no look has told so yet:
  // the program's stop and the source's removal each end the caller's wait.
  enum class Which { Program, Own };
  // The two flags are separate: one belongs to the core, the other is handed in through the
  // options. Each gets a run of its own with fresh files and flags, so neither can hide that the
  // other is not looked at.
  for (Which which : {Which::Program, Which::Own}) {
    SCOPED_TRACE(which == Which::Program ? "the program's stop" : "the source's removal");
    ScratchDir dir;
    for (int i = 0; i < 250; ++i) write_text(dir.path() / (std::to_string(i) + ".pdf"), "x");
    auto core = std::make_shared<CoreState>();
    std::atomic<bool> own{false};
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto left = std::make_shared<std::atomic<bool>>(false);
    WalkOptions options;
    options.stop = &own;
    options.on_publish = [release, left](uint32_t, uint32_t) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!release->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      left->store(true);
    };
    // Says no throughout, so that nothing but the stop can end the caller's wait.
    options.give_up = [](const std::string&) { return false; };
    // The stop comes from a third thread, as the test's own is inside the walk call. The 300 ms
    // give the walk time to reach its hold first.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (which == Which::Program ? core->stop : own).store(true);
    });
    const ScanWalkResult r = walk_source_folder(dir.path().string(), Rules{}, {}, true, {"s", core}, options);
    stopper.join();
    EXPECT_FALSE(left->load()) << "the caller was let go while the walk was held";
    // Unlike a walk given up, this one must say that it was stopped, and it hands out no partial
    // list.
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.entries.empty());
    release->store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!left->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Walk, TheGiveUpLooksAtTheFolderTheWalkIsIn) {
  // The walk is held in a folder below the root, as by a share mounted there;
  // the give-up hears of that folder, not only of the root.
  ScratchDir dir;
  const fs::path inner = dir.path() / "share" / "inner";
  fs::create_directories(inner);
  for (int i = 0; i < 250; ++i) write_text(inner / (std::to_string(i) + ".pdf"), "x");
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  // The folders asked about are kept together with their mutex, as the callback may run on another
  // thread than the one that reads the list.
  auto asked = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  WalkOptions options;
  options.on_publish = [release, left](uint32_t, uint32_t) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left->store(true);
  };
  // Says yes for this exact folder and for no other. A walk that asked about its root alone would
  // stay held until the hold runs out, and the check of "left" below would fail.
  options.give_up = [asked, inner = inner.string()](const std::string& folder) {
    std::lock_guard lk(asked->first);
    asked->second.push_back(folder);
    return folder == inner;
  };
  const ScanWalkResult r = walk_source_folder(dir.path().string(), Rules{}, {}, true, {"s", nullptr}, options);
  EXPECT_FALSE(left->load()) << "the caller was let go while the walk was held";
  EXPECT_FALSE(r.stopped);
  // The lambda runs only when the assertion fails, and then lists the folders that were asked
  // about.
  ASSERT_EQ(r.unlisted.size(), 1u) << [&] {
    std::lock_guard lk(asked->first);
    std::string all;
    for (const auto& f : asked->second) all += f + "\n";
    return all;
  }();
  // The held folder is "inner", yet the root is reported. Nothing is mounted below the root here,
  // so the walk is one part, and giving it up leaves the whole of it unknown.
  EXPECT_EQ(r.unlisted[0].path, dir.path().string());
  EXPECT_EQ(r.unlisted[0].err, ETIMEDOUT);
  {
    std::lock_guard lk(asked->first);
    // The first yes ends the asking, so the folder that got it is the last in the list.
    EXPECT_EQ(asked->second.back(), inner.string());
  }
  release->store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!left->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Walk, ADriveMountedBelowTheRootThatIsHeldCostsItsOwnPartOnly) {
  // "share" is a drive of its own by the mount table; its walk is held as by a
  // drive that stopped answering. The root's own files come back, the share
  // is unknown (not gone), and the walk past the share goes on.
  ScratchDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path share = root / "share";
  for (const fs::path& d : {root / "local", root / "zz", share / "docs"}) fs::create_directories(d);
  for (int i = 0; i < 5; ++i) write_text(root / "local" / (std::to_string(i) + ".pdf"), "x");
  write_text(root / "zz" / "after.pdf", "x");
  for (int i = 0; i < 250; ++i) write_text(share / "docs" / (std::to_string(i) + ".pdf"), "x");
  // The table names the share as a mount point of its own below the root. This is what lets the
  // walk treat it as a separate part; the folder itself is an ordinary one.
  write_text(dir.path() / "mounts", "/dev/sda1 / ext4 rw 0 0\n//server/share " + share.string() + " cifs rw 0 0\n");
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  WalkOptions options;
  options.drives.mounts = dir.path() / "mounts";
  // Held once the share's files are counted: the root's own part publishes fewer.
  options.on_publish = [release, left](uint32_t discovered, uint32_t) {
    // The root's own part has 5 + 1 = 6 files and so stays far below this bound. Without it the
    // root's own reports would be held too.
    if (discovered < 200) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left->store(true);
  };
  // Says yes for the share and what lies below it, and no for the folders of the root's own part,
  // so giving up on one must not end the other.
  options.give_up = [share = share.string()](const std::string& folder) { return is_at_or_below(folder, share); };
  const ScanWalkResult r = walk_source_folder(root.string(), Rules{}, {}, true, {"s", nullptr}, options);
  EXPECT_FALSE(left->load()) << "the caller was let go while the share's walk was held";
  EXPECT_FALSE(r.stopped);
  std::set<std::string> got;
  for (const auto& e : r.entries) got.insert(fs::path(e.path).lexically_relative(root).string());
  // "zz" sorts after "share", so a walk in name order that ended at the held share would miss this
  // file.
  std::set<std::string> want = {"zz/after.pdf"};
  for (int i = 0; i < 5; ++i) want.insert("local/" + std::to_string(i) + ".pdf");
  EXPECT_EQ(got, want);
  ASSERT_EQ(r.unlisted.size(), 1u);
  // The share alone is reported. Reporting the root would make the files that were found look
  // unknown as well.
  EXPECT_EQ(r.unlisted[0].path, share.string());
  EXPECT_EQ(r.unlisted[0].err, ETIMEDOUT);
  release->store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!left->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Answering, the share is walked as a part of its own and its files come back too.
  options.on_publish = nullptr;
  options.give_up = [](const std::string&) { return false; };
  const ScanWalkResult all = walk_source_folder(root.string(), Rules{}, {}, true, {"s", nullptr}, options);
  // 5 files in "local", 1 in "zz" and 250 in the share make 256. None is missing and none comes
  // twice, though the parts are walked separately.
  EXPECT_EQ(all.entries.size(), 256u);
  EXPECT_TRUE(all.unlisted.empty());
}

TEST(Walk, StoppedWalkReportsStoppedAndNoEntries) {
  ScratchDir dir;
  for (int i = 0; i < 50; ++i) write_text(dir.path() / (std::to_string(i) + ".pdf"), "x");
  auto core = std::make_shared<CoreState>();
  // Set before the walk begins, so the result does not depend on how fast the 50 files are read.
  core->stop.store(true);
  ScanWalkResult r = walk_source_folder(dir.path().string(), Rules{}, {}, true, {"s", core});
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.entries.empty());
}

TEST(FileRules, WhatAChangeBringsAScanFollowsTheWalksRules) {
  Rules no_dev;
  // Turns the skipping off, so under these rules developer folders are walked, not left out.
  no_dev.skip_dev = false;
  // The question is asked about a path alone, and every folder between the root and the path
  // counts: "notes.txt" below ".git" is refused although its own name is fine. Names match whole,
  // so "node_modules.txt" is no developer folder. The extension is judged for files only, which is
  // why the folder "photos.2020" is taken in.
  const struct {
    const char* path;
    bool folder;
    Rules rules;
    bool takes_in;
  } rows[] = {
      {"/s/notes.txt", false, Rules{}, true},
      {"/s/Report.PDF", false, Rules{}, true},
      {"/s/app.log", false, Rules{}, false},
      {"/s/Makefile", false, Rules{}, false},
      {"/s/photos.2020", true, Rules{}, true},  // a folder, whatever its name looks like
      {"/s", true, Rules{}, true},
      {"/s/node_modules/pkg/readme.md", false, Rules{}, false},
      {"/s/node_modules/pkg/readme.md", false, no_dev, true},
      {"/s/target", true, Rules{}, false},
      {"/s/docs/.git/notes.txt", false, Rules{}, false},
      {"/s/~$draft.docx", false, Rules{}, false},
      {"/s/node_modules.txt", false, Rules{}, true},  // a file named like a developer folder
  };
  for (const auto& r : rows)
    EXPECT_EQ(walk_could_take_in("/s", r.path, r.folder, r.rules), r.takes_in) << r.path << (r.folder ? " (folder)" : "");
}

TEST(FileRules, ExtensionsAndKinds) {
  struct Case {
    const char* path;
    const char* ext;
  };
  // Only the last dot of the last part counts, so "x.tar.GZ" gives "gz" and the dot in "/a/b.c/d"
  // gives nothing. A dot that opens the name starts no extension, but in "..x" the second dot
  // does. A slash at the end is passed over, and letters beyond ASCII are lowered as well.
  const Case cases[] = {{"/a/Report.PDF", "pdf"}, {"/a/.env", ""},         {"/a/README", ""},
                        {"/a/x.", ""},            {"/a/b.c/d", ""},        {"/a/x.tar.GZ", "gz"},
                        {"/a/Été.ÉTÉ", "été"},    {"/a/dir.d/", "d"},      {"..x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;

  Rules on;
  Rules off;
  off.docs = off.office = off.images = false;
  struct KindCase {
    const char* ext;
    // The kind expected with the three switches on and with them off. 255 means that the file is
    // not collected; 0 to 3 are documents, office files, images and legacy office files.
    uint8_t on, off;
  };
  // "PDF" gives 255 even with everything on: the lookup expects an extension already lowered, as
  // lower_extension returns it. The legacy formats have no switch here and go with the others, so
  // "doc" and "ppt" turn to 255 once these are off.
  const KindCase kinds[] = {{"pdf", 0, 255},  {"markdown", 0, 255}, {"xlsx", 1, 255}, {"webp", 2, 255},
                            {"doc", 3, 255},  {"ppt", 3, 255},      {"PDF", 255, 255}, {"zip", 255, 255},
                            {"", 255, 255}};
  for (const auto& k : kinds) {
    EXPECT_EQ(file_kind_for_ext(k.ext, on), k.on) << k.ext;
    EXPECT_EQ(file_kind_for_ext(k.ext, off), k.off) << k.ext;
  }
  EXPECT_TRUE(is_legacy_office_ext("xls"));
  // Like the kind lookup, this one expects lower case, so a caller must lower the extension first.
  EXPECT_FALSE(is_legacy_office_ext("XLS"));
  EXPECT_FALSE(is_legacy_office_ext("xlsx"));
}

}  // namespace
}  // namespace qv
