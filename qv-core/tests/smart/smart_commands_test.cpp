// The smart commands through the dispatcher: the order of create's checks with
// their exact errors, editing, paging and new marks, pins against exclusions,
// the preview, the folder list's counts and the preset folder at start.
#include <gtest/gtest.h>

#include <thread>

#include "qv-base/clock.h"
#include "qv-core/core/settings.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_members.h"
#include "qv-core/tests/smart/smart_fixture.h"

namespace qv::testing {
namespace {

// Fixture for the command tests. The helpers differ in what they reach: create_args goes through
// the dispatcher and keeps the raw answer, so an error can be compared word for word, while list
// calls the library function directly.
class SmartCommands : public SmartTest {
 protected:
  // The answer comes back as text whether the folder was made or refused. The rule is parsed by J
  // first, so it has to be valid JSON even where the command is meant to refuse it.
  std::string create_args(std::string_view name, std::string_view rule) {
    return cmd("smart.create", Json::object({{"name", std::string(name)}, {"rule", J(rule)}}));
  }
  // A failed listing is recorded as a test failure and turned into an empty vector, so callers
  // should assert the size before they index into it.
  std::vector<Json> list() {
    auto r = list_smart_folders(db());
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<Json>{};
  }
};

// The order is shown by inputs that break two checks at once: the first two cases have an empty
// name as well as a bad rule, and the rule's error wins. After that come the empty name, the
// length, the taken name and last the folder limit.
TEST_F(SmartCommands, CreateChecksInOrderWithExactErrors) {
  // Each 字 takes three bytes in UTF-8, so cn30 is 90 bytes long and is still accepted. The limit
  // therefore counts characters, and 31 of them are one too many.
  std::string cn30, cn31;
  for (int i = 0; i < 30; ++i) cn30 += "字";
  cn31 = cn30 + "字";
  // The answer has three forms: "ok" for any answer that starts with an id, "code:... key:..."
  // where the message is left open, and otherwise the whole error text.
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"name":"","rule":{"words":"x"}})", "code:E_BAD_REQUEST key:err.smart.conditionFormatInvalid"},
      {R"({"name":"","rule":{"exclude":["a"]}})",
       R"(ERR {"code":"E_BAD_REQUEST","key":"err.smart.smartFolderConditionRequired","msg":"至少设一个条件：有这些词、文件类型、来源文件夹或时间"})"},
      {R"({"name":"  ","rule":{"exts":["pdf"]}})",
       R"(ERR {"code":"E_BAD_REQUEST","key":"err.smart.smartFolderNameRequired","msg":"请给智能文件夹起个名字"})"},
      {R"({"name":")" + cn31 + R"(","rule":{"exts":["pdf"]}})",
       R"(ERR {"code":"E_BAD_REQUEST","key":"err.smart.smartFolderNameTooLong","msg":"名字最多 30 个字"})"},
      {R"({"name":")" + cn30 + R"(","rule":{"exts":["pdf"]}})", "ok"},
      {R"({"name":"  周报  ","rule":{"time":{"kind":"whatever"}}})", "ok"},
      {R"({"name":"周报","rule":{"exts":["pdf"]}})",
       R"(ERR {"args":{"name":"周报"},"code":"E_DUP_NAME","key":"err.smart.smartFolderNameTaken","msg":"已经有一个叫「周报」的智能文件夹了，换个名字吧"})"},
  };
  // The cases share one library and depend on their order: the last is refused as a duplicate only
  // because the one before it stored its padded name trimmed to 周报.
  for (const auto& c : cases) {
    const std::string got = cmd("smart.create", J(c.args));
    if (c.answer == "ok") {
      EXPECT_TRUE(got.starts_with(R"({"id":")")) << c.args << " -> " << got;
    } else if (c.answer.starts_with("code:")) {
      // Dispatched directly rather than through cmd, because the code and key are needed apart
      // from the message.
      auto r = dispatch_command(core, svc, "smart.create", J(c.args));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ("code:" + r.error().code + " key:" + r.error().key.value_or(""), c.answer);
    } else {
      EXPECT_EQ(got, c.answer) << c.args;
    }
  }
  // The unknown time kind counted as a condition and was stored as given, which is how this row is
  // found; its name lost the spaces around it.
  EXPECT_EQ(scalar_text(db(), "SELECT name FROM smart_folder WHERE rule LIKE '%whatever%'"), "周报");
  // No colour was sent, so this is the default one.
  EXPECT_EQ(scalar_text(db(), "SELECT color FROM smart_folder WHERE name='周报'"), "blue");

  // Up to fifty live folders; the limit comes after every name check.
  for (int i = 2; i < 50; ++i) create("f" + std::to_string(i), R"({"exts":["pdf"]})");
  // Two folders came from the accepted cases and the loop adds 48 more, for i from 2 to 49. That
  // makes exactly 50, so the next one is refused.
  EXPECT_EQ(create_args("fifty-one", R"({"exts":["pdf"]})"),
            R"(ERR {"args":{"max_folders":"50"},"code":"E_LIMIT","key":"err.smart.smartFolderLimitReached","msg":"智能文件夹最多 50 个，先删掉不用的再新建"})");
  EXPECT_EQ(create_args("", R"({"exts":["pdf"]})").find("smartFolderNameRequired") != std::string::npos, true);
  const std::string weekly = *scalar_text(db(), "SELECT id FROM smart_folder WHERE name='周报'");
  // Deleting gives back both things the folder held: its place under the limit, 50 down to 49, and
  // its name, which the next create takes again.
  EXPECT_EQ(cmd("smart.delete", Json::object({{"id", weekly}})), "null");
  EXPECT_TRUE(create_args("周报", R"({"exts":["pdf"]})").starts_with(R"({"id":")"));
}

TEST_F(SmartCommands, UpdateDeleteAndReorder) {
  add_file("A", "a.txt", "alpha");
  const std::string a = create("周报", R"({"exts":["md"]})");
  const std::string b = create("B", R"({"exts":["md"]})");
  // The only file is a txt and the rule asks for md, so the folder starts empty and the later
  // change to txt shows up as a new member.
  EXPECT_TRUE(members(a).empty());
  // Its own name again, a colour only, a name that is no text.
  EXPECT_EQ(cmd("smart.update", Json::object({{"id", a}, {"name", "周报"}, {"color", "red"}})), "null");
  EXPECT_EQ(cmd("smart.update", Json::object({{"id", a}, {"name", 5}})), "null");
  // The number sent as a name was ignored rather than refused: the command answered null and the
  // old name stayed.
  EXPECT_EQ(scalar_text(db(), "SELECT name||'|'||color FROM smart_folder WHERE id=?1", {a}), "周报|red");
  EXPECT_TRUE(members(a).empty()) << "a colour change does not recompute";
  // A rule that is present but null is refused, unlike a rule left out, which the updates above
  // show to be fine.
  auto with_null = dispatch_command(core, svc, "smart.update", J(R"({"id":")" + a + R"(","rule":null})"));
  ASSERT_FALSE(with_null.has_value());
  EXPECT_EQ(with_null.error().key.value_or(""), "err.smart.conditionFormatInvalid");
  EXPECT_EQ(cmd("smart.update", J(R"({"id":")" + a + R"(","rule":{"exts":["txt"]}})")), "null");
  // The update itself matched the files against the new rule; no start recompute ran in between.
  EXPECT_EQ(members(a).size(), 1u);
  // The three are the accepted updates: name with colour, the ignored number and the new rule. So
  // an update that altered nothing is still logged, and the refused null rule is not.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM change_log WHERE entity='smart_folder' AND action='update'"), 3);

  // The folders were made in the order a, b, so putting b first is a visible change.
  EXPECT_EQ(cmd("smart.reorder", J(R"({"ids":[")" + b + R"(",")" + a + R"("]})")), "null");
  EXPECT_EQ(column_texts(db(), "SELECT name FROM smart_folder ORDER BY sort"), (std::vector<std::string>{"B", "周报"}));
  // Leaving ids out is accepted and moves nothing, while ids of the wrong type, or a list with one
  // element that is no text, is refused below.
  EXPECT_EQ(cmd("smart.reorder", J("{}")), "null");
  for (const char* bad : {R"({"ids":"x"})", R"({"ids":[1,"a"]})"}) {
    auto r = dispatch_command(core, svc, "smart.reorder", J(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, "E_BAD_REQUEST");
    // These refusals carry a code but no message key, unlike the rule errors above.
    EXPECT_FALSE(r.error().key.has_value());
  }
  // The order is read again because a refused list must not have been applied in part.
  EXPECT_EQ(column_texts(db(), "SELECT name FROM smart_folder ORDER BY sort"), (std::vector<std::string>{"B", "周报"}));

  // The pin and the exclusion name different files because on one file they would replace each
  // other, and one row of each is wanted for the count after the delete. No file has the id "B";
  // the exclusion is accepted all the same.
  EXPECT_EQ(cmd("smart.pin", Json::object({{"id", a}, {"fileId", "A"}})), "null");
  EXPECT_EQ(cmd("smart.exclude", Json::object({{"id", a}, {"fileId", "B"}})), "null");
  EXPECT_EQ(cmd("smart.delete", Json::object({{"id", a}})), "null");
  EXPECT_EQ(cmd("smart.delete", Json::object({{"id", a}})),
            R"(ERR {"code":"E_NOT_FOUND","key":"err.core.smartFolderMissing","msg":"这个智能文件夹已经不在了"})");
  // An id that is no text is answered like a folder that is gone. The 24 characters compared run
  // up to the end of the code, before its closing quote.
  EXPECT_EQ(cmd("smart.delete", J(R"({"id":5})")).substr(0, 24), R"(ERR {"code":"E_NOT_FOUND)");
  EXPECT_TRUE(members(a).empty());
  // Deleting clears the members but keeps what the user chose by hand: one pin row and one
  // exclusion row, 1 + 1 = 2.
  EXPECT_EQ(scalar_int(db(),
                       "SELECT (SELECT COUNT(*) FROM smart_pin WHERE folder_id=?1) + "
                       "(SELECT COUNT(*) FROM smart_exclude WHERE folder_id=?1)",
                       {a}),
            2);
}

// A folder made while the program closes is made: its members' work, cut
// short by the close, is finished at the next start, and the answer names the
// folder rather than a failure the library does not show.
TEST_F(SmartCommands, AFolderMadeAsTheProgramClosesIsAnsweredAndItsMembersFollowAtTheNextStart) {
  // Only A fits the txt rule. B is there so that the final check tells a real match from a folder
  // that simply took every file.
  add_file("A", "a.txt", "alpha");
  add_file("B", "b.md", "beta", "md");
  // The flag is raised before the call, so the member work meets it from the beginning. It is
  // lowered again before the recompute, which plays the next start on the same open core.
  core->stop.store(true);
  auto made = smart_create(*core, J(R"({"name":"关闭时","rule":{"exts":["txt"]}})"));
  core->stop.store(false);
  ASSERT_TRUE(made.has_value()) << made.error().code << " " << made.error().msg;
  const Json* id = made->find("id");
  ASSERT_TRUE(id && id->as_string());
  // The row must be there and live already now, before any recompute, since the answer has
  // promised this id.
  EXPECT_EQ(scalar_text(db(), "SELECT name FROM smart_folder WHERE id=?1 AND deleted_at IS NULL", {*id->as_string()}),
            "关闭时");
  ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  EXPECT_EQ(members(*id->as_string()).size(), 1u);
  EXPECT_EQ(members(*id->as_string()).count("A"), 1u);
}

TEST_F(SmartCommands, FilesArePagedNewestFirstAndMarkedNewOnce) {
  // Ids are padded to three digits, f000 to f119. Odd ones are pdf and even ones txt, 60 of each,
  // and the modified time rises with the number, so f119 is the newest.
  for (int i = 0; i < 120; ++i) {
    const std::string id = "f" + std::string(i < 10 ? "00" : (i < 100 ? "0" : "")) + std::to_string(i);
    add_file(id, id + (i % 2 ? ".pdf" : ".txt"), "", i % 2 ? "pdf" : "txt", 1000 + i);
  }
  const std::string f = create("All", R"({"exts":["txt","pdf"]})");
  auto page = [&](std::string_view args) {
    auto r = dispatch_command(core, svc, "smart.files", J(args));
    EXPECT_TRUE(r.has_value()) << args;
    return r ? *r : Json::object();
  };
  const std::string id = R"("id":")" + f + R"(")";
  // hasMore means offset plus items is below total: 100 + 20 = 120 leaves nothing more. An offset
  // past the end gives an empty page, not an error. The fractional limit 2.5 and the offset
  // written 1e3 fall back to the defaults, 100 and 0. A blank q filters nothing, letter case is
  // ignored, and "%" matches everything.
  struct Case {
    std::string args;
    size_t items;
    int64_t total, offset;
    bool more;
  } cases[] = {
      {"{" + id + R"(,"limit":100})", 100, 120, 0, true},
      {"{" + id + R"(,"offset":100})", 20, 120, 100, false},
      {"{" + id + R"(,"offset":200})", 0, 120, 200, false},
      {"{" + id + R"(,"limit":2.5,"offset":1e3})", 100, 120, 0, true},
      {"{" + id + R"(,"q":"   "})", 100, 120, 0, true},
      {"{" + id + R"(,"q":"PDF"})", 60, 60, 0, false},
      {"{" + id + R"(,"q":"f1_9"})", 2, 2, 0, false},  // f109 and f119: "_" is any one character
      {"{" + id + R"(,"q":"%"})", 100, 120, 0, true},
  };
  for (const auto& c : cases) {
    Json r = page(c.args);
    EXPECT_EQ(r.find("items")->size(), c.items) << c.args;
    EXPECT_EQ(r.find("total")->as_i64(), c.total) << c.args;
    EXPECT_EQ(r.find("offset")->as_i64(), c.offset) << c.args;
    EXPECT_EQ(r.find("hasMore")->as_bool(), c.more) << c.args;
  }
  // Equal added_at: most recently modified first.
  Json first = page("{" + id + R"(,"limit":2})");
  // f119 has the latest modified time, 1000 + 119.
  EXPECT_EQ(json_write(*(*first.find("items")->as_array())[0].find("id")), R"("f119")");

  // A member added after the last listing is new exactly once.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Its modified time, 5, is older than that of every other file here, yet it is listed first
  // below, because added_at is compared before the modified time. The pause above keeps its
  // added_at from falling in the same millisecond as the last listing.
  add_file("late", "late.txt", "", "txt", 5);
  ASSERT_TRUE(sync_file_memberships(*core, "late").has_value());
  // The listing itself uses up the mark: the first call reports the file as new, and the same call
  // repeated no longer does.
  for (bool expect_new : {true, false}) {
    Json r = page("{" + id + R"(,"limit":1})");
    const Json& item = (*r.find("items")->as_array())[0];
    EXPECT_EQ(*item.find("id")->as_string(), "late");
    EXPECT_EQ(item.find("isNew")->as_bool(), expect_new);
  }

  // Whole numbers outside 1 to 100 are refused, not clamped. The last case has two faults and
  // shows that the folder is looked up before the offset is checked.
  struct Bad {
    std::string args;
    std::string key;
  } bad[] = {
      {"{" + id + R"(,"offset":-1})", "err.core.offsetBelowZero"},
      {"{" + id + R"(,"limit":0})", "err.core.limitOutOfRange"},
      {"{" + id + R"(,"limit":101})", "err.core.limitOutOfRange"},
      {R"({"id":"nope","offset":-1})", "err.core.smartFolderMissing"},
  };
  for (const auto& c : bad) {
    auto r = dispatch_command(core, svc, "smart.files", J(c.args));
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().key.value_or(""), c.key) << c.args;
  }
}

TEST_F(SmartCommands, PinAndExcludeReplaceEachOther) {
  add_file("A", "a.txt", "alpha");
  add_file("B", "b.txt", "beta");
  const std::string f = create("Alpha", R"({"words":["alpha"]})");
  // Packs the three facts into one string: "10m" is one pin, no exclusion, a member; "01-" is an
  // exclusion only.
  auto state = [&](const std::string& file) {
    const int64_t pins = scalar_int(db(), "SELECT COUNT(*) FROM smart_pin WHERE folder_id=?1 AND file_id=?2", {f, file});
    const int64_t exclusions =
        scalar_int(db(), "SELECT COUNT(*) FROM smart_exclude WHERE folder_id=?1 AND file_id=?2", {f, file});
    return std::to_string(pins) + std::to_string(exclusions) + (members(f).contains(file) ? "m" : "-");
  };
  // Each step starts from the state the one before left. A matches the rule, so lifting its
  // exclusion brings it back without a pin (00m); B does not match, so it is a member only while
  // pinned (10m, then 00-). Unpinning B a second time changes nothing and still succeeds.
  struct Step {
    const char* cmd;
    const char* file;
    const char* after;  // pin rows, exclusion rows, member
  } steps[] = {
      {"smart.exclude", "A", "01-"}, {"smart.pin", "A", "10m"},   {"smart.exclude", "A", "01-"},
      {"smart.unexclude", "A", "00m"}, {"smart.pin", "B", "10m"}, {"smart.unpin", "B", "00-"},
      {"smart.unpin", "B", "00-"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(cmd(s.cmd, Json::object({{"id", f}, {"fileId", s.file}})), "null") << s.cmd;
    EXPECT_EQ(state(s.file), s.after) << s.cmd << " " << s.file;
  }
  // One entry for each of the seven steps, the unpin that found no pin included.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM change_log WHERE entity='smart_folder' AND action IN "
                             "('pin','unpin','exclude','unexclude')"),
            7);
  EXPECT_EQ(cmd("smart.pin", Json::object({{"id", f}})),
            R"(ERR {"code":"E_BAD_REQUEST","key":"err.smart.fileMissing","msg":"缺少文件"})");
  // The file id is missing here too, but the missing folder is reported, so the folder is checked
  // first.
  EXPECT_EQ(cmd("smart.pin", Json::object({{"id", "x"}})).find("smartFolderMissing") != std::string::npos, true);
  // The page's listing shows live exclusions only, newest first.
  EXPECT_EQ(cmd("smart.exclude", Json::object({{"id", f}, {"fileId", "ghost"}})), "null");
  Json r = *dispatch_command(core, svc, "smart.files", Json::object({{"id", f}}));
  // The exclusion of "ghost" was accepted, but no file has that id, so the page leaves it out.
  EXPECT_EQ(r.find("excluded")->size(), 0u);
}

TEST_F(SmartCommands, PreviewCountsWidthAndFilesWaitingForOcr) {
  // 501 files is one more than the most a preview may match without being called wide.
  for (int i = 0; i < 501; ++i) add_file("p" + std::to_string(1000 + i), "n" + std::to_string(i) + ".TXT", "");
  // The second pass deletes one file and stands exactly on the boundary: 500 is not wide. The list
  // is cut to 50 both times while count gives the full number. Arguments without a rule match
  // every file.
  for (size_t files : {501u, 500u}) {
    if (files == 500) delete_file("p1000");
    Json r = *dispatch_command(core, svc, "smart.preview", J("{}"));
    EXPECT_EQ(r.find("count")->as_i64(), static_cast<int64_t>(files));
    EXPECT_EQ(r.find("wide")->as_bool(), files > 500);
    EXPECT_EQ(r.find("files")->size(), 50u);
    EXPECT_EQ(r.find("pendingOcr")->as_i64(), 0);
  }
  // Three PDFs waiting for OCR that do not hold the word yet; one that does.
  add_file("o1", "scan1.pdf", "", "pdf", 50);
  add_file("o2", "scan2.pdf", "", "pdf", 50);
  add_file("o3", "scan3.PDF", "合同 样本", "pdf", 60);
  add_file("o4", "scan4.pdf", "", "pdf", 50);
  // A file can wait for OCR in two ways: by its state, as here, or by the needs_ocr flag whatever
  // the state says, as o4 does with the state 'keyword'.
  exec(db(), "UPDATE file SET state='needs_ocr' WHERE id IN ('o1','o2')");
  // o3 is waiting as well but already holds the word, so it counts as a match and not as pending.
  // That leaves o1, o2 and o4, the 3 in the answer.
  exec(db(), "UPDATE file SET needs_ocr=1, state='queued' WHERE id='o3'");
  exec(db(), "UPDATE file SET needs_ocr=1, state='keyword' WHERE id='o4'");
  Json r = *dispatch_command(core, svc, "smart.preview", J(R"({"rule":{"words":["合同"],"exts":["pdf"]}})"));
  EXPECT_EQ(json_write(r),
            R"({"count":1,"files":[{"ext":"pdf","id":"o3","name":"scan3","why":{"alt":"合同","inName":false,"k":"word","page":1,"syn":false,"word":"合同"}}],"pendingOcr":3,"wide":false})");
  Json names_only = *dispatch_command(core, svc, "smart.preview", J(R"({"rule":{"words":["scan"],"onlyName":true}})"));
  // With names only, text found later by OCR cannot change the result, so nothing is reported as
  // pending.
  EXPECT_EQ(names_only.find("pendingOcr")->as_i64(), 0);
  // Equal times: ascending ids.
  Json same = *dispatch_command(core, svc, "smart.preview", J(R"({"rule":{"exts":["pdf"],"words":["scan"]}})"));
  std::vector<std::string> ids;
  for (const auto& f : *same.find("files")->as_array()) ids.push_back(*f.find("id")->as_string());
  // o3 leads with the time 60; the other three share 50 and fall back to their ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"o3", "o1", "o2", "o4"}));
  // A preview stores no folder, however often it is asked.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM smart_folder"), 0);
}

TEST_F(SmartCommands, EveryNameOfTheFamilyAnswersAndOthersAreUnknown) {
  // Names are matched with their letter case, and a bare prefix or an unknown suffix gets the
  // family's own error, with the name repeated in it.
  for (const char* name : {"smart.Create", "smart.", "smart.rename"}) {
    EXPECT_EQ(text(name), std::string(R"(ERR {"args":{"cmd":")") + name +
                              R"("},"code":"E_UNKNOWN_CMD","key":"err.smart.commandUnknown","msg":"不认识的命令：)" +
                              name + R"("})");
  }
  // Nothing is sent along, so a command may well refuse the call; the check is only that its name
  // is recognised.
  for (const char* name : {"smart.create", "smart.update", "smart.delete", "smart.reorder", "smart.files",
                           "smart.pin", "smart.unpin", "smart.exclude", "smart.unexclude", "smart.preview",
                           "smart.suggest", "smart.suggest_apply"}) {
    EXPECT_EQ(text(name).find("E_UNKNOWN_CMD"), std::string::npos) << name;
  }
}

TEST_F(SmartCommands, FolderListCountsLiveMembersNewOnesAndExclusions) {
  // The ten files share one name, so they are told apart by id alone.
  for (int i = 0; i < 10; ++i) add_file("m" + std::to_string(i), "m.txt");
  const std::string f = create("Ten", R"({"exts":["txt"]})");
  // The order of the updates matters: all ten members are first dated 10, before the opening at
  // 20, and then three are moved to 30, after it.
  exec(db(), "UPDATE smart_member SET added_at=10 WHERE folder_id=?1", {f});
  exec(db(), "UPDATE smart_folder SET last_opened_at=20 WHERE id=?1", {f});
  exec(db(), "UPDATE smart_member SET added_at=30 WHERE folder_id=?1 AND file_id IN ('m0','m1','m2')", {f});
  // One deleted file is new and the other old, so both numbers must drop by one or two: 10 - 2 = 8
  // members and 3 - 1 = 2 new ones.
  delete_file("m0");
  delete_file("m5");
  // None of these is a live file: x1 to x3 never existed and m5 was just deleted. The list's
  // number still counts all four rows, unlike the listing in smart.files, which shows live ones
  // only.
  for (const char* e : {"x1", "x2", "x3", "m5"}) {
    exec(db(), "INSERT INTO smart_exclude(workspace_id,folder_id,file_id,by_user,at) VALUES('ws_personal',?1,?2,'u',1)",
         {f, e});
  }
  const std::string g = create("Broken", R"({"exts":["txt"]})");
  // The rule is spoiled directly in the table, after the folder was made. The copied sort value
  // forces a tie, so the order below rests on which folder was made first.
  exec(db(), "UPDATE smart_folder SET rule='not json', sort=(SELECT sort FROM smart_folder WHERE id=?1) WHERE id=?2",
       {f, g});
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(*l[0].find("id")->as_string(), f);  // equal sort: creation order
  EXPECT_EQ(l[0].find("count")->as_i64(), 8);
  EXPECT_EQ(l[0].find("newCount")->as_i64(), 2);
  EXPECT_EQ(l[0].find("excluded")->as_i64(), 4);
  // A rule that cannot be read is shown as an empty one, and the folder stays in the list instead
  // of failing it.
  EXPECT_EQ(json_write(*l[1].find("rule")), "{}");
  // The stored rule named only exts; the list fills in the other fields with their defaults.
  EXPECT_EQ(json_write(*l[0].find("rule")),
            R"({"exclude":[],"exts":["txt"],"onlyName":false,"sources":[],"syn":true,"time":null,"words":[]})");
}

// ---- the preset folder at start ----

class SmartStart : public ::testing::Test {
 protected:
  // Each call opens the same data folder, so a second call after the first core is gone acts as a
  // restart. The smart services are installed before open_core because the preset is made while
  // the core opens. On failure the result is null, which the tests assert on.
  std::shared_ptr<CoreState> open() {
    auto s = std::make_shared<CoreServices>(default_core_services());
    install_smart(*s);
    auto c = open_core(dir.path() / "data", s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().msg);
    return c ? *c : nullptr;
  }
  // Counts only this core's warnings from the smart part, so other log entries do not disturb the
  // number.
  size_t warnings(CoreState& core) {
    size_t n = 0;
    for (const auto& e : core.log.entries()) n += (e.level == "warn" && e.src == "smart") ? 1 : 0;
    return n;
  }
  ScratchDir dir;
};

TEST_F(SmartStart, PresetIsSeededOnceAndStaysDeleted) {
  {
    auto core = open();
    ASSERT_TRUE(core);
    // Declared after core, so at the end of the block the lock is released before the core goes,
    // and the library is closed when it is opened again.
    LibraryLock lk(*core);
    EXPECT_EQ(scalar_text(lk.db(), "SELECT name||'|'||color||'|'||rule FROM smart_folder"),
              R"(最近 7 天新加入|green|{"words":[],"onlyName":false,"syn":true,"exclude":[],"exts":[],"sources":[],)"
              R"("time":{"kind":"added_days","days":7,"from":0,"to":0}})");
    EXPECT_EQ(setting_get_bool(lk.db(), kSettingSmartSeeded), true);
    // The row is only marked deleted and the seeded setting stays, so the next start must go by
    // the setting and not by whether a live preset exists.
    exec(lk.db(), "UPDATE smart_folder SET deleted_at=1");
  }
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(scalar_int(LibraryLock(*again).db(), "SELECT COUNT(*) FROM smart_folder WHERE deleted_at IS NULL"), 0);
}

TEST_F(SmartStart, ATakenPresetNameWarnsAtEveryStart) {
  {
    auto core = open();
    ASSERT_TRUE(core);
    LibraryLock lk(*core);
    // Forgets that the preset was made but leaves the folder, so the next start tries again and
    // finds the name taken.
    exec(lk.db(), "DELETE FROM setting WHERE key='smart_seeded'");
  }
  for (int start = 0; start < 2; ++start) {
    auto core = open();
    ASSERT_TRUE(core);
    EXPECT_EQ(warnings(*core), 1u) << start;
    LibraryLock lk(*core);
    // The setting stays unset after the failed attempt, which is why the second start tries and
    // warns again; no second folder appears.
    EXPECT_FALSE(setting_get_bool(lk.db(), kSettingSmartSeeded).has_value());
    EXPECT_EQ(scalar_int(lk.db(), "SELECT COUNT(*) FROM smart_folder"), 1);
  }
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// The words hold search operators, control characters and pieces of SQL, and one rule has 10,000
// words. They must be treated as plain text or refused.
TEST_F(SmartCommands, HostileWordsEvaluateNormallyOrAreRefusedAsBadRequests) {
  add_file("A", "a.txt", "alpha beta");
  std::string many = R"({"rule":{"words":[)";
  for (int i = 0; i < 10'000; ++i) many += std::string(i ? "," : "") + "\"w" + std::to_string(i) + "\"";
  many += "]}}";
  // The raw strings use the delimiter x because the NEAR case contains a closing bracket followed
  // by a quote, which would end a plain raw string early.
  const std::string cases[] = {
      R"x({"rule":{"words":["alpha OR beta*"]}})x",
      R"x({"rule":{"words":["NEAR(alpha beta)","\"alpha"]}})x",
      R"x({"rule":{"words":["a\u0001b","\u0000"],"exclude":["col:val","^alpha"]}})x",
      R"x({"rule":{"words":["'); DROP TABLE file; --"],"exts":["' OR 1=1 --"]}})x",
      many,
  };
  for (const auto& args : cases) {
    auto r = dispatch_command(core, svc, "smart.preview", J(args));
    // Both outcomes are accepted, but a refusal must be a bad request; a failure from the database
    // or the search index would show another code.
    if (!r) {
      EXPECT_EQ(r.error().code, "E_BAD_REQUEST") << args.substr(0, 80) << " " << r.error().msg;
    }
  }
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM file"), 1);
}

}  // namespace
}  // namespace qv::testing
