/*
 * Checks the JSON text of the snapshot records, the building of localized messages and the lines
 * of the log export. Records are filled by hand, passed through their serializer and json_write,
 * and compared with written-out strings, so a changed key, omission rule or number form shows up
 * as a text difference. The full source and file records are built once and shared: they are
 * tested alone and again inside the full snapshot, and their expected texts are spliced into the
 * larger one. The later tests cover non-finite numbers, nested message arguments and a failing
 * output stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "qv-core/records/snapshot_records.h"

namespace qv {
namespace {

// Builds a message that has a key. Arguments default to an empty object, and the expected texts
// show that an empty object is left out: the copy record below yields errorKey but no errorArgs.
LocalizedText keyed(const char* text, const char* key, Json args = Json::object()) {
  return LocalizedText{text, std::string(key), std::move(args)};
}

// Hand-written texts, members in byte order of their keys.
const std::string kZeroFileSummary =
    R"j({"cloud":0,"failed":0,"keyword":0,"legacy":0,"needsOcr":0,"offline":0,"queued":0,"retrying":0,"semantic":0,"total":0})j";
// Default settings as both snapshot tests embed them. keyHint and testMsg are absent because they
// are unset, while the empty model string and the empty models list are still written.
const std::string kDefaultLlm =
    R"j({"keyLost":false,"keySet":false,"maxSnippets":5,"model":"","models":[],"provider":"none","test":"untested"})j";

// Sets the members that the empty source leaves out, which are cloud, fileSummary and the label's
// key and arguments. The workspace is left alone on purpose of the comparison: ws_personal in the
// expected text comes from the record's default.
SourceItem full_source() {
  SourceItem s;
  s.id = "s1";
  s.label = keyed("桌面", "msg.src.desktop", Json::object({{"n", 1}}));
  s.path = "C:/x";
  s.removable = true;
  s.status = "ok";
  s.discovered = 7;
  s.ignored = 2;
  s.total = 7;
  s.cloud = "gdrive";
  s.cloud_body = true;
  // An engaged summary of zeros is written in full, whereas an unset one drops the fileSummary
  // key, as the "source empty" case shows.
  s.file_summary = FileSummary{};
  return s;
}
// Concatenated during static initialization, so it must stay below kZeroFileSummary. Constants in
// one source file are initialized in order of definition, and moving this one above would read a
// string that does not exist yet.
const std::string kFullSource =
    R"j({"cloud":"gdrive","cloudBody":true,"discovered":7,"fileSummary":)j" + kZeroFileSummary +
    R"j(,"id":"s1","ignored":2,"label":"桌面","labelArgs":{"n":1},"labelKey":"msg.src.desktop","path":"C:/x","removable":true,"status":"ok","total":7,"workspaceId":"ws_personal"})j";

// Companion of full_source for files. The flags set together at the end appear in the text when
// true and vanish when false, unlike needsOcr, which the empty file still writes as false.
FileItem full_file() {
  FileItem f;
  f.id = "f1";
  f.source_id = "s1";
  f.name = "报告";
  f.ext = "pdf";
  f.path = "C:/d/报告.pdf";
  // The largest unsigned 64-bit value must come out as 18446744073709551615. A detour through
  // double would round it to 2^64, which ends in 616, and a signed conversion would print -1.
  f.size_kb = UINT64_MAX;
  f.modified_at = 1700000000123;
  f.pages = 4;
  f.needs_ocr = true;
  f.state = "failed";
  f.error = keyed("打不开", "err.parse.open", Json::object({{"p", "x"}}));
  f.err_code = "E_PARSE";
  f.retries = 2;
  f.has_new_format = f.mail_original_available = f.mail_copy = true;
  return f;
}
const std::string kFullFile =
    R"j({"errCode":"E_PARSE","error":"打不开","errorArgs":{"p":"x"},"errorKey":"err.parse.open","ext":"pdf","hasNewFormat":true,"id":"f1","mailCopy":true,"mailOriginalAvailable":true,"modifiedAt":1700000000123,"name":"报告","needsOcr":true,"pages":4,"path":"C:/d/报告.pdf","retries":2,"sizeKB":18446744073709551615,"sourceId":"s1","state":"failed"})j";

// Each record fully populated and empty: key order, omissions and number forms at once.
TEST(SnapshotRecords, GoldenTexts) {
  // Positional initialization, so the numbers differ in order to expose swapped members: 3 is
  // done, 9 total, 1 failed and 2 cancelled. Reordering the struct's members would silently change
  // what these lines fill.
  TaskItem task{"b1", "scan", "s1", keyed("扫描", "msg.task.scan", Json::object({{"name", "D"}})), "running", 3, 9, 1,
                2, keyed("n", "msg.k", Json::object({{"a", "b"}}))};
  // Here 40 is the progress and 812 the size in MB. The digit separator in 4'700'000 exists in the
  // source alone; the text carries 4700000.
  Engine engine{"failed", 40, 812, keyed("下载失败", "err.engine.download", Json::object({{"code", 503}})), "解压",
                "unpack", true, {{"models/ocr/det.onnx", 4'700'000}}};
  // The note has text but no key, so a single "note" member is expected, without noteKey or
  // noteArgs. The free space 12.5 is exact in binary and prints without extra digits.
  StorageItem storage{"l1", "local", "本机", "D:/copies", "ok", true, "me", 12.5,
                      LocalizedText{"满了", std::nullopt, Json::object()}, "ws_personal", 3u};
  // The last value is the save time. Being set is what gets it written, not being positive: -1
  // appears as savedAt, while the empty copy has no such key.
  FileCopyItem copy{"c1", "f1", "l1", "saved", 100, keyed("e", "err.copy.x"), "D:/copies/a.pdf", -1};
  LlmSettings llm{"openai", "gpt", true, true, "sk-…abcd", "ok", "连接成功", 8, {"a", "b"}};
  SynonymGroup group{"g1", "我加的", {"发票", "票据"}, true};
  // The score 0.1f has no exact binary form. Widened from float to double it prints as
  // 0.10000000149011612, so the expected text fixes that conversion as well.
  SearchHit hit{"f1", "n", "p", 3, "s", "c", "synonym", 0.1f, true, SearchHitMail{"ms", "t1", "body", "a1", true}};
  // Holds a default hit, which shows that mail is omitted when unset while empty strings and a
  // zero score stay. The expanded words keep their given order; they are not sorted.
  SearchResult result{"发票", "semantic", {SearchHit{}}, 12, {"发票", "invoice"}, {"invoice"}};
  Candidate cand{"desktop", "桌面", "C:/Users/a/Desktop", false, 120, true, "msg.cand.desktop",
                 Json::object({{"n", "x"}})};

  // The value is serialized while the table is built, and the name labels a mismatch. In the first
  // row the numbers 1 to 10 follow the struct's member order, so the sorted output reads cloud 8,
  // failed 5, keyword 2 and so on, with total 1 last.
  struct Case {
    const char* name;
    Json value;
    std::string text;
  } cases[] = {
      {"file summary", serialize_file_summary(FileSummary{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       R"j({"cloud":8,"failed":5,"keyword":2,"legacy":9,"needsOcr":4,"offline":7,"queued":10,"retrying":6,"semantic":3,"total":1})j"},
      {"copy summary", serialize_copy_summary(CopySummary{4, 1, 2, 1}),
       R"j({"failed":2,"pending":1,"saved":1,"total":4})j"},
      {"source full", serialize_source_item(full_source()), kFullSource},
      {"source empty", serialize_source_item(SourceItem{}),
       R"j({"cloudBody":false,"discovered":0,"id":"","ignored":0,"label":"","path":"","removable":false,"status":"","total":0,"workspaceId":"ws_personal"})j"},
      {"task full", serialize_task_item(task),
       R"j({"cancelled":2,"done":3,"failed":1,"id":"b1","kind":"scan","note":"n","noteArgs":{"a":"b"},"noteKey":"msg.k","sourceId":"s1","status":"running","title":"扫描","titleArgs":{"name":"D"},"titleKey":"msg.task.scan","total":9})j"},
      {"task empty", serialize_task_item(TaskItem{}),
       R"j({"cancelled":0,"done":0,"failed":0,"id":"","kind":"","status":"","title":"","total":0})j"},
      {"engine full", serialize_engine(engine),
       R"j({"error":"下载失败","errorArgs":{"code":503},"errorKey":"err.engine.download","offlineKit":true,"parts":[{"bytes":4700000,"path":"models/ocr/det.onnx"}],"progress":40,"sizeMB":812,"stage":"解压","stageId":"unpack","status":"failed"})j"},
      {"engine empty", serialize_engine(Engine{}), R"j({"progress":0,"sizeMB":0,"status":"not_installed"})j"},
      {"storage full", serialize_storage_item(storage),
       R"j({"account":"me","freeGB":12.5,"id":"l1","isDefault":true,"kind":"local","label":"本机","note":"满了","savedCopies":3,"status":"ok","target":"D:/copies","workspaceId":"ws_personal"})j"},
      {"storage empty", serialize_storage_item(StorageItem{}),
       R"j({"freeGB":0.0,"id":"","isDefault":false,"kind":"","label":"","status":"","target":"","workspaceId":"ws_personal"})j"},
      {"copy full", serialize_file_copy_item(copy),
       R"j({"destPath":"D:/copies/a.pdf","error":"e","errorKey":"err.copy.x","fileId":"f1","id":"c1","locationId":"l1","progress":100,"savedAt":-1,"status":"saved"})j"},
      {"copy empty", serialize_file_copy_item(FileCopyItem{}),
       R"j({"fileId":"","id":"","locationId":"","progress":0,"status":""})j"},
      {"file full", serialize_file_item(full_file()), kFullFile},
      {"file empty", serialize_file_item(FileItem{}),
       R"j({"ext":"","id":"","modifiedAt":0,"name":"","needsOcr":false,"pages":0,"path":"","retries":0,"sizeKB":0,"sourceId":"","state":""})j"},
      {"llm full", serialize_llm_settings(llm),
       R"j({"keyHint":"sk-…abcd","keyLost":true,"keySet":true,"maxSnippets":8,"model":"gpt","models":["a","b"],"provider":"openai","test":"ok","testMsg":"连接成功"})j"},
      {"llm defaults", serialize_llm_settings(default_llm_settings()), kDefaultLlm},
      {"log full", serialize_log_entry(LogEntry{1700000000000, "error", "db", "E_DB", "坏了"}),
       R"j({"at":1700000000000,"code":"E_DB","level":"error","msg":"坏了","src":"db"})j"},
      {"log empty", serialize_log_entry(LogEntry{}), R"j({"at":0,"level":"","msg":"","src":""})j"},
      {"synonyms full", serialize_synonyms(Synonyms{false, {group}}),
       R"j({"groups":[{"builtin":true,"id":"g1","scene":"我加的","words":["发票","票据"]}],"on":false})j"},
      {"synonyms empty", serialize_synonyms(Synonyms{}), R"j({"groups":[],"on":true})j"},
      {"user", serialize_user_info(UserInfo{"local_user", "本机用户"}), R"j({"id":"local_user","name":"本机用户"})j"},
      {"hit full", serialize_search_hit(hit),
       R"j({"context":"c","fileId":"f1","mail":{"accountId":"a1","kind":"body","originalAvailable":true,"sourceId":"ms","targetId":"t1"},"name":"n","offline":true,"page":3,"path":"p","score":0.10000000149011612,"snippet":"s","via":"synonym"})j"},
      {"result full", serialize_search_result(result),
       R"j({"expanded":["发票","invoice"],"hits":[{"context":"","fileId":"","name":"","offline":false,"page":0,"path":"","score":0.0,"snippet":"","via":""}],"mode":"semantic","ms":12,"q":"发票","synUsed":["invoice"]})j"},
      {"result empty", serialize_search_result(SearchResult{}),
       R"j({"expanded":[],"hits":[],"mode":"","ms":0,"q":"","synUsed":[]})j"},
      {"candidate full", serialize_candidate(cand),
       R"j({"estimate":120,"id":"desktop","label":"桌面","labelArgs":{"n":"x"},"labelKey":"msg.cand.desktop","path":"C:/Users/a/Desktop","recommended":true,"removable":false})j"},
      {"candidate empty", serialize_candidate(Candidate{}),
       R"j({"estimate":0,"id":"","label":"","path":"","recommended":false,"removable":false})j"},
  };
  // Compares text rather than Json values, so that key order and the difference between 0 and 0.0
  // count too. EXPECT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(json_write(c.value), c.text) << c.name;
}

// Pins the defaults of the whole snapshot, such as speed 1, two workers and 500 characters per
// chunk. Changing a default in a record therefore needs a change here, and often in the full
// snapshot's text below.
TEST(SnapshotRecords, EmptySnapshot) {
  // A library opened without live sources and without repair: no restore or
  // recovery keys, perf written as null when nothing filled it, and the
  // setting-backed members at their defaults.
  EXPECT_EQ(json_write(serialize_gui_snapshot(GuiSnapshot{})),
            R"j({"copySummary":{"failed":0,"pending":0,"saved":0,"total":0},"engine":{"progress":0,"sizeMB":0,"status":"not_installed"},"fileSummary":)j" +
                kZeroFileSummary + R"j(,"firstRun":false,"lang":"","langPref":"","llm":)j" + kDefaultLlm +
                R"j(,"logs":[],"online":true,"params":{"chunkChars":500,"embedModel":"BGE-M3","ocrLang":"zh_en","workers":2},"paused":false,"perf":null,"real":true,"recentFiles":[],"rules":{"docs":true,"images":true,"office":true,"skipDev":true,"skipHidden":true,"skipLarge":true,"skipSystem":true},"smart":[],"sources":[],"speed":1,"storages":[],"synonyms":{"groups":[],"on":true},"tasks":[],"user":{"id":"","name":""},"watch":true})j");
}

// Starts from the defaults and overrides part of them. Members left untouched, such as
// copySummary, engine, llm and synonyms, must still appear with their default text.
TEST(SnapshotRecords, FullSnapshot) {
  GuiSnapshot s;
  s.first_run = true;
  s.lang = "en";
  s.lang_pref = "auto";
  s.sources = {full_source()};
  s.tasks = {TaskItem{}};
  // One rule is switched off, so a serializer that wrote constants or mixed up the rules would
  // differ from the expected text.
  s.rules.office = false;
  s.speed = 3;
  s.watch = false;
  // A set but default sample produces the perf object with its zeros; the null of the empty
  // snapshot stands for a sample that was not set.
  s.perf = PerfSample{};
  s.storages = {StorageItem{}};
  s.user = UserInfo{"local_user", "本机用户"};
  s.paused = true;
  s.params.workers = 4;
  // A log entry without a code loses the "code" key altogether instead of writing null.
  s.logs = {LogEntry{5, "info", "core", std::nullopt, "启动"}};
  s.restored_at = 1700000000000;
  // Zero restored jobs is still information: because the member is set, "restoredJobs":0 must be
  // written, although the empty snapshot has no such key.
  s.restored_jobs = 0;
  s.db_recovered = "已恢复";
  // The unset backup time is left out of the nested object, which then holds brokenDir, detail and
  // kind.
  s.db_recovered_info = DbRecoveredInfo{"reset", std::nullopt, "b", "d"};
  s.notes_source_id = "s9";
  // The members are given as id, count and expected as count, id: free-form Json is put in byte
  // order of its keys like the records.
  s.smart = {Json::object({{"id", "sf1"}, {"count", 2}})};
  s.recent_files = {full_file()};
  EXPECT_EQ(
      json_write(serialize_gui_snapshot(s)),
      R"j({"copySummary":{"failed":0,"pending":0,"saved":0,"total":0},"dbRecovered":"已恢复","dbRecoveredInfo":{"brokenDir":"b","detail":"d","kind":"reset"},"engine":{"progress":0,"sizeMB":0,"status":"not_installed"},"fileSummary":)j" +
          kZeroFileSummary + R"j(,"firstRun":true,"lang":"en","langPref":"auto","llm":)j" + kDefaultLlm +
          R"j(,"logs":[{"at":5,"level":"info","msg":"启动","src":"core"}],"notesSourceId":"s9","online":true,"params":{"chunkChars":500,"embedModel":"BGE-M3","ocrLang":"zh_en","workers":4},"paused":true,"perf":{"cores":1,"cpu":0,"dbMb":0.0,"engineProc":"未启动","engineState":"stopped","memCore":0,"memEngine":0,"rate":{"embed":0,"ocr":0,"parse":0},"vectors":0},"real":true,"recentFiles":[)j" +
          kFullFile +
          R"j(],"restoredAt":1700000000000,"restoredJobs":0,"rules":{"docs":true,"images":true,"office":false,"skipDev":true,"skipHidden":true,"skipLarge":true,"skipSystem":true},"smart":[{"count":2,"id":"sf1"}],"sources":[)j" +
          kFullSource +
          R"j(],"speed":3,"storages":[{"freeGB":0.0,"id":"","isDefault":false,"kind":"","label":"","status":"","target":"","workspaceId":"ws_personal"}],"synonyms":{"groups":[],"on":true},"tasks":[{"cancelled":0,"done":0,"failed":0,"id":"","kind":"","status":"","title":"","total":0}],"user":{"id":"local_user","name":"本机用户"},"watch":false})j");
}

// JSON has no form for NaN or infinity. The key must remain with the value null, so a reader still
// finds the member.
TEST(SnapshotRecords, NonFiniteFloatsBecomeNull) {
  StorageItem st;
  st.free_gb = std::nan("");
  EXPECT_EQ(json_write(*serialize_storage_item(st).find("freeGB")), "null");
  SearchHit hit;
  hit.score = INFINITY;
  EXPECT_EQ(json_write(*serialize_search_hit(hit).find("score")), "null");
}

TEST(LocalizedTextBuilders, ComposeAndNest) {
  // Without a key, the text stands alone: neither "key" nor "args" is written.
  EXPECT_EQ(json_write(serialize_keyed_text(LocalizedText{"纯文本", std::nullopt, Json::object()})),
            R"j({"text":"纯文本"})j");

  // The builder takes the key first and the text second, the reverse of LocalizedText's own member
  // order. Both are strings, so swapping them would compile.
  LocalizedText t = new_keyed_text("msg.scan.done", "完成", Json::object({{"n", 3}}));
  // The message is moved into the helper and comes back as its result, so the assignment is needed
  // to keep it. The list stays in the order b, a.
  t = add_string_list_arg(std::move(t), "names", {"b", "a"});
  t = add_string_list_arg(std::move(t), "n", {"x"});  // a second set replaces
  // The nested message has no arguments, and the expected "why" object accordingly holds just key
  // and text.
  LocalizedText inner = new_keyed_text("err.db.locked", "数据库忙", Json::object());
  t = add_keyed_text_arg(std::move(t), "why", inner);
  EXPECT_EQ(json_write(serialize_keyed_text(t)),
            R"j({"args":{"n":["x"],"names":["b","a"],"why":{"key":"err.db.locked","text":"数据库忙"}},"key":"msg.scan.done","text":"完成"})j");

  // A nested message without key fills its placeholder with its plain text,
  // an empty one with nothing: the placeholder is never left unfilled.
  t = add_keyed_text_arg(std::move(t), "other", LocalizedText{"无键", std::nullopt, Json::object()});
  t = add_keyed_text_arg(std::move(t), "unsaid", LocalizedText{});
  EXPECT_EQ(json_write(*t.args.find("other")), R"("无键")");
  EXPECT_EQ(json_write(*t.args.find("unsaid")), R"("")");

  // An error's text, key and arguments carry over into the message while its code E_DB is dropped.
  // An error without key gives a message with an unset key and empty arguments.
  ApiError e = api_error("E_DB", "err.db.busy", "忙", Json::object({{"s", 2}}));
  EXPECT_EQ(keyed_text_from_error(e), (LocalizedText{"忙", "err.db.busy", Json::object({{"s", 2}})}));
  EXPECT_EQ(keyed_text_from_error(api_error_no_key("E_X", "m")), (LocalizedText{"m", std::nullopt, Json::object()}));
}

// The export keeps the order at, level, src, code, msg, whereas serialize_log_entry sorts by key
// and puts code second. An unset code is skipped here too.
TEST(LogExport, DeclaredOrderAndFailure) {
  std::ostringstream out;
  // Covers a negative time and a quote inside the message, which must be escaped. Both entries go
  // to one stream, and the expected text has nothing between the two objects, so a separator is up
  // to the caller.
  ASSERT_TRUE(write_log_export_entry(LogEntry{-3, "warn", "engine", "E_ENGINE", "停\"了"}, out));
  ASSERT_TRUE(write_log_export_entry(LogEntry{7, "info", "core", std::nullopt, "好"}, out));
  EXPECT_EQ(out.str(),
            R"j({"at":-3,"level":"warn","src":"engine","code":"E_ENGINE","msg":"停\"了"}{"at":7,"level":"info","src":"core","msg":"好"})j");

  std::ostringstream broken;
  // Setting badbit beforehand makes the stream refuse output, which the writer has to report by
  // returning false.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(write_log_export_entry(LogEntry{}, broken));
}

}  // namespace
}  // namespace qv
