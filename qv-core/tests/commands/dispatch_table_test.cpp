// The dispatcher: exact names, family order, unknown names, the changed flag,
// the synonym follow-up and failures that escape a handler.
#include <fstream>
#include <stdexcept>
#include <thread>

#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/core/settings.h"
#include "qv-search/synonyms.h"

namespace qv::testing {
namespace {

class DispatchTest : public CommandsTest {};

TEST_F(DispatchTest, EveryExactNameAnswersWithoutTheUnknownCommandError) {
  auto names = exact_command_names();
  // The number has to change with every exact name added to or taken from the table.
  EXPECT_EQ(names.size(), 71u);
  for (std::string_view name : names) {
    // Many commands may refuse empty arguments, and that is fine here. Only the unknown-name key
    // and E_INTERNAL, the code an escaped exception gets, count as failures.
    auto r = call(name, "{}");
    if (!r) {
      EXPECT_NE(r.error().key.value_or(""), "err.core.unknownCommand") << name;
      EXPECT_NE(r.error().code, "E_INTERNAL") << name << ": " << r.error().msg;
    }
  }
}

// Stub families note who was called and with which name, so both the choice of family and the name
// passed on can be checked.
TEST_F(DispatchTest, NamesGoToTheFirstMatchingFamilyWithTheWholeName) {
  std::vector<std::string> seen;
  // Each handler copies its tag but shares the one seen list by reference, so the list also
  // records the order across families. The tag is the reply too, which lets the table below tell
  // who answered.
  auto family = [&seen](std::string tag) {
    return [&seen, tag](CoreState&, const std::string& name, const Json&) -> Answer<Json> {
      seen.push_back(tag + ":" + name);
      return Json(tag);
    };
  };
  svc.handle_smart_command = family("smart");
  // This slot and the mail slot hand over a shared_ptr to the core, so a small wrapper unpacks it
  // for the stub.
  svc.dispatch_mail_copy_command = [copy = family("copy")](const std::shared_ptr<CoreState>& core,
                                                           const std::string& name,
                                                           const Json& args) { return copy(*core, name, args); };
  svc.dispatch_mail_index_command = family("index");
  svc.dispatch_mail_command = [mail = family("mail")](const std::shared_ptr<CoreState>& core, const std::string& name,
                                                      const Json& args) { return mail(*core, name, args); };
  struct Case {
    const char* name;
    const char* reply;  // JSON of the reply, or the error code
  } cases[] = {
      {"demo.anything", "null"},
      {"demo.", "null"},
      {"smart.zzz", "\"smart\""},
      {"mail.b_favorite", "\"copy\""},
      {"mail.b_open_copy", "\"copy\""},
      {"mail.b_retry_favorite", "\"copy\""},
      {"mail.b_cancel_favorite", "\"copy\""},
      {"mail.b_favoritex", "\"index\""},
      {"mail.b_", "\"index\""},
      {"mail.state", "\"mail\""},
      {"demo", "E_BAD_REQUEST"},
      {"SNAPSHOT.GET", "E_BAD_REQUEST"},
      {" index.search_params", "E_BAD_REQUEST"},
      {"smart", "E_BAD_REQUEST"},
      {"mail", "E_BAD_REQUEST"},
      {"", "E_BAD_REQUEST"},
  };
  // The four copy names match only as a whole: mail.b_favoritex falls through to the index family,
  // which takes the rest of mail.b_, and other mail. names go to mail. A prefix counts only with
  // its dot, so a bare smart or mail is refused. Case and a leading space matter as well.
  for (const auto& c : cases) {
    auto r = call(c.name);
    EXPECT_EQ(r ? json_write(*r) : r.error().code, c.reply) << c.name;
  }
  // Eight of the sixteen names reached a stub. The demo. names were answered without one, and the
  // refused names left no trace.
  EXPECT_EQ(seen, (std::vector<std::string>{"smart:smart.zzz", "copy:mail.b_favorite", "copy:mail.b_open_copy",
                                            "copy:mail.b_retry_favorite", "copy:mail.b_cancel_favorite",
                                            "index:mail.b_favoritex", "index:mail.b_", "mail:mail.state"}));
}

TEST_F(DispatchTest, UnknownNameIsRefusedWithItsNameAndChangesNothing) {
  EXPECT_EQ(text("nope.cmd"),
            "ERR {\"args\":{\"other\":\"nope.cmd\"},\"code\":\"E_BAD_REQUEST\",\"key\":\"err.core.unknownCommand\","
            "\"msg\":\"未知命令：nope.cmd\"}");
  EXPECT_FALSE(core->state_changed.load());
  EXPECT_TRUE(logs().empty());
}

TEST_F(DispatchTest, SuccessMarksTheStateChangedAndAFailureDoesNot) {
  EXPECT_EQ(text("index.search_params"), "{\"chunkChars\":500,\"overlapChars\":50}");
  // The exchange reads the flag and clears it, so the next check sees only what the next command
  // did. Even a command that merely reads parameters sets it.
  EXPECT_TRUE(core->state_changed.exchange(false));
  EXPECT_EQ(text("demo.x"), "null");
  EXPECT_TRUE(core->state_changed.exchange(false));
  // The flag was cleared just above, so finding it still false shows that the refused language did
  // not set it.
  EXPECT_FALSE(call("settings.set_lang", "{\"lang\":\"xx\"}").has_value());
  EXPECT_FALSE(core->state_changed.load());
  // A family's own error is the command's error, with no flag either.
  EXPECT_FALSE(call("smart.nope").has_value());
  EXPECT_FALSE(core->state_changed.load());
}

TEST_F(DispatchTest, AnEscapingFailureAnswersInternalAndTheNextCommandStillRuns) {
  // The text of a standard exception becomes the msg of the error.
  svc.find_duplicates = [](CoreState&) -> Answer<Json> { throw std::runtime_error("disk vanished"); };
  EXPECT_EQ(text("dup.find"), "ERR {\"code\":\"E_INTERNAL\",\"msg\":\"disk vanished\"}");
  // An int carries no what() text, so a handler for std::exception alone would let it through.
  // Only the code is checked, as the wording has no source here.
  svc.find_duplicates = [](CoreState&) -> Answer<Json> { throw 42; };
  auto r = call("dup.find");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_INTERNAL");
  EXPECT_FALSE(core->state_changed.load());
  // The same core and services answer normally after two exceptions.
  EXPECT_EQ(text("index.search_params"), "{\"chunkChars\":500,\"overlapChars\":50}");
}

TEST_F(DispatchTest, SynonymCommandsRecomputeSmartFoldersOnlyAfterSuccess) {
  int recomputed = 0;
  // The stub counts its calls and then fails on purpose, to show what a failed follow-up does to a
  // command that itself succeeded.
  svc.recompute_smart_folders = [&](CoreState&) -> Answer<void> {
    ++recomputed;
    return std::unexpected(api_error("E_DB", "err.search.db", "库忙"));
  };
  // Removing an id that does not exist is a success, so the follow-up runs for it too.
  EXPECT_EQ(text("syn.remove", "{\"id\":\"nothing\"}"), "null");
  EXPECT_EQ(recomputed, 1);
  auto entries = logs();
  ASSERT_EQ(entries.size(), 1u);
  // The failed recomputation is only logged as a warning carrying its code; the command still
  // answers null and still sets the changed flag.
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_EQ(entries[0].src, "smart");
  EXPECT_EQ(entries[0].code.value_or(""), "E_DB");
  EXPECT_EQ(entries[0].msg, "同义词变了，智能文件夹重算没成功：库忙");
  EXPECT_TRUE(core->state_changed.exchange(false));

  // Without the keyword index the command fails: no recomputation, no flag.
  core->keyword_index.reset();
  auto r = call("syn.remove", "{\"id\":\"x\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().key.value_or(""), "err.search.internal");
  // The count stays at 1 because the command failed before the follow-up was due.
  EXPECT_EQ(recomputed, 1);
  EXPECT_FALSE(core->state_changed.load());
}

TEST_F(DispatchTest, SynonymGroupsRoundTripThroughTheKeywordIndex) {
  auto added = call("syn.add", "{\"words\":[\"合同\",\"协议\"]}");
  ASSERT_TRUE(added.has_value()) << added.error().msg;
  const std::string* id = added->find("id")->as_string();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(json_write(*added->find("scene")), "\"我加的\"");
  // A group of one word has no synonym in it and is refused as a bad query.
  auto one = call("syn.add", "{\"words\":[\"只有一个\"]}");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().code, "E_QUERY");
  EXPECT_EQ(one.error().key.value_or(""), "err.search.badQuery");
  EXPECT_EQ(text("syn.toggle", "{\"on\":false}"), "null");
  // The switch is read back from the index itself, so the test does not rely on the reply alone.
  EXPECT_FALSE(search::synonyms_enabled(*core->keyword_index, "ws_personal"));
  EXPECT_EQ(text("syn.remove", "{\"id\":\"" + *id + "\"}"), "null");
  EXPECT_EQ(text("syn.reset"), "null");
  EXPECT_EQ(notice_text(0), "{\"kind\":\"ok\",\"text\":\"已恢复软件自带的同义词\",\"key\":\"msg.syn.restored\"}");
}

// Null, an array, a number and a string are all taken as if no field had been given, so the
// commands fall back to their defaults: true for watch and 1 for speed.
TEST_F(DispatchTest, ArgumentsThatAreNotAnObjectReadAsAbsent) {
  for (const char* args : {"null", "[1,2]", "5", "\"on\""}) {
    notices.clear();
    EXPECT_EQ(text("settings.set_watch", args), "null") << args;
    EXPECT_EQ(setting_get_bool(db(), "watch"), true) << args;
    EXPECT_EQ(text("settings.set_speed", args), "null") << args;
    EXPECT_EQ(scalar_text(db(), "SELECT value FROM setting WHERE key='speed'"), "1");
  }
}

TEST_F(DispatchTest, CommandsRunSideBySideOnManyThreads) {
  std::vector<std::thread> threads;
  // The workers only count failures, and the main thread checks the total after the joins. The
  // counter is atomic because all eight threads may raise it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Eight threads over four commands give each command two threads, and so 50 of the 200
        // calls. Two threads are thus always assigned to the same command while others run
        // different ones.
        const char* cmd = (t % 4 == 0) ? "settings.set_speed" : (t % 4 == 1) ? "ai.get" : (t % 4 == 2) ? "storage.detect" : "syn.toggle";
        // One argument object serves all four commands; it carries both the speed and the on
        // field, with on alternating from call to call.
        std::string args = "{\"speed\":" + std::to_string(i) + ",\"on\":" + (i % 2 ? "true" : "false") + "}";
        if (!dispatch_command(core, svc, cmd, J(args))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(DispatchTest, EstimateCountsFilesUnderThePathUpToTheCap) {
  auto folder = dir.path() / "est";
  std::filesystem::create_directories(folder / "sub");
  for (const char* f : {"a.txt", "b.pdf", "sub/c.md"}) std::ofstream(folder / f) << "x";
  // The file in sub is counted and the folder sub itself is not, which gives 3.
  EXPECT_EQ(text("fs.estimate", "{\"path\":\"" + folder.string() + "\"}"), "3");
  // A path that is not a string counts as nothing and is no error.
  EXPECT_EQ(text("fs.estimate", "{\"path\":5}"), "0");
  // The stub returns ten more than the cap it is given, yet the reply is 3000, so the command
  // limits the number itself and does not rely on the counter.
  svc.count_files_capped = [](const std::string&, uint64_t cap) { return cap + 10; };
  EXPECT_EQ(text("fs.estimate", "{\"path\":\"/\"}"), "3000");
}

}  // namespace
}  // namespace qv::testing
