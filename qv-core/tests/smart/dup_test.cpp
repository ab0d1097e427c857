// The duplicate finder on a temporary tree: identical pairs, equal sizes with
// other content, empty files, links and FIFOs, the per-file size limit on
// sparse files, mail files, a file changed between listing and hashing, and
// the total read budget.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#include "qv-core/smart/dup.h"
#include "qv-core/tests/platform/held_drive.h"
#include "qv-core/tests/smart/smart_fixture.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Computes the expected group key independently of the finder: lower-case hex, high half of the
// byte first, so 32 bytes give 64 digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += "0123456789abcdef"[d[i] >> 4], out += "0123456789abcdef"[d[i] & 15];
  return out;
}

// Fixture with one source, "t", over a temporary folder. Tests put files on disk and rows in the
// database through file(), then call run(); the finder works from the rows and looks at the disk
// for the rest.
class Duplicates : public SmartTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the temporary directory and the database used below
    // belong to it.
    SmartTest::SetUp();
    root = dir.path() / "tree";
    fs::create_directories(root);
    add_source("t", root.string());
  }
  // Registers the path as a file of the tree's source; writes the content when given.
  void file(const std::string& id, const std::string& name, std::optional<std::string> content,
            int64_t mtime_s = 1'700'000'000, const std::string& ext = "bin") {
    // Without content nothing is created, which lets a test register a link, a pipe or a missing
    // path under the same row layout.
    const fs::path p = root / name;
    if (content) {
      write_text(p, *content);
      // Set after writing, because writing would move the modification time to now. The two
      // entries are access and modification time.
      const timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Size and mtime are stored as 0 on purpose of the checks: results with the real size and time
    // show that these come from the disk, not from the row.
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
               "VALUES(?1,'ws_personal','t',?2,?3,?4,0,0,'keyword',1,1)",
         {id, p.string(), name, ext});
  }
  // On an error the test is marked failed and an empty result returned, so callers check the
  // number of groups with ASSERT before indexing.
  DupResult run(const DupLimits& limits = {}) {
    auto r = find_duplicates(*core, limits);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg);
    return r ? *r : DupResult{};
  }
  // Works on a copy of the fixture's services and replaces just the cloud test. Whatever the
  // function captures by reference must live until the run is over.
  void use_services(std::function<bool(const std::string&)> cloud) {
    auto s = std::make_shared<CoreServices>(services);
    s->command.is_cloud_drive_path = std::move(cloud);
    core->services = s;
  }
  fs::path root;
};

TEST_F(Duplicates, GroupsIdenticalContentOnly) {
  // Equal in length, different in content, so size alone cannot decide that two files are the
  // same.
  const std::string a(1500, 'a'), b(1500, 'b');
  // The newer copy is registered first, yet f1 is expected to lead the group.
  file("f2", "copy.bin", a, 1'700'000'500);
  file("f1", "orig.bin", a, 1'700'000'000);
  file("f3", "same-size.bin", b);
  file("f4", "empty1", std::string());
  file("f5", "empty2", std::string());
  file("f6", "lonely.bin", "x");
  // The mail files carry the same bytes as the pair and would join its group if they were let in.
  // They are recognised by extension in whatever case, by a path or source starting with "mail:",
  // or by belonging to a mail account's source.
  file("m1", "note.EML", a, 1, "EML");
  file("m2", "mail.Msg", a, 1, "Msg");
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
             "VALUES('m3','ws_personal','t','mail:abc','m','bin',0,0,'keyword',1,1)");
  add_source("ms", "mail:acct");
  write_text(root / "inmail.bin", a);
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
             "VALUES('m4','ws_personal','ms',?1,'m','bin',0,0,'keyword',1,1)",
       {(root / "inmail.bin").string()});
  // A mail account's save folder.
  fs::create_directories(dir.path() / "saved");
  write_text(dir.path() / "saved" / "s.bin", a);
  add_source("sv", (dir.path() / "saved").string());
  // This row's source_id is what turns "sv" into a mail folder; the folder itself looks like any
  // other source.
  exec(db(), "INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,source_id,created_at,updated_at) "
             "VALUES('acc','ws_personal','local_user','imap','a@b','h',993,'sv',1,1)");
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
             "VALUES('m5','ws_personal','sv',?1,'s','bin',0,0,'keyword',1,1)",
       {(dir.path() / "saved" / "s.bin").string()});
  const DupResult r = run();
  EXPECT_EQ(json_write(dup_result_to_json(r)),
            R"({"checked":6,"groups":[{"copies":[)"
            R"({"ext":"bin","fileId":"f1","modifiedAt":1700000000000,"name":"orig.bin","path":")" +
                (root / "orig.bin").string() +
                R"(","sourceId":"t"},)"
                R"({"ext":"bin","fileId":"f2","modifiedAt":1700000500000,"name":"copy.bin","path":")" +
                (root / "copy.bin").string() + R"(","sourceId":"t"}],"key":")" + sha256_hex(a) +
                R"(","sizeKB":2}],"skipped":0})");
  ASSERT_EQ(r.groups.size(), 1u);
  // 1500 bytes are 1.46 KB, rounded up to 2.
  EXPECT_EQ(r.groups[0].size_kb, 2u);
  EXPECT_EQ(r.groups[0].key.size(), 64u);
  EXPECT_EQ(r.groups[0].copies[0].file_id, "f1");
  EXPECT_EQ(r.groups[0].copies[0].modified_at, 1'700'000'000'000);
  EXPECT_EQ(r.checked, 6u);  // the pair, the other 1,500 bytes, two empty files, the lonely size
  EXPECT_EQ(r.skipped, 0u);  // mail files are not registered for this search
  // Log: start, progress, completion.
  std::vector<std::string> dup_logs;
  for (const auto& e : logs()) {
    // Cuts each message to its common beginning: five Chinese characters of three UTF-8 bytes make
    // 15 bytes.
    if (e.src == "dup") dup_logs.push_back(e.msg.substr(0, 15));
  }
  EXPECT_EQ(dup_logs, (std::vector<std::string>{"找重复文件", "找重复文件", "找重复文件"}));
}

TEST_F(Duplicates, FilesOnADriveThatDoesNotAnswerAreLeftUncompared) {
  HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own at /dev/shm";
  // Different sizes keep the local pair and the held drive's pair from ever being compared with
  // each other.
  const std::string a(1500, 'a'), b(1600, 'b');
  file("l1", "one.bin", a);
  file("l2", "two.bin", a);
  add_source("h", drive.folder().string());
  for (const char* id : {"h1", "h2"}) {
    const fs::path p = drive.folder() / (std::string(id) + ".bin");
    write_text(p, b);
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
               "VALUES(?1,'ws_personal','h',?2,?3,'bin',0,0,'keyword',1,1)",
         {id, p.string(), p.filename().string()});
  }
  // The files are written and registered before this point, while the drive still answers.
  ASSERT_TRUE(drive.hold());
  DupResult r = run();
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].copies[0].file_id, "l1");
  // The drive answering again, its pair is compared too.
  drive.release();
  r = run();
  EXPECT_EQ(r.groups.size(), 2u);
}

// Nine rows are registered, and those that are not compared must be counted as skipped. The cloud
// and unreadable files hold the same bytes as the pair, so letting them through would enlarge the
// group.
TEST_F(Duplicates, LinksFifosFoldersCloudAndUnreadableAreSkipped) {
  const std::string a(1500, 'a');
  file("f1", "one.bin", a);
  file("f2", "two.bin", a);
  fs::create_symlink(root / "one.bin", root / "link.bin");
  file("l1", "link.bin", std::nullopt);
  // Opening a pipe for reading waits for a writer, so a finder that opened it like a file could
  // hang here.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  file("p1", "pipe", std::nullopt);
  fs::create_directory(root / "folder");
  file("d1", "folder", std::nullopt);
  file("c1", "cloud.bin", a);
  file("g1", "missing.bin", std::nullopt);
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
             "VALUES('r1','ws_personal','t','relative/path','r','bin',0,0,'keyword',1,1)");
  file("u1", "unreadable.bin", a);
  fs::permissions(root / "unreadable.bin", fs::perms::none);
  // The superuser may read the file despite its permissions, so it becomes a third copy: 3 copies
  // and 6 skipped, otherwise 2 and 7.
  const bool root_user = geteuid() == 0;
  use_services([this](const std::string& p) { return p == (root / "cloud.bin").string(); });
  const DupResult r = run();
  ASSERT_EQ(r.groups.size(), 1u);
  const size_t copies = r.groups[0].copies.size();
  EXPECT_EQ(copies, root_user ? 3u : 2u);
  EXPECT_EQ(r.checked, copies);
  EXPECT_EQ(r.skipped, 9u - copies);
  // Nothing in the tree was written.
  EXPECT_EQ(fs::read_symlink(root / "link.bin"), root / "one.bin");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root / "pipe")));
}

TEST_F(Duplicates, SizeLimitOnSparseFiles) {
  // 256 * 1024 * 1024 bytes, reported as 262,144 KB. A file of exactly this size is still
  // compared; one byte more is skipped.
  constexpr off_t kLimit = 268'435'456;
  for (auto [name, size] : {std::pair("big1", kLimit), std::pair("big2", kLimit), std::pair("bigger", kLimit + 1)}) {
    file(name, name, std::string());
    // Growing an empty file leaves a hole that reads as zeros, so the two large files are equal
    // without being written out.
    ASSERT_EQ(truncate((root / name).c_str(), size), 0);
  }
  const DupResult r = run();
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].size_kb, 262'144u);
  EXPECT_EQ(r.groups[0].copies.size(), 2u);
  EXPECT_EQ(r.checked, 2u);
  EXPECT_EQ(r.skipped, 1u);
}

TEST_F(Duplicates, AFileChangedBetweenListingAndHashingIsSkipped) {
  const std::string a(1500, 'a');
  file("f1", "one.bin", a);
  file("f2", "two.bin", a);
  file("f3", "three.bin", a);
  // The cloud test runs once while listing and once before hashing: the second
  // time for three.bin its content changes, size kept.
  int seen = 0;
  const std::string target = (root / "three.bin").string();
  // The test relies on the number of calls per file: one more cloud check before hashing would
  // move the change to another moment.
  use_services([&](const std::string& p) {
    if (p == target && ++seen == 2) {
      write_text(target, std::string(1500, 'z'));
      // The size stays at 1500, so the new modification time, 999 seconds later, is the visible
      // sign of the change.
      const timespec times[2] = {{1'700'000'999, 0}, {1'700'000'999, 0}};
      utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
    return false;
  });
  const DupResult r = run();
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].copies.size(), 2u);
  EXPECT_EQ(r.checked, 2u);
  EXPECT_EQ(r.skipped, 1u);
}

TEST_F(Duplicates, ReadBudgetAndRowLimitLeaveTheRestSkipped) {
  file("a1", "a1", std::string(100, 'a'));
  file("a2", "a2", std::string(100, 'a'));
  file("b1", "b1", std::string(300, 'b'));
  file("b2", "b2", std::string(300, 'b'));
  DupLimits budget;
  // The first pair uses 200 bytes and leaves 150, too few for the 300 of b1. Both b files then
  // count as skipped.
  budget.max_total_bytes = 350;  // the 100-byte pair fits, then the budget ends inside b1
  DupResult r = run(budget);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].size_kb, 1u);
  EXPECT_EQ(r.checked, 2u);
  EXPECT_EQ(r.skipped, 2u);

  DupLimits rows;
  // Pages of two rows put the limit inside the second page, so it has to hold there and not just
  // between pages.
  rows.max_rows = 3;
  rows.page_rows = 2;
  r = run(rows);  // a1, a2, b1 listed in id order; b2 never
  EXPECT_EQ(r.groups.size(), 1u);
  // b1 counts as checked although its partner was not listed: a file alone in its size needs no
  // comparison.
  EXPECT_EQ(r.checked, 3u);
  EXPECT_EQ(r.skipped, 1u);

  // The command uses its own limits, under which the four files are checked.
  EXPECT_EQ(text("dup.find").substr(0, 12), R"({"checked":4)");
}

// Reclaimable space is the size times the copies beyond the first: 3000 * 1 for a, 1000 * 3 for b
// and c. All three tie, and the content hash decides.
TEST_F(Duplicates, GroupsOrderedByReclaimableSpaceThenKey) {
  file("a1", "a1", std::string(3000, 'a'));
  file("a2", "a2", std::string(3000, 'a'));
  file("b1", "b1", std::string(1000, 'b'));
  file("b2", "b2", std::string(1000, 'b'));
  file("b3", "b3", std::string(1000, 'b'));
  file("b4", "b4", std::string(1000, 'b'));
  file("c1", "c1", std::string(1000, 'c'));
  file("c2", "c2", std::string(1000, 'c'));
  file("c3", "c3", std::string(1000, 'c'));
  file("c4", "c4", std::string(1000, 'c'));
  const DupResult r = run();
  ASSERT_EQ(r.groups.size(), 3u);
  // 3000 for each; equal space by key.
  EXPECT_LT(r.groups[0].key, r.groups[1].key);
  EXPECT_LT(r.groups[1].key, r.groups[2].key);
  // One spare copy of 5000 bytes beats the 3000 of the others, so this group moves to the front
  // whatever its key.
  file("d1", "d1", std::string(5000, 'd'));
  file("d2", "d2", std::string(5000, 'd'));
  EXPECT_EQ(run().groups[0].copies[0].file_id, "d1");
}

}  // namespace
}  // namespace qv::testing
