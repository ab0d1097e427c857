// File commands: open and reveal checks, one search hit per file, lookups by id.
#include <cmath>
#include <fstream>

#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/commands/commands_handlers.h"

namespace qv::testing {
namespace {

// Gives the file tests a source for their rows and a short way to add files in the states the
// commands tell apart.
class FileCommands : public CommandsTest {
 protected:
  // The base SetUp has to come first because db() is used right after it. The source 's' must
  // exist before add_file, whose rows name it as source_id.
  void SetUp() override {
    CommandsTest::SetUp();
    exec(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) "
               "VALUES('s','ws_personal','S','/s','ok','local_user',1)");
  }
  // A file row; `on_disk` also creates it in the scratch folder.
  std::string add_file(const char* id, const char* name, const char* ext, int pages, bool on_disk,
                       bool deleted = false) {
    // The path always lies in the scratch folder, even when no file is made there, so a missing
    // file can be tested without touching a real path.
    std::string path = (dir.path() / name).string();
    // The stream is a temporary, so it is closed, and its byte written out, by the end of this
    // statement.
    if (on_disk) std::ofstream(path) << "x";
    // The size is fixed at 2048, which a later test reads back as 2 KB. A deleted row differs from
    // a live one only in deleted_at.
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,pages,state,created_at,updated_at,"
               "deleted_at) VALUES(?1,'ws_personal','s',?2,?3,?4,2048,9,?5,'keyword',1,1,?6)",
         {id, path, name, ext, pages, deleted ? DbValue(5) : DbValue()});
    return path;
  }
};

TEST_F(FileCommands, OpenChecksExistenceAndPdfPages) {
  // The extension is stored in upper case on purpose: the file must still be treated as a PDF, and
  // the opener receives "pdf".
  std::string pdf = add_file("p", "a.pdf", "PDF", 12, true);
  add_file("w", "b.docx", "docx", 3, true);
  add_file("z", "c.pdf", "pdf", 0, true);
  add_file("gone", "d.pdf", "pdf", 0, false);
  std::string removed = add_file("del", "e.txt", "txt", 0, true, true);
  // For "p", page 12 of 12 opens and 13 is refused; 4294967296 is one past the 32-bit limit, and
  // -1 reads as absent and becomes 0. A stored count of 0 sets no upper page, so "z" accepts
  // 4294967295. The docx echoes page 40 without jumping.
  struct Case {
    const char* args;
    const char* reply;
  } cases[] = {
      {R"({"id":"p","page":12})", R"({"jumped":true,"page":12})"},
      {R"({"id":"p","page":13})",
       R"(ERR {"args":{"pages":"12"},"code":"E_BAD_REQUEST","key":"err.core.pdfPageOutOfRange","msg":"这个 PDF 只有 12 页，请重新选择页码"})"},
      {R"({"id":"p","page":4294967296})",
       R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.pageNumberTooHigh","msg":"页码太大，请重新选择页码"})"},
      {R"({"id":"p","page":-1})", R"({"jumped":true,"page":0})"},
      {R"({"id":"w","page":40})", R"({"jumped":false,"page":40})"},
      {R"({"id":"z","page":4294967295})", R"({"jumped":true,"page":4294967295})"},
      {R"({"id":"gone"})",
       R"(ERR {"code":"E_NOT_FOUND","key":"err.core.originalFileMissing","msg":"原文件不在了（U 盘没插，或文件被移走）"})"},
      {R"({"id":"del"})", R"({"jumped":false,"page":0})"},
      {R"({})", R"(ERR {"code":"E_DB","msg":"query returned no rows"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text("files.open", c.args), c.reply) << c.args;
  // Entries have the form path|extension|page. Refused requests must not reach the opener, so the
  // first entry is the first case and the last is "del", whose row is deleted but whose file is
  // still on disk.
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0], pdf + "|pdf|12");
  EXPECT_EQ(opened.back(), removed + "|txt|0");
}

TEST_F(FileCommands, OpenAndRevealFailuresAreExplainedAndLogged) {
  std::string path = add_file("w", "b.docx", "docx", 0, true);
  // This switch affects opening only: the reveal call further down succeeds while it is still set.
  open_fails = true;
  EXPECT_EQ(text("files.open", R"({"id":"w"})"),
            R"(ERR {"code":"E_OPEN","key":"msg.open.noApp","msg":"电脑上没有能打开这种文件的软件，先装一个（比如 PDF 阅读器）"})");
  EXPECT_EQ(logs().back().msg, "打开失败：" + path + "：no program");
  // The page argument has no effect on a reveal: the recorded entry holds just the path.
  EXPECT_EQ(text("files.reveal", R"({"id":"w","page":3})"), "null");
  EXPECT_EQ(opened.back(), "reveal|" + path);
  // Replaces the fixture's reveal with one that fails. The reply uses a fixed text instead of the
  // first field, and the log line ends with the third field, which holds the technical detail.
  svc.reveal_in_file_manager = [](const std::string&) -> std::expected<void, OpenFailure> {
    return std::unexpected(OpenFailure{"文件夹打不开（打开程序的代码 4）", std::nullopt, "dbus gone (opener code 4)"});
  };
  core->english = true;
  // Showing the folder failed, not opening the file: the text says so; the log
  // says why in the program's language.
  EXPECT_EQ(call("files.reveal", R"({"id":"w"})").error().key.value_or(""), "msg.open.revealFailed");
  EXPECT_EQ(logs().back().msg, "Show in folder failed: " + path + ": dbus gone (opener code 4)");
  core->english = false;
  EXPECT_EQ(text("files.reveal", R"({"id":"w"})"),
            R"(ERR {"code":"E_OPEN","key":"msg.open.revealFailed","msg":"没能打开这个文件所在的文件夹"})");
}

// Builds a hit whose name and context derive from the id and snippet, so a case spells out only
// the fields that decide the merge.
SearchHit hit(const char* id, const char* via, const char* snippet, float score, uint32_t page = 1) {
  SearchHit h;
  h.file_id = id;
  h.name = std::string(id) + ".txt";
  h.via = via;
  h.snippet = snippet;
  h.context = std::string("ctx-") + snippet;
  h.score = score;
  h.page = page;
  return h;
}

// Files keep the place of their first hit. A keyword hit replaces an earlier name or synonym
// finding, bringing its snippet and page, and the higher of the two scores stays: name 1 then
// keyword 0.5 gives the keyword text with score 1. Otherwise the first finding stands untouched,
// so a later semantic hit of 0.9 leaves 0.3.
TEST(SearchMerge, OneHitPerFileWithTheBetterFinding) {
  struct Case {
    const char* label;
    std::vector<SearchHit> in;
    // Order matters here: in "three of one file", a comes before b despite 0.2 against 1, because
    // it was seen first. Its second keyword hit, k2 with 0.9, changes neither text nor score.
    std::vector<std::string> out;  // "id via snippet score page"
  } cases[] = {
      {"name then keyword", {hit("a", "name", "【a】.txt", 1, 1), hit("a", "keyword", "正文【合同】", 0.5f, 4)},
       {"a keyword 正文【合同】 1 4"}},
      {"keyword then name", {hit("a", "keyword", "正文", 0.5f, 4), hit("a", "name", "a.txt", 1, 1)},
       {"a keyword 正文 0.5 4"}},
      {"synonym on the name, then semantic", {hit("a", "synonym", "【a.txt】", 0.3f), hit("a", "semantic", "别的", 0.9f)},
       {"a synonym 【a.txt】 0.3 1"}},
      {"synonym on the name, then keyword", {hit("a", "synonym", "【a.txt】", 0.3f), hit("a", "keyword", "别的", 0.2f, 2)},
       {"a keyword 别的 0.3 2"}},
      {"three of one file",
       {hit("a", "name", "a.txt", 0.1f), hit("b", "keyword", "b", 1), hit("a", "keyword", "k1", 0.2f, 2),
        hit("a", "keyword", "k2", 0.9f, 3)},
       {"a keyword k1 0.2 2", "b keyword b 1 1"}},
      {"not-a-number score", {hit("a", "name", "a", 0.4f), hit("a", "keyword", "k", std::nanf(""), 2)},
       {"a keyword k 0.4 2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& h : commands::merge_file_hits(c.in)) {
      char score[32];
      // %g prints six significant digits without trailing zeros, so the float 0.3f reads as 0.3.
      // It also makes a NaN that survived the merge show up as a text mismatch.
      std::snprintf(score, sizeof score, "%g", h.score);
      got.push_back(h.file_id + " " + h.via + " " + h.snippet + " " + score + " " + std::to_string(h.page));
    }
    EXPECT_EQ(got, c.out) << c.label;
  }
  // Only the marker brackets go; the words inside them and the text between them stay.
  EXPECT_EQ(commands::strip_markers("【合同】里的【条款】"), "合同里的条款");
}

TEST_F(FileCommands, SearchRunsTheKeywordIndexAndMergesItsHits) {
  // Echoes the query and mode it was given, so the reply shows that the handler passed the
  // arguments on. It returns a name hit and a keyword hit for the same file.
  svc.run_search = [](CoreState&, const std::string& q, const std::string& mode) -> Answer<SearchResult> {
    SearchResult r;
    r.q = q;
    r.mode = mode;
    r.ms = 7;
    r.hits = {hit("a", "name", "a.txt", 1), hit("a", "keyword", "【合同】", 0.5f, 2)};
    return r;
  };
  auto r = call("search.query", R"({"q":"合同","mode":"keyword"})");
  ASSERT_TRUE(r.has_value());
  // Two hits went in for file a, so a count of 1 shows that the command merges before it replies.
  EXPECT_EQ(r->find("hits")->size(), 1u);
  EXPECT_EQ(json_write(*r->find("q")), "\"合同\"");
  svc.run_search = [](CoreState&, const std::string&, const std::string&) -> Answer<SearchResult> {
    return std::unexpected(api_error("E_QUERY", "err.search.badQuery", "搜索词无效"));
  };
  // A failed search keeps its own code on the way out, and calling without arguments still reaches
  // the search.
  EXPECT_EQ(call("search.query").error().code, "E_QUERY");
}

// "plan.doc" has its newer counterpart in "plan.DOCX", so the match ignores the extension's case.
// "memo.xls" has none, and the new file itself gets no mark.
TEST_F(FileCommands, AnOldFormatFileReadByIdSaysWhetherItsNewFormatIsThere) {
  add_file("old", "plan.doc", "doc", 0, false);
  add_file("new", "plan.DOCX", "docx", 0, false);
  add_file("alone", "memo.xls", "xls", 0, false);
  // The state is set afterwards because add_file always writes 'keyword'.
  exec(db(), "UPDATE file SET state='legacy' WHERE id IN ('old','alone')");
  auto many = call("files.get_many", R"({"ids":["old","alone","new"]})");
  ASSERT_TRUE(many.has_value()) << many.error().msg;
  std::vector<std::string> marks;
  // Only the presence of the field is tested, so it must be left out when there is no counterpart,
  // not sent as false.
  for (const Json& f : *many->as_array()) marks.push_back(*f.find("id")->as_string() + (f.find("hasNewFormat") ? "+" : "-"));
  EXPECT_EQ(marks, (std::vector<std::string>{"old+", "alone-", "new-"}));
  // The single lookup has to agree with the list, but nests the file under "item" beside its
  // copies.
  auto one = call("files.get", R"({"id":"old"})");
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one->find("item")->find("hasNewFormat"), nullptr);
}

TEST_F(FileCommands, GetAndGetManyValidateBeforeReading) {
  add_file("f1", "one.txt", "txt", 0, false);
  add_file("f2", "two.md", "md", 0, false);
  add_file("old", "old.txt", "txt", 0, false, true);
  // The location goes in before the copy row that refers to it by id.
  exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,label,target,status,created_at) "
             "VALUES('L','ws_personal','removable','U','/u','ok',1)");
  exec(db(), "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status,progress,dest_path,saved_at) "
             "VALUES('c1','ws_personal','f1','L','saved',100,'/u/one.txt',5)");
  auto one = call("files.get", R"({"id":"f1"})");
  ASSERT_TRUE(one.has_value()) << one.error().msg;
  // The reply's name drops the extension, "one.txt" becoming "one", and the size is 2048 / 1024 =
  // 2.
  EXPECT_EQ(json_write(*one->find("item")->find("name")), "\"one\"");
  EXPECT_EQ(json_write(*one->find("item")->find("sizeKB")), "2");
  EXPECT_EQ(one->find("copies")->size(), 1u);
  EXPECT_EQ(json_write(*(*one->find("copies")->as_array())[0].find("destPath")), "\"/u/one.txt\"");

  // An id of 300 bytes is merely not found by files.get, whereas files.get_many refuses anything
  // outside 1 to 128 bytes. The 129-byte case sits just past that limit.
  std::string long_id(300, 'x');
  struct Case {
    std::string cmd, args, reply;
  } cases[] = {
      {"files.get", R"({"id":""})", R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.fileIdMissing","msg":"缺少文件 id"})"},
      {"files.get", R"({"id":7})", R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.fileIdMissing","msg":"缺少文件 id"})"},
      {"files.get", "{\"id\":\"" + long_id + "\"}",
       R"(ERR {"code":"E_NOT_FOUND","key":"err.core.fileNotFound","msg":"找不到这个文件"})"},
      {"files.get", R"({"id":"old"})", R"(ERR {"code":"E_NOT_FOUND","key":"err.core.fileNotFound","msg":"找不到这个文件"})"},
      {"files.get_many", R"({})", R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.idsMustBeArray","msg":"ids 必须是数组"})"},
      {"files.get_many", R"({"ids":"f1"})", R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.idsMustBeArray","msg":"ids 必须是数组"})"},
      {"files.get_many", R"({"ids":["f1",5]})",
       R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.invalidIdLength","msg":"每个 id 必须是 1 到 128 字节的字符串"})"},
      {"files.get_many", "{\"ids\":[\"" + std::string(129, 'a') + "\"]}",
       R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.invalidIdLength","msg":"每个 id 必须是 1 到 128 字节的字符串"})"},
      {"files.get_many", R"({"ids":[""]})",
       R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.invalidIdLength","msg":"每个 id 必须是 1 到 128 字节的字符串"})"},
      {"files.get_many", R"({"ids":[]})", "[]"},
  };
  // The arguments are cut to 40 characters in the failure message to keep the long ids out of it.
  for (const auto& c : cases) EXPECT_EQ(text(c.cmd, c.args), c.reply) << c.cmd << " " << c.args.substr(0, 40);

  // Five ids give two files: the repeated f2 is returned once, the order is that of the request,
  // and the deleted and unknown ids are dropped without an error.
  auto many = call("files.get_many", R"({"ids":["f2","f1","f2","old","nope"]})");
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ(json_write(*(*many->as_array())[0].find("id")), "\"f2\"");
  EXPECT_EQ(json_write(*(*many->as_array())[1].find("id")), "\"f1\"");

  // The closing bracket is left off so that the same string can be shortened below. The loop
  // writes "0" to "100", which is 101 ids, one over the limit.
  std::string ids = "[";
  for (int i = 0; i < 101; ++i) ids += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  EXPECT_EQ(text("files.get_many", "{\"ids\":" + ids + "]}"),
            R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.tooManyIds","msg":"ids 最多 100 个"})");
  // Cutting at the last comma removes "100" and leaves exactly 100 ids. That is accepted, and as
  // none of them exists the answer is an empty list.
  ids = ids.substr(0, ids.rfind(','));
  EXPECT_EQ(text("files.get_many", "{\"ids\":" + ids + "]}"), "[]");
}

}  // namespace
}  // namespace qv::testing
