// Notes: titles and file names made from what the user typed, note files read
// back, and the note commands on a real library and real files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <set>
#include <thread>

#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-base/clock.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/sources/notes.h"
#include "qv-core/sources/sources_install.h"
#include "qv-core/core/start_steps.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_known_folders.h"
#include "qv-core/platform/platform_paths.h"
#include "qv-core/tests/platform/ntfs_drive.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::scalar_int;
using testing::scalar_text;
using testing::slurp;
using testing::write_text;

// A title the person gave wins and leaves the body alone, even a body that opens with a heading.
// With a blank title the first non-blank line supplies it. A heading loses its hash signs and
// leaves the body, together with the blank line after it, while a plain first line gives the title
// and stays in the body too.
TEST(NoteText, TitlesComeFromTheTitleOrTheFirstLine) {
  // Both texts are 30 characters long, more than a derived title keeps. The first is cut at its
  // comma, which leaves the nine characters before it. The second has no such break, so it keeps
  // 23 letters, a to w, and the ellipsis makes the 24th character.
  const std::string thirty_comma = "一二三四五六七八九，一二三四五六七八九十一二三四五六七八九十";  // "，" at 9
  const std::string thirty_plain = "abcdefghijklmnopqrstuvwxyzabcd";
  struct Case {
    std::string title, body, want_title, want_body;
  };
  const Case cases[] = {
      {"  ", "# Meeting notes\n\nAgenda", "Meeting notes", "Agenda"},
      {"Plan", "# not a title", "Plan", "# not a title"},
      {"", "\n\n  ## Short\nrest", "Short", "rest"},
      {"", thirty_comma + "\nmore", "一二三四五六七八九", thirty_comma + "\nmore"},
      {"", thirty_plain, "abcdefghijklmnopqrstuvw\u2026", thirty_plain},
  };
  for (const auto& c : cases) {
    NoteTitle t = note_title_and_body(c.title, c.body);
    EXPECT_EQ(t.title, c.want_title) << c.body;
    EXPECT_EQ(t.body, c.want_body) << c.body;
  }
  // Only hash signs: the dated default, body untouched.
  NoteTitle d = note_title_and_body("", "###\nx");
  // The rest of the default title depends on the moment of the run, so only its fixed start can be
  // compared.
  EXPECT_TRUE(d.title.starts_with("笔记 20")) << d.title;
  EXPECT_EQ(d.body, "###\nx");
}

// A stem has to hold on file systems with stricter rules than this one. Reserved device names get
// an underscore in any letter case, but COM10 is not such a name and stays as typed. A title of
// dots and blanks alone gives an empty stem, so a caller needs a name of its own for that case.
TEST(NoteText, StemsAreSafeFileNames) {
  struct Case {
    std::string title, stem;
  };
  // In the first row the slash and the star become underscores, while the colon and the question
  // mark become their full-width forms. In the path-like row the leading dots go and each
  // backslash turns into an underscore, so the result names one file and no folder. Control
  // characters count as blanks, and runs of blanks shrink to one.
  const Case cases[] = {
      {"a/b:c?*d", "a_b：c？_d"},
      {std::string(45, 'x'), std::string(40, 'x')},
      {"con", "con_"},
      {"Lpt1", "Lpt1_"},
      {"NUL", "NUL_"},
      {"COM10", "COM10"},
      {" . . ", ""},
      {"..\\..\\etc\\passwd", "_.._etc_passwd"},
      {"a\nb\tc   d", "a b c d"},
      {std::string("x\x01y"), "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(note_file_stem(c.title), c.stem) << c.title;
}

TEST(NoteText, NoteFilesReadBack) {
  // The byte order mark has to be dropped before the heading is looked for, or the first line
  // would not start with a hash sign. Windows line ends, the blank line after the heading and the
  // final line end are not part of the body.
  ParsedNote a = parse_note_text("\xEF\xBB\xBF# Title\r\n\r\nBody\r\n", "stem");
  EXPECT_EQ(a.title, "Title");
  EXPECT_EQ(a.body, "Body");
  // Without a blank after the hash sign the line is no heading: the file's stem becomes the title
  // and the line stays in the body. Blanks at the end of the body are still trimmed.
  ParsedNote b = parse_note_text("#Title\nBody  \n", "stem");
  EXPECT_EQ(b.title, "stem");
  EXPECT_EQ(b.body, "#Title\nBody");
}

// Runs the note commands through the dispatcher with the real implementations, on a notes folder
// inside the test's own directory. No scan runs by itself here, so save() also stands in for the
// scan by keeping the file rows in step with the files on disk.
class NoteCommands : public testing::CommandsTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since core, svc, dir and the library behind db() belong
    // to the base fixture. The four note entries are then copied from the installed services into
    // svc, because the dispatcher's calls go through that table.
    CommandsTest::SetUp();
    auto cs = std::make_shared<CoreServices>(default_core_services());
    install_sources(*cs);
    core->services = cs;
    svc.get_note = cs->command.get_note;
    svc.save_note = cs->command.save_note;
    svc.delete_note = cs->command.delete_note;
    svc.note_folders = cs->command.note_folders;
    notes = dir.path() / "notes";
    // With the folder stored as a setting, a save does not fall back to the default place in the
    // person's documents. A test that wants another folder has to store the setting again, as
    // changing the member alone has no effect on the commands.
    ASSERT_TRUE(setting_put_string(db(), kSettingNotesDir, notes.string()).has_value());
  }
  // Saves and lets the file row exist as the scan would make it.
  std::pair<std::string, Json> save(std::string_view id, std::string_view title, std::string_view body) {
    // The helper returns a value, so it can use EXPECT but not ASSERT, which needs a void
    // function. A failed save therefore adds a test failure and hands back an empty id and an
    // empty reply, and a caller that goes on has to check the id first.
    auto r = call("note.save", json_write(Json::object({{"id", Json(id)}, {"title", Json(title)}, {"body", Json(body)}})));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg);
    if (!r) return {};
    const std::string path = *r->find("path")->as_string();
    std::string fid = std::string(id);
    // A new note has no file row until a scan finds it, so the helper makes one with the ids n1,
    // n2 and so on. The row takes its source id from the notes source, which the save has just
    // registered; without that source the SELECT would insert nothing and later commands would not
    // find the note.
    if (fid.empty()) {
      fid = "n" + std::to_string(++rows);
      exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) "
                 "SELECT ?1,'ws_personal',id,?2,'n','md',1,1,1,1 FROM source WHERE label='我的笔记'",
           {fid, path});
    } else {
      // A save under a known id may have renamed the file, so the row follows the path in the
      // reply. Nothing else in the row changes here, which lets a test see what the save itself
      // wrote to it.
      exec(db(), "UPDATE file SET path=?2 WHERE id=?1", {fid, path});
    }
    return {fid, *r};
  }
  fs::path notes;
  int rows = 0;
};

TEST_F(NoteCommands, FirstSaveRegistersTheFolderOnceAndWritesTheFile) {
  // The title is blanks only, so the heading becomes both the title and the file name, and the
  // body that is stored and read back is just "Agenda". The file on disk gets the heading again as
  // its first line.
  auto [id, reply] = save("", "  ", "# Meeting notes\n\nAgenda");
  EXPECT_EQ(json_write(reply), R"({"created":true,"name":"Meeting notes.md","path":")" + (notes / "Meeting notes.md").string() +
                                   R"(","title":"Meeting notes"})");
  EXPECT_EQ(slurp(notes / "Meeting notes.md"), "# Meeting notes\n\nAgenda\n");
  // An empty body leaves the heading line alone in the file, without the blank line that otherwise
  // separates the two. This second save must find the source the first one registered, hence the
  // count of one below.
  save("", "Second", "");
  EXPECT_EQ(slurp(notes / "Second.md"), "# Second\n");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM source WHERE label='我的笔记'"), 1);
  EXPECT_EQ(scalar_text(db(), "SELECT title_key FROM batch ORDER BY rowid LIMIT 1"), "msg.batch.noteAdd");
  EXPECT_EQ(notices.back().key.value_or(""), "msg.note.saved");
  auto got = call("note.get", json_write(Json::object({{"id", Json(id)}})));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(json_write(*got), R"({"body":"Agenda","id":")" + id + R"(","path":")" + (notes / "Meeting notes.md").string() +
                                  R"(","title":"Meeting notes"})");
  EXPECT_EQ(text("note.save", R"({"title":" ","body":"\n"})"),
            R"(ERR {"code":"E_EMPTY","key":"err.note.emptyNote","msg":"标题和内容都是空的，没有可保存的"})");
}

TEST_F(NoteCommands, RetitledNotesAreRenamedAndNumberedNamesSurvive) {
  auto [plan, r1] = save("", "Plan", "a");
  // The same title under the same id rewrites the file in place instead of taking a numbered name
  // beside it.
  save(plan, "Plan", "b");
  EXPECT_EQ(slurp(notes / "Plan.md"), "# Plan\n\nb\n");
  // A file the note does not own sits at the name the new title asks for. The rename has to go
  // round it to "Plan B (2).md", leave its text alone and still remove the old "Plan.md".
  write_text(notes / "Plan B.md", "someone else's");
  save(plan, "Plan B", "c");
  EXPECT_FALSE(fs::exists(notes / "Plan.md"));
  EXPECT_EQ(slurp(notes / "Plan B.md"), "someone else's");
  EXPECT_EQ(slurp(notes / "Plan B (2).md"), "# Plan B\n\nc\n");
  save(plan, "Plan B", "d");  // a numbered twin keeps its name
  EXPECT_EQ(slurp(notes / "Plan B (2).md"), "# Plan B\n\nd\n");
  // The row was inserted with an mtime of 1 and the helper's update touches only the path, so the
  // 0 can only come from the save command.
  EXPECT_EQ(scalar_int(db(), "SELECT mtime FROM file WHERE id=?1", {plan}), 0);
}

TEST_F(NoteCommands, OnlyNotesAreTouched) {
  save("", "Mine", "x");
  exec(db(), "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES('s','ws_personal','S','/s','local_user',1)");
  // One row is a live file of an ordinary source, the other is marked deleted. They tell the two
  // refusals apart: a file that is not a note, and a note that is no longer there.
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at,deleted_at) VALUES"
             "('other','ws_personal','s','/s/a.md','a','md',1,1,1,1,NULL),('gone','ws_personal','s','/s/b.md','b','md',1,1,1,1,5)");
  struct Case {
    const char* cmd;
    const char* id;
    const char* key;
  };
  const Case cases[] = {{"note.save", "other", "err.note.notBrandNote"},
                        {"note.delete", "other", "err.note.notBrandNote"},
                        {"note.get", "gone", "err.note.noteMissing"}};
  for (const auto& c : cases) {
    auto r = call(c.cmd, json_write(Json::object({{"id", Json(c.id)}, {"title", Json("t")}})));
    ASSERT_FALSE(r.has_value()) << c.cmd;
    EXPECT_EQ(r.error().key.value_or(""), c.key) << c.cmd;
  }
  // A save over a known note sets its mtime to 0, as the retitling test shows, so a count of zero
  // proves that the refused save wrote nothing to the row. The note "Mine" keeps its 1 because its
  // row was made after its only save.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM file WHERE mtime=0"), 0);
}

TEST_F(NoteCommands, AnUnreadableNoteSaysWhatStoppedTheRead) {
  struct Case {
    const char* title;
    void (*spoil)(const fs::path&);
    const char* e;
  } cases[] = {
      {"Gone", [](const fs::path& p) { fs::remove(p); }, "No such file or directory (os error 2)"},
      {"Folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, "Is a directory (os error 21)"},
  };
  // Each note is saved normally and then spoiled on disk while its row stays, so the command gets
  // past the lookup and fails at the file itself. The system's own error text has to reach the
  // message arguments, so that a missing file and a folder in its place can be told apart.
  for (const auto& c : cases) {
    auto [id, reply] = save("", c.title, "x");
    c.spoil(*reply.find("path")->as_string());
    auto r = call("note.get", json_write(Json::object({{"id", Json(id)}})));
    ASSERT_FALSE(r.has_value()) << c.title;
    EXPECT_EQ(r.error().key.value_or(""), "err.note.noteFileOpenFailed") << c.title;
    EXPECT_EQ(json_write(r.error().args), std::string(R"({"e":")") + c.e + "\"}") << c.title;
  }
}

TEST_F(NoteCommands, LikeTitledSavesFromManyThreadsAllSurvive) {
  // With the source in place before the threads start, they compete for one file name and not for
  // the registration of the folder.
  save("", "Seed", "x");  // registers the folder first
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      auto r = svc.save_note(*core, "", "Same", "body " + std::to_string(i));
      EXPECT_TRUE(r.has_value());
    });
  for (auto& t : threads) t.join();
  // The set holds whole file texts, so its size counts distinct notes. If two threads had picked
  // the same free name, one text would have replaced the other and fewer than eight would remain.
  // The seed note is left out by its name, and a leftover temporary file fails the test.
  std::set<std::string> bodies;
  for (const auto& e : fs::directory_iterator(notes)) {
    const std::string name = e.path().filename().string();
    ASSERT_FALSE(name.ends_with(".tmp")) << name;
    if (name.starts_with("Same")) bodies.insert(slurp(e.path()));
  }
  EXPECT_EQ(bodies.size(), 8u);
  for (const auto& b : bodies) EXPECT_TRUE(b.starts_with("# Same\n\nbody ")) << b;
}

TEST_F(NoteCommands, DeletesMoveNotesAsideAndNeverOverwriteEachOther) {
  auto [a, r1] = save("", "Same", "first");
  fs::create_directories(notes / "sub");
  write_text(notes / "sub" / "Same.md", "# Same\n\nsecond\n");
  // The second note has the same file name in a subfolder. That lets both files exist at once and
  // still ask for the same name in the folder of deleted notes, which is flat.
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) "
             "SELECT 'b','ws_personal',id,?1,'Same','md',1,1,1,1 FROM source WHERE label='我的笔记'",
       {(notes / "sub" / "Same.md").string()});
  // Both deletes in one millisecond, whose plain name is taken already.
  const fs::path trash = deleted_notes_folder(core->data_dir, false);
  fs::create_directories(trash);
  // One time value goes to both deletes, because the moved file's name begins with it. With the
  // plain name already taken, the first delete has to settle for "(2)" and the second for "(3)".
  const int64_t at = now_ms();
  const std::string stamp = std::to_string(at);
  write_text(trash / (stamp + "-Same.md"), "older");
  exec(db(), "UPDATE job SET status='done'");  // the saves' scans have run
  ASSERT_TRUE(delete_note_at(*core, a, at).has_value());
  ASSERT_TRUE(delete_note_at(*core, "b", at).has_value());
  std::set<std::string> moved;
  for (const auto& e : fs::directory_iterator(trash))
    if (slurp(e.path()) != "older") moved.insert(e.path().filename().string() + ":" + slurp(e.path()));
  EXPECT_EQ(moved, (std::set<std::string>{stamp + "-Same (2).md:# Same\n\nfirst\n",
                                          stamp + "-Same (3).md:# Same\n\nsecond\n"}));
  EXPECT_EQ(slurp(trash / (stamp + "-Same.md")), "older");
  EXPECT_FALSE(fs::exists(notes / "Same.md"));
  // The first delete queued a refresh scan that has not run, so the second one adds none. Once the
  // jobs are marked done below, the next delete queues a second refresh.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE title_key='msg.batch.notesRefresh'"), 1);
  // A note already removed by hand still answers and asks for a scan.
  exec(db(), "UPDATE job SET status='done'");
  EXPECT_EQ(text("note.delete", R"({"id":"b"})"), "null");
  EXPECT_EQ(notices.back().key.value_or(""), "msg.note.deleted");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE title_key='msg.batch.notesRefresh'"), 2);
}

// A save given up at its bound while the notes folder's drive hung never
// lands once the drive answers: the person was told it failed.
TEST_F(NoteCommands, ASaveGivenUpAtADriveThatHangsNeverLandsLater) {
  testing::ScratchDir drive_dir;
  testing::NtfsDrive drive(drive_dir.path());
  if (!drive.mounted()) GTEST_SKIP() << "no NTFS mount can be made here (ntfs-3g, /dev/fuse and root are needed)";
  notes = drive.path() / "notes";
  ASSERT_TRUE(setting_put_string(db(), kSettingNotesDir, notes.string()).has_value());
  auto [plan, first] = save("", "Plan", "first");
  // The helper returns an empty id when the save failed. Stopping here keeps the rest from hanging
  // a drive that never held the first version.
  ASSERT_FALSE(plan.empty());
  ::sync();
  ASSERT_TRUE(drive.hang());
  // The save goes straight through the dispatcher, because the helper would count the expected
  // error as a failure.
  auto r = call("note.save", json_write(Json::object({{"id", Json(plan)}, {"title", Json("Plan")}, {"body", Json("second")}})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_IO");
  ASSERT_TRUE(drive.answer());
  // The given-up write goes on once the drive answers; wait for its look to end.
  const std::string mount = mount_point_of(notes);
  // The wait is bounded at 600 rounds of 100 ms, one minute. Reading the folder earlier could miss
  // a late write that was still on its way.
  for (int i = 0; i < 600 && drive_look_stuck(mount); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(drive_look_stuck(mount));
  EXPECT_EQ(slurp(notes / "Plan.md"), "# Plan\n\nfirst\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(notes)) names.push_back(e.path().filename().string());
  // The exact list also rules out a temporary file and a numbered twin, which the check of the
  // note's text alone would not notice.
  EXPECT_EQ(names, std::vector<std::string>{"Plan.md"});
}

// Documents named by the session (user-dirs.dirs) on a drive that hangs, with
// no note saved yet: what the snapshot reads of the notes and the note
// commands answer, a save says the drive does not answer, and once it answers
// the default folders are found. Each call is bounded: a wait on the drive
// fails the test, and the drive is let go so the test can end.
TEST_F(NoteCommands, DocumentsOnADriveThatHangsHoldsNoNoteCommand) {
  testing::ScratchDir drive_dir;
  testing::NtfsDrive drive(drive_dir.path());
  if (!drive.mounted()) GTEST_SKIP() << "no NTFS mount can be made here (ntfs-3g, /dev/fuse and root are needed)";
  const fs::path documents = drive.path() / "Documents";
  // The folder of the other language is the one, found once the drive answers.
  fs::create_directories(documents / "览匣笔记");
  ASSERT_TRUE(setting_put_string(db(), kSettingUiLang, "en").has_value());
  // The session's folders in a home of the test's own, restored at the end.
  struct KeptEnv {
    const char* name;
    std::optional<std::string> value;
    // The variable is put back or removed when the object goes out of scope, so an ASSERT that
    // leaves the test early still restores it.
    ~KeptEnv() { value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name); }
  };
  auto kept = [](const char* name) {
    const char* v = std::getenv(name);
    // The object is built directly in the caller's variable, without a copy. A temporary with this
    // destructor would write the old value back once too often.
    return KeptEnv{name, v ? std::optional<std::string>(v) : std::nullopt};
  };
  const KeptEnv home_kept = kept("HOME"), config_kept = kept("XDG_CONFIG_HOME");
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "config");
  write_text(dir.path() / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + documents.string() + "\"\n");
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  // The folders are looked up again after the variables are set and before the drive hangs, so the
  // base folder is known without another look at the drive. The notes setting is then removed, or
  // the default folder would not be used at all.
  ASSERT_TRUE(look_up_known_folders());
  ASSERT_EQ(notes_base_folder(), documents);
  exec(db(), "DELETE FROM setting WHERE key=?1", {std::string(kSettingNotesDir)});
  ::sync();
  ASSERT_TRUE(drive.hang());

  auto bounded = [&](auto work) {
    auto f = std::async(std::launch::async, work);
    // The call runs on its own thread so that the wait can end after a minute. The drive has to
    // answer before get(), since get() and the future's destructor both block until the work is
    // done and the test would otherwise never finish.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      drive.answer();
      ADD_FAILURE() << "waited for the drive";
    }
    return f.get();
  };
  auto id = bounded([&] { return notes_source_id(db()); });
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(*id);
  auto folders = bounded([&] { return text("note.folders"); });
  EXPECT_EQ(folders, R"({"deleted":"Deleted Notes","notes":"Morvanta Notes"})");  // named, not looked at
  auto saved = bounded([&] { return call("note.save", R"({"title":"Plan","body":"x"})"); });
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().key.value_or(""), "err.core.driveNotAnswering");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM source"), 0);
  // A returned folder means the drive under it has not answered and nothing was settled. The loop
  // below asks again until the result is empty, for at most 300 rounds of 100 ms.
  auto where = bounded([&] { return settle_default_folders(*core); });
  EXPECT_EQ(where, std::optional<fs::path>(documents));

  ASSERT_TRUE(drive.answer());
  std::optional<fs::path> settled = documents;
  for (int i = 0; i < 300 && settled; ++i) {
    settled = settle_default_folders(*core);
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(settled);
  EXPECT_EQ(text("note.folders"), R"({"deleted":"Deleted Notes","notes":"览匣笔记"})");
  EXPECT_EQ(notes_folder(db()), documents / "览匣笔记");  // remembered: read without a look
  auto [plan, reply] = save("", "Plan", "x");
  EXPECT_EQ(*reply.find("path")->as_string(), (documents / "览匣笔记" / "Plan.md").string());
}

}  // namespace
}  // namespace qv
