// Verified copies into storage folders made by each test: names never
// overwrite, identical files are reused, a source changed mid-copy is refused,
// a rival file planted at the last moment keeps its bytes, and partial files
// never outlive a failed copy or a crash.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "qv-base/clock.h"
#include "qv-base/utf8.h"

#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/tests/platform/ntfs_drive.h"
#include "qv-core/sources/verified_copy.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::NtfsDrive;
using testing::ScratchDir;
using testing::slurp;
using testing::write_text;

// Directory iteration has no set order, so the names are sorted before tests compare them with
// literal lists. Every entry directly in the folder is listed, dot files and subfolders too, so a
// leftover partial file shows up in the result. A missing folder throws, which fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VerifiedCopy, NamesNeverOverwriteAndIdenticalFilesAreReused) {
  struct Case {
    const char* what;
    std::string source_name;
    // A name ending in "/" is made as a folder, and its content string is not used.
    std::vector<std::pair<std::string, std::string>> present;  // name, content in the target
    std::string want;
    // True when a new file must appear, false when a file already in place is reused. The progress
    // and entry-count checks further down both depend on it.
    bool written;
  };
  // The number goes before the last extension: "archive.tar.gz" becomes "archive.tar (1).gz". The
  // leading dot of ".env" starts no extension, so the number goes at the end. In the numbered twin
  // row "a.txt" differs but "a (1).txt" already holds "hello", so the search ends there without
  // writing.
  const Case cases[] = {
      {"free", "a.txt", {}, "a.txt", true},
      {"identical", "a.txt", {{"a.txt", "hello"}}, "a.txt", false},
      {"other content", "a.txt", {{"a.txt", "other"}}, "a (1).txt", true},
      {"numbered twin identical", "a.txt", {{"a.txt", "other"}, {"a (1).txt", "hello"}}, "a (1).txt", false},
      {"dot file", ".env", {{".env", "other"}}, ".env (1)", true},
      {"two dots", "archive.tar.gz", {{"archive.tar.gz", "other"}}, "archive.tar (1).gz", true},
      {"a folder in the way", "a.txt", {{"a.txt/", ""}}, "a (1).txt", true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row keeps the names taken in one row from changing the name chosen
    // in the next.
    ScratchDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    write_text(src / c.source_name, "hello");
    const fs::path out = dir.path() / "store";
    fs::create_directories(out);
    for (const auto& [n, content] : c.present) {
      if (n.ends_with("/")) {
        fs::create_directories(out / n);
      } else {
        write_text(out / n, content);
      }
    }
    std::vector<uint32_t> progress;
    // The reports are collected in order, since both the last value and their number are checked.
    auto r = save_copy({out.string(), "local"}, (src / c.source_name).string(), [&](uint32_t p) { progress.push_back(p); });
    // Assert, not expect: the lines below dereference the result, which is valid only when it
    // holds a value. The message, with its call to error(), is evaluated only on failure.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, (out / c.want).string()) << c.what;
    EXPECT_EQ(slurp(*r), "hello") << c.what;
    EXPECT_EQ(progress.back(), 100u) << c.what;
    if (!c.written) {
      // Together with the check above, this means a reused file reports 100 once and nothing
      // before it, as no blocks are copied.
      EXPECT_EQ(progress.size(), 1u) << c.what;
    }
    // For "free" this is 0 + 1 = 1 entry, for "numbered twin identical" 2 + 0 = 2. A folder in the
    // way counts as one entry like a file. A partial file left behind would make the count one too
    // high.
    EXPECT_EQ(names_in(out).size(), c.present.size() + (c.written ? 1 : 0)) << c.what;  // no partial left
  }
}

TEST(VerifiedCopy, WhenAThousandNamesAreTakenTheCopyIsNamedByTheTime) {
  // The name itself and " (1)" to " (999)" are the numbered names; the last of
  // them is still looked at, and only past it does the time stand in.
  struct Case {
    // The split is given by hand, so the test does not lean on the code it checks. For ".env" the
    // whole name is the stem and the extension is empty.
    std::string source_name, stem, ext;
    bool last_identical;  // " (999)" already holds the same bytes
  };
  const Case cases[] = {
      {"a.txt", "a", ".txt", false},
      {"a.txt", "a", ".txt", true},
      {".env", ".env", "", false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_text(dir.path() / c.source_name, "hello");
    const fs::path out = dir.path() / "store";
    fs::create_directories(out);
    write_text(out / c.source_name, "other");
    // The plain name written above and the numbers 1 to 999 make 1000 taken names. All hold
    // "other", except that number 999 holds the source's bytes when the row asks for it.
    for (int i = 1; i < 1000; ++i)
      write_text(out / (c.stem + " (" + std::to_string(i) + ")" + c.ext),
                 i == 999 && c.last_identical ? "hello" : "other");
    // The clock is read on both sides of the call, so the time put into the name must lie between
    // the two readings, however long the search through the taken names lasts.
    const int64_t before = now_ms();
    auto r = save_copy({out.string(), "local"}, (dir.path() / c.source_name).string(), {});
    const int64_t after = now_ms();
    ASSERT_TRUE(r.has_value()) << c.source_name << ": " << r.error();
    EXPECT_EQ(slurp(*r), "hello");
    // Reaching the identical " (999)" means reuse: nothing is written and the folder stays at 1000
    // entries, so the checks on a time-based name do not apply.
    if (c.last_identical) {
      EXPECT_EQ(*r, (out / (c.stem + " (999)" + c.ext)).string());
      EXPECT_EQ(names_in(out).size(), 1000u);
      continue;
    }
    const std::string name = fs::path(*r).filename().string();
    // The prefix and suffix must hold before the digits are cut out. For "a-1700000000000.txt", 19
    // characters long, the cut starts at 2 and takes 19 - 1 - 1 - 4 = 13 characters, exactly the
    // time.
    ASSERT_TRUE(name.starts_with(c.stem + "-") && name.ends_with(c.ext)) << name;
    const std::string ms = name.substr(c.stem.size() + 1, name.size() - c.stem.size() - 1 - c.ext.size());
    // Checked first because all_of accepts an empty range, and stoll throws on an empty string.
    ASSERT_FALSE(ms.empty());
    ASSERT_TRUE(std::all_of(ms.begin(), ms.end(), [](char d) { return d >= '0' && d <= '9'; })) << name;
    EXPECT_GE(std::stoll(ms), before) << name;
    EXPECT_LE(std::stoll(ms), after) << name;
    EXPECT_EQ(names_in(out).size(), 1001u) << c.source_name;  // no partial left, nothing replaced
    EXPECT_EQ(slurp(out / c.source_name), "other");
  }
}

TEST(VerifiedCopy, RefusalsWriteNothing) {
  ScratchDir dir;
  write_text(dir.path() / "a.txt", "hello");
  const std::string a = (dir.path() / "a.txt").string();
  fs::create_directories(dir.path() / "real");
  // The target itself is a link to a folder that exists and can be written, so the refusal is
  // about the link and not about a missing folder. The empty "real" checked after the loop shows
  // that nothing went through it.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  struct Case {
    CopyTarget target;
    std::string source;
    std::string code;
  };
  // The kind decides what a missing parent means. For "removable" it is refused, as the drive may
  // not be plugged in, while the last check of this test uses the same shape of path with "local"
  // and succeeds.
  const Case cases[] = {
      {{(dir.path() / "unplugged" / "store").string(), "removable"}, a, "E_NOT_FOUND:"},
      {{(dir.path() / "linked").string(), "local"}, a, "E_LINK:"},
      {{(dir.path() / "out").string(), "local"}, (dir.path() / "missing.txt").string(), "E_IO:"},
  };
  for (const auto& c : cases) {
    auto r = save_copy(c.target, c.source, {});
    ASSERT_FALSE(r.has_value()) << c.target.folder;
    // Only the code at the start is compared, because the text after it differs from case to case.
    EXPECT_TRUE(r.error().starts_with(c.code)) << r.error();
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
  // The same call as the last row, which was just asserted to fail, so error() can be read
  // directly. The system's own text must survive at the end of the message; error 2 is ENOENT on
  // Linux.
  EXPECT_TRUE(save_copy(CopyTarget{(dir.path() / "out").string(), "local"}, (dir.path() / "missing.txt").string(), {})
                  .error()
                  .ends_with("No such file or directory (os error 2)"));
  // A local folder that was deleted is made again.
  EXPECT_TRUE(save_copy({(dir.path() / "gone" / "store").string(), "local"}, a, {}).has_value());
}

TEST(VerifiedCopy, ASourceChangedMidCopyIsRefusedWithoutAPartialLeft) {
  ScratchDir dir;
  const fs::path src = dir.path() / "big.bin";
  // Three MiB span more than one block, so there is a progress report while part of the source is
  // still to be copied.
  write_text(src, std::string(3 * 1024 * 1024, 'x'));
  const fs::path out = dir.path() / "store";
  bool appended = false;
  // The source grows once, at a report below 99. The temporary stream is closed at the end of its
  // statement, so the added bytes are in the file before the copy goes on.
  auto r = save_copy({out.string(), "local"}, src.string(), [&](uint32_t p) {
    if (!appended && p < 99) {
      std::ofstream(src, std::ios::app) << "more";
      appended = true;
    }
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "E_CORRUPT:复制后校验不一致");
  // The test never makes this folder, and is_empty throws on a missing path. So the folder was
  // made by the failed copy and holds no partial file.
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(VerifiedCopy, AStopBetweenBlocksCancelsAndCleansUp) {
  ScratchDir dir;
  const fs::path src = dir.path() / "big.bin";
  write_text(src, std::string(3 * 1024 * 1024, 'x'));
  const fs::path out = dir.path() / "store";
  std::atomic<bool> stop{false};
  CopyOptions opt;
  opt.stop = &stop;
  // The flag goes up in the first progress report, from the copying thread itself, so the stop
  // falls inside the copy without any timing.
  auto r = save_copy({out.string(), "local"}, src.string(), [&](uint32_t) { stop.store(true); }, opt);
  ASSERT_FALSE(r.has_value());
  // A copy given up ends with the same error text. The two differ in what stays behind: here the
  // folder is empty, while the next test expects the partial file to remain.
  EXPECT_EQ(r.error(), "E_CANCELLED:软件正在关闭");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(VerifiedCopy, ACopyGivenUpWritesNothingMoreToTheLocation) {
  // Given up after its first block (its waiting caller went on): no block
  // more, no rename, and not even the removal of its partial file, which the
  // clean-up of partial files left behind removes.
  ScratchDir dir;
  const fs::path src = dir.path() / "big.bin";
  write_text(src, std::string(3 * 1024 * 1024, 'x'));
  const fs::path out = dir.path() / "store";
  std::atomic<bool> given_up{false};
  CopyOptions opt;
  opt.given_up = &given_up;
  auto r = save_copy({out.string(), "local"}, src.string(), [&](uint32_t) { given_up.store(true); }, opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "E_CANCELLED:软件正在关闭");
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  // The unfinished bytes lie under another name, so nobody who looks for "big.bin" in the folder
  // finds half a file.
  EXPECT_NE(left[0].filename(), "big.bin");
  EXPECT_LE(fs::file_size(left[0]), 1024u * 1024u) << "no block after the first";
}

TEST(VerifiedCopy, AFilePlantedBeforeTheRenameKeepsItsBytes) {
  ScratchDir dir;
  write_text(dir.path() / "a.txt", "mine");
  const fs::path out = dir.path() / "store";
  CopyOptions opt;
  bool planted = false;
  // The hook is handed the name that the copy has settled on. Writing there gets past the search
  // for a free name, so only the rename can still notice the rival file. It can run again for the
  // next name, and the flag keeps it from planting there too, or "a (1).txt" would be taken as
  // well.
  opt.before_rename = [&](const fs::path& chosen) {
    if (!planted) write_text(chosen, "theirs");
    planted = true;
  };
  auto r = save_copy({out.string(), "local"}, (dir.path() / "a.txt").string(), {}, opt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(slurp(out / "a.txt"), "theirs");
  EXPECT_EQ(*r, (out / "a (1).txt").string());
  EXPECT_EQ(slurp(*r), "mine");
  // The numbered name sorts first because a space (0x20) comes before a dot (0x2E). Two entries
  // also mean that the partial file is gone after the second try.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a (1).txt", "a.txt"}));
}

TEST(VerifiedCopy, ANameHeldByAnythingButAPlainFileIsTakenWithoutBeingRead) {
  // A FIFO would block a read until some writer came: a copy that opened it
  // would hang under the lock every copy waits for.
  struct Case {
    const char* what;
    // "at" is the name the copy wants inside the target folder; "spare" lies outside that folder
    // and gives a link something to point to. The maker returns void because the ASSERT macros
    // inside it leave by a plain return.
    std::function<void(const fs::path& at, const fs::path& spare)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a link to a FIFO",
       [](const fs::path& at, const fs::path& spare) {
         // Here the name is a link and the FIFO is behind it. A check that looks at the name
         // without following the link sees no FIFO, yet opening the name would block all the same.
         ASSERT_EQ(::mkfifo(spare.c_str(), 0644), 0);
         fs::create_symlink(spare, at);
       }},
      {"a link to identical bytes",
       [](const fs::path& at, const fs::path& spare) {
         // The bytes equal the source's, so a plain file here would be reused. Being a link is
         // enough to make the name count as taken, and the copy goes to "a (1).txt".
         write_text(spare, "hello");
         fs::create_symlink(spare, at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_text(dir.path() / "a.txt", "hello");
    const fs::path out = dir.path() / "store";
    fs::create_directories(out);
    c.make(out / "a.txt", dir.path() / "spare");
    // The copy needs a thread of its own so that the test can time it. Without the async policy
    // the call might be deferred, and wait_for would never report it ready.
    auto copy = std::async(std::launch::async,
                           [&] { return save_copy({out.string(), "local"}, (dir.path() / "a.txt").string(), {}); });
    if (copy.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the copy hangs on the name";
      // Lets each blocked read of the FIFO go, so the test ends.
      while (copy.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // A non-blocking open for writing fails on a FIFO with no reader, hence the repeated
        // tries. Once a reader is blocked, the open lets it through and the close gives it end of
        // file. This must succeed before the test returns, as the destructor of the future waits
        // for the copy.
        for (const fs::path& f : {out / "a.txt", dir.path() / "spare"}) {
          const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
      }
    }
    auto r = copy.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (out / "a (1).txt").string());
    EXPECT_EQ(slurp(*r), "hello");
    EXPECT_TRUE(fs::is_symlink(out / "a.txt") || fs::is_fifo(out / "a.txt"));  // left as it was
  }
}

TEST(VerifiedCopy, ACopyHeldAtItsFinalNameHoldsNoCopyIntoAnotherFolder) {
  // The first copy stops at its final rename, as on a drive that stops
  // answering there; copies into another folder are saved meanwhile, and a
  // copy into the same folder leaves as soon as it is given up.
  ScratchDir dir;
  write_text(dir.path() / "a.txt", "held");
  write_text(dir.path() / "b.txt", "free");
  const fs::path hung = dir.path() / "hung", local = dir.path() / "local";
  // "held" tells the test that the first copy has reached its rename; "release" lets it go on.
  // Both are declared before the future, so they are destroyed after it, and its destructor waits
  // for the thread that uses them.
  std::atomic<bool> held{false}, release{false};
  CopyOptions hold;
  hold.before_rename = [&](const fs::path&) {
    held.store(true);
    // Bounded at 3000 waits of 10 ms, about 30 seconds, so a failing test still ends.
    for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  auto first = std::async(std::launch::async,
                          [&] { return save_copy({hung.string(), "local"}, (dir.path() / "a.txt").string(), {}, hold); });
  // The other copies must start only once the first is stopped at its rename. Otherwise they could
  // finish before it holds anything, and the test would prove nothing.
  for (int i = 0; i < 3000 && !held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held.load());

  struct Case {
    const char* what;
    fs::path folder;
    bool give_up;
    std::string want;  // the saved name, or the error
  };
  const Case cases[] = {
      {"another folder", local, false, "b.txt"},
      {"the held folder, given up", hung, true, "E_CANCELLED:软件正在关闭"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> given_up{false};
    CopyOptions opt;
    opt.given_up = &given_up;
    auto copy = std::async(std::launch::async,
                           [&] { return save_copy({c.folder.string(), "local"}, (dir.path() / "b.txt").string(), {}, opt); });
    if (c.give_up) {
      // Gives the copy time to reach its wait for the held folder, so that the flag ends a wait
      // under way and is not already set when the copy starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      given_up.store(true);
    }
    const bool ended = copy.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the copy waits for the held one";
    // Letting the first copy go frees one that waits for it, so get() below does not sit out the
    // rest of the hold.
    if (!ended) release.store(true);
    auto r = copy.get();
    EXPECT_EQ(r ? fs::path(*r).filename().string() : r.error(), c.want);
  }
  release.store(true);
  auto r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(slurp(*r), "held");
}

// The NTFS drive's FUSE layer refuses the no-replace rename.
TEST(VerifiedCopy, CopiesLandOnADriveThatRefusesTheNoReplaceRename) {
  ScratchDir dir;
  NtfsDrive drive(dir.path());
  if (!drive.mounted()) GTEST_SKIP() << "no NTFS mount can be made here (ntfs-3g, /dev/fuse and root are needed)";
  const fs::path out = drive.path() / "store";
  fs::create_directories(out);
  write_text(dir.path() / "a.txt", "hello");
  write_text(out / "b.txt", "theirs");
  write_text(dir.path() / "b.txt", "mine");
  // A free name, a taken one (the copy takes the next), and the identical copy
  // already in place.
  const std::pair<std::string, std::string> cases[] = {{"a.txt", "a.txt"}, {"b.txt", "b (1).txt"}, {"a.txt", "a.txt"}};
  // The order matters: the third row finds the "a.txt" that the first one wrote and must reuse it.
  // That is why the folder ends with three names and no "a (1).txt".
  for (const auto& [source, want] : cases) {
    auto r = save_copy({out.string(), "removable"}, (dir.path() / source).string(), {});
    ASSERT_TRUE(r.has_value()) << source << ": " << r.error();
    EXPECT_EQ(*r, (out / want).string());
    EXPECT_EQ(slurp(*r), slurp(dir.path() / source));
  }
  EXPECT_EQ(slurp(out / "b.txt"), "theirs");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.txt", "b (1).txt", "b.txt"}));
}

TEST(VerifiedCopy, ATargetIsOkOnlyOnTheRecordedVolume) {
  ScratchDir dir;
  const std::string target = (dir.path() / "store").string();
  // The identity is taken from the parent, as "store" itself is never made in this test. The first
  // row must still be accepted, so a target need not exist yet as long as its parent does and lies
  // on the recorded volume.
  const auto here = device_identity(dir.path());
  ASSERT_TRUE(here.has_value());
  struct Case {
    std::string folder;
    std::optional<std::string> expected;
    bool ok;
  };
  const Case cases[] = {
      {target, here, true},
      {target, std::nullopt, false},                              // never recorded
      {target, std::string("uuid:another-drive"), false},         // another drive at the same place
      {(dir.path() / "gone" / "store").string(), here, false},    // the parent is missing
  };
  for (const auto& c : cases) EXPECT_EQ(storage_target_ok(c.folder, c.expected), c.ok) << c.folder;
  // The same missing parent gives two answers: a local folder can be made on demand, while a
  // missing path on a removable drive means the drive is not there.
  EXPECT_TRUE(copy_target_available({(dir.path() / "gone" / "store").string(), "local"}));
  EXPECT_FALSE(copy_target_available({(dir.path() / "gone" / "store").string(), "removable"}));
}

// Adds nothing of its own and only groups the clean-up tests. The scratch folder, the core, the
// database and the log access they use come from the base fixture.
class CopyCleanup : public testing::CommandsTest {};

TEST_F(CopyCleanup, CrashLeftPartialsAreRemovedAndTheUsersOwnStay) {
  const fs::path local = dir.path() / "local", usb = dir.path() / "usb", cloud = dir.path() / "cloud";
  for (const auto& p : {local, usb, cloud}) fs::create_directories(p);
  exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,label,target,created_at) VALUES"
             "('l','ws_personal','local','L',?1,1),('u','ws_personal','removable','U',?2,1),"
             "('g','ws_personal','gdrive','G',?3,1)",
       {local.string(), usb.string(), cloud.string()});
  // The shape that the clean-up looks for: the file's name, a dot, a UUID, then ".qvpart". The two
  // files of the user below end the same way but have no UUID there, so they must stay.
  const std::string partial = "a.pdf.01890a5d-ac96-774b-bcce-b302099a8057.qvpart";
  for (const auto& p : {local, usb, cloud}) write_text(p / partial, "half");
  write_text(local / "x.qvpart", "the user's");
  write_text(local / "a.pdf.not-a-uuid-at-all-00000000000000.qvpart", "the user's");
  // One from the local folder and one from the removable one. The two log entries checked at the
  // end match these removals.
  EXPECT_EQ(remove_crash_left_partials(*core), 2u);
  EXPECT_EQ(names_in(local), (std::vector<std::string>{"a.pdf.not-a-uuid-at-all-00000000000000.qvpart", "x.qvpart"}));
  EXPECT_TRUE(fs::is_empty(usb));
  EXPECT_TRUE(fs::exists(cloud / partial));  // not a folder this program copies into
  EXPECT_EQ(logs().size(), 2u);
}

TEST_F(CopyCleanup, ThePartialOfACopyUnderWayIsLeftToItsCopy) {
  // The clean-up runs beside the workers at start: a copy begun meanwhile
  // keeps its partial file, and one a crash left still goes.
  const fs::path local = dir.path() / "local";
  fs::create_directories(local);
  exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,label,target,created_at) VALUES"
             "('l','ws_personal','local','L',?1,1)",
       {local.string()});
  const std::string left = "old.pdf.01890a5d-ac96-774b-bcce-b302099a8057.qvpart";
  write_text(local / left, "half");
  const fs::path src = dir.path() / "big.bin";
  write_text(src, std::string(3 * 1024 * 1024, 'x'));
  size_t removed = 0;
  bool ran = false;
  // The clean-up runs inside a progress report, on the copy's own thread, while the copy's partial
  // file lies in the same folder. If the copy held a plain mutex across its reports that the
  // clean-up also takes, this would deadlock.
  auto r = save_copy({local.string(), "local"}, src.string(), [&](uint32_t p) {
    if (ran || p >= 99) return;
    ran = true;
    removed = remove_crash_left_partials(*core);
  });
  // Checked first, since without a report below 99 the clean-up would not have run and the counts
  // below would mean nothing.
  ASSERT_TRUE(ran);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(names_in(local), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(fs::file_size(local / "big.bin"), 3u * 1024 * 1024);
}

TEST_F(CopyCleanup, NamesWithALineBreakOrStrayBytesAreLoggedAsTextOneLineEach) {
  const fs::path local = dir.path() / "local";
  fs::create_directories(local);
  exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,label,target,created_at) VALUES"
             "('l','ws_personal','local','L',?1,1)",
       {local.string()});
  const std::string id = ".01890a5d-ac96-774b-bcce-b302099a8057.qvpart";
  write_text(local / ("two\nlines.pdf" + id), "half");
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, but a Linux file name may hold them.
  write_text(local / ("bad\xff\xfe.pdf" + id), "half");
  EXPECT_EQ(remove_crash_left_partials(*core), 2u);
  EXPECT_TRUE(fs::is_empty(local));

  // The log file is read as raw lines, so a line break written unescaped would show up as a third
  // line.
  std::vector<std::string> lines;
  std::istringstream file(slurp(dir.path() / "logs" / std::string(kLogFileName)));
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // Joined because the order in which the folder lists the two files, and so the order of the log
  // lines, is not fixed.
  const std::string text = lines[0] + lines[1];
  EXPECT_TRUE(utf8_valid(text)) << text;
  EXPECT_NE(text.find("two\\nlines.pdf"), std::string::npos) << text;
  // EF BF BD is U+FFFD in UTF-8, and there is one for each of the two stray bytes. The line break
  // in the other name is looked for as a backslash and an "n".
  EXPECT_NE(text.find("bad\xEF\xBF\xBD\xEF\xBF\xBD.pdf"), std::string::npos) << text;
  for (const auto& e : logs()) EXPECT_TRUE(utf8_valid(e.msg)) << e.msg;
}

TEST_F(CopyCleanup, PartialsOnADriveThatDidNotAnswerGoOnceItAnswers) {
  ScratchDir drive_dir;
  NtfsDrive drive(drive_dir.path());
  if (!drive.mounted()) GTEST_SKIP() << "no NTFS mount can be made here (ntfs-3g, /dev/fuse and root are needed)";
  const fs::path usb = drive.path() / "store", local = dir.path() / "local";
  fs::create_directories(usb);
  fs::create_directories(local);
  exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,label,target,created_at) VALUES"
             "('u','ws_personal','removable','U',?1,1),('l','ws_personal','local','L',?2,1)",
       {usb.string(), local.string()});
  const std::string partial = "a.pdf.01890a5d-ac96-774b-bcce-b302099a8057.qvpart";
  // Written before the drive is hung, and the sync that follows pushes it out of the cache, which
  // a hung drive could no longer take.
  write_text(usb / partial, "half");
  ::sync();
  ASSERT_TRUE(drive.hang());
  EXPECT_EQ(remove_crash_left_partials(*core), 0u);
  EXPECT_EQ(remove_owed_partials(*core), 0u);  // still hung: passed over again, at once

  // A copy given up leaves its partial file for the clean-up too.
  write_text(dir.path() / "big.bin", std::string(3 * 1024 * 1024, 'x'));
  std::atomic<bool> given_up{false};
  CopyOptions opt;
  opt.given_up = &given_up;
  // Leaves a second partial file, in the local folder, by another way than a crash. It too must be
  // taken up by remove_owed_partials, which is why the loop below waits for two.
  auto r = save_copy({local.string(), "local"}, (dir.path() / "big.bin").string(), [&](uint32_t) { given_up = true; },
                     opt);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(names_in(local).size(), 1u);

  ASSERT_TRUE(drive.answer());
  size_t removed = 0;
  // The two files may go in different passes, so the counts are added up. At most 100 passes with
  // 100 ms between them, about 10 seconds, are allowed for the drive to come back.
  for (int i = 0; i < 100 && removed < 2; ++i) {
    removed += remove_owed_partials(*core);
    if (removed < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(removed, 2u);
  EXPECT_TRUE(fs::is_empty(usb));
  EXPECT_TRUE(fs::is_empty(local));
  // Once removed, a partial file is no longer owed, so a further pass counts nothing.
  EXPECT_EQ(remove_owed_partials(*core), 0u);
}

// A drive that lists its partials but then hangs on their removal: the
// clean-up gives up on it within its look and holds no copy meanwhile, while
// the removal is still stuck on the drive.
TEST_F(CopyCleanup, ARemovalTheDriveHoldsHoldsNoOtherCopy) {
  ScratchDir drive_dir;
  NtfsDrive drive(drive_dir.path());
  if (!drive.mounted()) GTEST_SKIP() << "no NTFS mount can be made here (ntfs-3g, /dev/fuse and root are needed)";
  const fs::path usb = drive.path() / "store", local = dir.path() / "local";
  fs::create_directories(usb);
  fs::create_directories(local);
  exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,label,target,created_at) VALUES"
             "('u','ws_personal','removable','U',?1,1)",
       {usb.string()});
  write_text(usb / "a.pdf.01890a5d-ac96-774b-bcce-b302099a8057.qvpart", "half");
  ::sync();
  std::atomic<bool> hung{false};
  // The hook runs after a folder's partial files are listed, so the drive hangs exactly between
  // the listing and the removal. Hanging it earlier would test the listing instead.
  set_partials_listed_hook([&](const std::string& folder) {
    if (folder == usb.string()) hung = drive.hang();
  });
  auto cleanup = std::async(std::launch::async, [&] { return remove_crash_left_partials(*core); });
  const bool ended = cleanup.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The hook refers to locals of this test, so it is taken out before they go.
  set_partials_listed_hook(nullptr);
  ASSERT_TRUE(hung.load());
  if (!ended) {
    // The drive must answer before the test leaves, because the destructor of the future waits for
    // the clean-up thread.
    drive.answer();
    FAIL() << "the clean-up waited for the drive";
  }
  EXPECT_EQ(cleanup.get(), 0u);

  // The removal is still held by the drive; another copy goes on.
  write_text(dir.path() / "b.txt", "whole");
  auto copy = std::async(std::launch::async,
                         [&] { return save_copy({local.string(), "local"}, (dir.path() / "b.txt").string(), nullptr); });
  const bool copied = copy.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The drive is let go before the result is asserted. If the copy were stuck behind it, an early
  // return would leave the future's destructor waiting for a drive that never answers.
  ASSERT_TRUE(drive.answer());
  ASSERT_TRUE(copied) << "a copy waited for the clean-up's drive";
  auto r = copy.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(names_in(local), std::vector<std::string>{"b.txt"});

  // Owed, and gone once the drive answers (by the held removal or a later pass).
  for (int i = 0; i < 300 && !fs::is_empty(usb); ++i) {
    (void)remove_owed_partials(*core);
    if (!fs::is_empty(usb)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(fs::is_empty(usb));
}

}  // namespace
}  // namespace qv
