/*
 * Compares the JSON of the status records, from performance samples to database recovery, with
 * fixed texts, and checks the names given to keyword match kinds. Filled and default records stand
 * side by side in one table, which shows which unset members are dropped and which are written as
 * null or empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv-core/records/snapshot_records.h"
#include "qv-core/records/status_records.h"

namespace qv {
namespace {

TEST(StatusRecords, GoldenTexts) {
  // The rate is given as parse 2, ocr 1, embed 3 but printed in key order as embed, ocr, parse;
  // different numbers make a swap visible.
  PerfSample busy{37, 210, 1024, 1.5, 9000, PerfRate{2, 1, 3}, "运行中", "running", 8};
  // Unset values are not treated alike: an index without hash keeps "sha256":null, while a
  // recovery without backup time loses the backupAt key.
  struct Case {
    const char* name;
    Json value;
    const char* text;
  } cases[] = {
      {"perf full", serialize_perf_sample(busy),
       R"j({"cores":8,"cpu":37,"dbMb":1.5,"engineProc":"运行中","engineState":"running","memCore":210,"memEngine":1024,"rate":{"embed":3,"ocr":1,"parse":2},"vectors":9000})j"},
      {"perf without engine", serialize_perf_sample(PerfSample{}),
       R"j({"cores":1,"cpu":0,"dbMb":0.0,"engineProc":"未启动","engineState":"stopped","memCore":0,"memEngine":0,"rate":{"embed":0,"ocr":0,"parse":0},"vectors":0})j"},
      {"autostart blocked",
       serialize_autostart_state(AutostartState{true, true, false, true, "联想电脑管家", "\"C:\\q.exe\" --autostart"}),
       R"j({"blocked":true,"blocker":"联想电脑管家","command":"\"C:\\q.exe\" --autostart","on":false,"supported":true,"wanted":true})j"},
      {"autostart never asked", serialize_autostart_state(AutostartState{}),
       R"j({"blocked":false,"blocker":"","command":"","on":false,"supported":true,"wanted":false})j"},
      {"index info full", serialize_index_info(IndexInfo{"ab", 3, 2, {384, 1024}}),
       R"j({"searchChunks":3,"sha256":"ab","vectorChunks":2,"vectorDimensions":[384,1024]})j"},
      {"index info without hash or vectors", serialize_index_info(IndexInfo{}),
       R"j({"searchChunks":0,"sha256":null,"vectorChunks":0,"vectorDimensions":[]})j"},
      {"db check", serialize_db_check_result(DbCheckResult{"/data/library.db", "ok"}),
       R"j({"database":"/data/library.db","result":"ok"})j"},
      {"restored", serialize_db_recovered_info(DbRecoveredInfo{"restored", -1, "/d/broken-wal-shm/x", "malformed"}),
       R"j({"backupAt":-1,"brokenDir":"/d/broken-wal-shm/x","detail":"malformed","kind":"restored"})j"},
      {"reset", serialize_db_recovered_info(DbRecoveredInfo{"reset", std::nullopt, "b", "d"}),
       R"j({"brokenDir":"b","detail":"d","kind":"reset"})j"},
      {"added group", serialize_added_synonym_group(SynonymGroup{"g7", "我加的", {"a", "b"}, false}),
       R"j({"builtin":false,"id":"g7","scene":"我加的","words":["a","b"]})j"},
  };
  // Text comparison also checks key order and number form, such as 0.0 for dbMb beside a plain 0
  // for cpu.
  for (const auto& c : cases) EXPECT_EQ(json_write(c.value), c.text) << c.name;

  // These strings are the values a search hit carries in its "via" member.
  EXPECT_EQ(hit_via_value(KeywordMatchKind::Name), Json("name"));
  EXPECT_EQ(hit_via_value(KeywordMatchKind::Keyword), Json("keyword"));
  EXPECT_EQ(hit_via_value(KeywordMatchKind::Synonym), Json("synonym"));
}

}  // namespace
}  // namespace qv
