// The named queries of the core tables: the job claim order, the file summary,
// the readers' absent results and the small naming rules they share.
#include <gtest/gtest.h>

#include <functional>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/db/queries_core.h"

namespace qv {
namespace {

using testing::exec;
using testing::scalar_int;
using testing::scalar_text;
using testing::ScratchDir;

// Fixture that gives each test its own scratch directory and freshly migrated database. The
// helpers write rows with plain SQL rather than through the queries under test, so a wrong query
// cannot hide behind input it shaped itself.
class CoreQueries : public ::testing::Test {
 protected:
  void SetUp() override { db_ = testing::open_migrated(dir_.db_path()); }

  // The id also serves as label and as the last part of the path: add_source("on", "ok") stores
  // the path "/src/on".
  void add_source(const char* id, const char* status, const char* path = "/src") {
    exec(db_,
         "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) "
         "VALUES(?1,'ws_personal',?1,?3,?2,'local_user',1)",
         {id, status, std::string(path) + "/" + id});
  }
  // The path is built from the id, so file "gone" lives at "/p/gone", and the path lookups below
  // rely on that. The source id is not checked here, which lets tests create files whose source
  // has no row. Without a name, the id and extension make one: "c" with "PDF" becomes "c.PDF".
  void add_file(const char* id, const char* source, const char* state, int retries = 0, bool deleted = false,
                const char* name = nullptr, const char* ext = "pdf", int64_t size = 10) {
    exec(db_,
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,updated_at,"
         "deleted_at) VALUES(?1,'ws_personal',?2,'/p/'||?1,?3,?4,?5,7,?6,?7,1,1,?8)",
         {id, source, name ? name : (std::string(id) + "." + ext), ext, size, state, retries,
          deleted ? DbValue(5) : DbValue()});
  }
  // Mind the argument order: next_at comes before status. The file id is "f-" plus the job id,
  // with no file row behind it, and source_id is left out, so a claimed job reports no source.
  // updated_at starts equal to created_at, which lets a test see a claim change it.
  void add_job(const char* id, const char* kind, int64_t created, int64_t next_at = 0, const char* status = "queued",
               const char* batch = "b") {
    exec(db_,
         "INSERT INTO job(id,workspace_id,batch,kind,file_id,status,next_at,created_at,updated_at) "
         "VALUES(?1,'ws_personal',?6,?2,'f-'||?1,?5,?4,?3,?3)",
         {id, kind, created, next_at, status, batch});
  }

  // Must stay declared before db_: members are destroyed in reverse order, so the database object
  // goes away before the directory object that holds its file.
  ScratchDir dir_;
  Db db_;
};

// Every statement of the catalogue compiles against the schema and runs on an
// empty library; the readers give absent values and the counts zero.
TEST_F(CoreQueries, EveryQueryRunsOnAnEmptyLibrary) {
  // The migrated schema does not bring this table, so count_search_chunks_of_file would have
  // nothing to compile against without it.
  exec(db_, "CREATE TABLE search_chunks(workspace_id TEXT, file_id TEXT)");  // owned by the keyword index
  // A reader's result has two levels: the outer one says that the statement ran, the inner one
  // whether a row was found. So "r && !*r" passes only for a query that succeeded and found
  // nothing. The counts are compared directly, since a failed result never equals a number and
  // fails the check too.
  std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"read_file_detail_row", [&] { auto r = read_file_detail_row(db_, "x"); return r && !*r; }},
      {"read_file_path_ext_pages", [&] { auto r = read_file_path_ext_pages(db_, "x"); return r && !*r; }},
      {"read_file_sha256", [&] { auto r = read_file_sha256(db_, "x"); return r && !*r; }},
      {"read_file_path_by_id", [&] { auto r = read_file_path_by_id(db_, "x"); return r && !*r; }},
      {"find_file_id_by_path", [&] { auto r = find_file_id_by_path(db_, "x"); return r && !*r; }},
      {"read_file_name", [&] { auto r = read_file_name(db_, "x"); return r && !*r; }},
      {"read_note_file", [&] { auto r = read_note_file(db_, "x"); return r && !*r; }},
      {"read_tool_file_name_ext", [&] { auto r = read_tool_file_name_ext(db_, "x"); return r && !*r; }},
      {"read_file_for_parse", [&] { auto r = read_file_for_parse(db_, "x"); return r && !*r; }},
      {"read_file_for_ocr", [&] { auto r = read_file_for_ocr(db_, "x"); return r && !*r; }},
      {"read_file_and_source_path", [&] { auto r = read_file_and_source_path(db_, "x"); return r && !*r; }},
      {"find_file_by_path_for_scan", [&] { auto r = find_file_by_path_for_scan(db_, "x"); return r && !*r; }},
      {"list_source_file_ids", [&] { auto r = list_source_file_ids(db_, "x"); return r && r->empty(); }},
      {"count_files_by_state", [&] { auto r = count_files_by_state(db_); return r && r->all == FileStateCounts{} && r->by_source.empty(); }},
      {"count_files_needing_ocr", [&] { return count_files_needing_ocr(db_) == 0; }},
      {"count_live_files", [&] { return count_live_files(db_) == 0; }},
      {"find_source_id_by_path", [&] { auto r = find_source_id_by_path(db_, "x"); return r && !*r; }},
      {"read_source_label_path", [&] { auto r = read_source_label_path(db_, "x"); return r && !*r; }},
      {"read_source_for_scan", [&] { auto r = read_source_for_scan(db_, "x"); return r && !*r; }},
      {"count_live_sources", [&] { return count_live_sources(db_) == 0; }},
      {"list_source_rows", [&] { auto r = list_source_rows(db_); return r && r->empty(); }},
      {"list_sources_for_watch", [&] { auto r = list_sources_for_watch(db_); return r && r->empty(); }},
      {"list_source_labels", [&] { auto r = list_source_labels(db_); return r && r->empty(); }},
      {"find_storage_by_target", [&] { auto r = find_storage_by_target(db_, "x"); return r && !*r; }},
      {"read_storage_location_summary", [&] { auto r = read_storage_location_summary(db_, "x"); return r && !*r; }},
      {"read_location_kind_target", [&] { auto r = read_location_kind_target(db_, "x"); return r && !*r; }},
      {"is_location_deleted", [&] { auto r = is_location_deleted(db_, "x"); return r && !*r; }},
      {"count_default_storage_locations", [&] { return count_default_storage_locations(db_) == 0; }},
      {"count_local_storage_locations", [&] { return count_local_storage_locations(db_) == 0; }},
      {"list_storage_targets", [&] { auto r = list_storage_targets(db_); return r && r->empty(); }},
      {"list_copy_target_folders", [&] { auto r = list_copy_target_folders(db_); return r && r->empty(); }},
      {"count_file_copies_by_status", [&] { auto r = count_file_copies_by_status(db_); return r && r->all == 0 && r->saved == 0 && r->failed == 0; }},
      {"count_copies_in_progress", [&] { return count_copies_in_progress(db_, "l") == 0; }},
      {"count_saved_copies_at_location", [&] { return count_saved_copies_at_location(db_, "l") == 0; }},
      {"claim_next_job", [&] { auto r = claim_next_job(db_, 100); return r && !*r; }},
      {"count_active_jobs", [&] { return count_active_jobs(db_) == 0; }},
      {"find_active_batch", [&] { auto r = find_active_batch(db_, "parse"); return r && !*r; }},
      {"find_active_reindex_batch", [&] { auto r = find_active_reindex_batch(db_); return r && !*r; }},
      {"read_first_batch_error", [&] { auto r = read_first_batch_error(db_, "b"); return r && !*r; }},
      {"read_last_engine_install_job", [&] { auto r = read_last_engine_install_job(db_); return r && !*r; }},
      {"count_batch_progress", [&] { auto r = count_batch_progress(db_, "b"); return r && r->running == 0 && r->finished == 0; }},
      {"batch_exists", [&] { return batch_exists(db_, "b") == false; }},
      {"is_job_batch_cancelled", [&] { return is_job_batch_cancelled(db_, "j") == false; }},
      {"count_jobs_done_since", [&] { return count_jobs_done_since(db_, "parse", 0) == 0u; }},
      {"count_active_engine_installs", [&] { return count_active_engine_installs(db_) == 0; }},
      {"count_engine_jobs_pending", [&] { return count_engine_jobs_pending(db_, false) == 0; }},
      {"count_active_jobs_for_file", [&] { return count_active_jobs_for_file(db_, "embed", "f") == 0; }},
      {"count_active_scans_of_source", [&] { return count_active_scans_of_source(db_, "s") == 0; }},
      {"read_chunk_content", [&] { auto r = read_chunk_content(db_, 1); return r && !*r; }},
      {"count_vec_chunks_of_file", [&] { return count_vec_chunks_of_file(db_, "f") == 0; }},
      {"list_vector_dims", [&] { auto r = list_vector_dims(db_, "f"); return r && r->empty(); }},
      {"count_vec_chunks", [&] { return count_vec_chunks(db_) == 0u; }},
      {"count_search_chunks_of_file", [&] { return count_search_chunks_of_file(db_, "f") == 0; }},
      {"list_key_hints", [&] { auto r = list_key_hints(db_); return r && r->empty(); }},
      {"read_mail_target_title", [&] { auto r = read_mail_target_title(db_, "t"); return r && !*r; }},
      {"read_smart_folder_last_opened", [&] { auto r = read_smart_folder_last_opened(db_, "x"); return r && !*r; }},
      {"list_smart_excludes", [&] { auto r = list_smart_excludes(db_, "x"); return r && r->empty(); }},
      {"smart_folder_is_live", [&] { return smart_folder_is_live(db_, "x") == false; }},
      {"smart_exclude_exists", [&] { return smart_exclude_exists(db_, "x", "f") == false; }},
      {"smart_pin_exists", [&] { return smart_pin_exists(db_, "x", "f") == false; }},
      {"user_mail_source_exists", [&] { return user_mail_source_exists(db_, "x") == false; }},
      {"count_dup_rows", [&] { return count_dup_rows(db_) == 0u; }},
      {"read_dup_candidate_page", [&] { auto r = read_dup_candidate_page(db_, "", 10); return r && r->empty(); }},
  };
  // EXPECT rather than ASSERT lets the loop go on after a failure, so one run names every broken
  // query.
  for (auto& [name, call] : calls) EXPECT_TRUE(call()) << name;
  // This reader stands outside the table because it treats a missing row as an error of kind
  // NoRow, not as an absent value.
  auto kind = read_storage_kind(db_, "missing");
  // Must stop the test when a value is present, because error() may only be read on a failed
  // result.
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().kind, DbErrorKind::NoRow);
}

// Drains the queue one claim at a time and records the order. The kinds rank scan, copy,
// engine_install, parse, ocr, embed, reindex; created_at decides only between jobs of the same
// kind.
TEST_F(CoreQueries, ClaimTakesKindRankThenAgeAndSkipsJobsNotDue) {
  // Created times are chosen so that age alone would give a different order.
  add_job("embed-old", "embed", 1);
  add_job("reindex", "reindex", 2);
  add_job("ocr", "ocr", 3);
  // Inserted before parse-old but created later (9 against 4), so neither insertion order nor kind
  // rank alone can put the two in the right order.
  add_job("parse-new", "parse", 9);
  add_job("parse-old", "parse", 4);
  add_job("install", "engine_install", 6);
  add_job("copy", "copy", 5);
  // The newest of the jobs that are due, yet expected first: by age it would come last.
  add_job("scan", "scan", 10);
  // It has the top-ranked kind and the lowest created time, so next_at alone can hold it back
  // while the claims below run at time 500.
  add_job("scan-later", "scan", 1, /*next_at=*/1000);
  // This job and the next are due and top-ranked as well; only their status keeps them from being
  // claimed.
  add_job("scan-held", "scan", 1, 0, "held");
  add_job("scan-running", "scan", 1, 0, "running");
  // A start value other than zero shows that a claim adds to attempts (2 becomes 3) instead of
  // setting it to 1.
  exec(db_, "UPDATE job SET attempts=2 WHERE id='copy'");

  std::vector<std::string> order;
  std::optional<ClaimedJob> copy;
  for (;;) {
    // Each claim moves its job out of "queued", so the loop ends once no due job is left and the
    // inner value is absent. An error stops the test at the next line instead of being
    // dereferenced.
    auto j = claim_next_job(db_, 500);
    ASSERT_TRUE(j.has_value()) << j.error().msg;
    if (!*j) break;
    order.push_back((*j)->id);
    if ((*j)->id == "copy") copy = **j;
  }
  // Eight of the eleven jobs: the later, held and running scans must not appear.
  EXPECT_EQ(order, (std::vector<std::string>{"scan", "copy", "install", "parse-old", "parse-new", "ocr", "embed-old",
                                             "reindex"}));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->kind, "copy");
  EXPECT_EQ(copy->file_id, "f-copy");
  EXPECT_EQ(copy->source_id, std::nullopt);
  EXPECT_EQ(copy->attempts, 3);
  // Checks the stored row against the returned struct: the claim also wrote the new status and
  // count, and replaced updated_at 5 with the claim time 500.
  EXPECT_EQ(scalar_text(db_, "SELECT status || '/' || attempts || '/' || updated_at FROM job WHERE id='copy'"), "running/3/500");
  EXPECT_EQ(scalar_text(db_, "SELECT status FROM job WHERE id='scan-later'"), "queued");

  // Its time has come.
  auto later = claim_next_job(db_, 1000);
  // The claim time equals next_at exactly, so a job is due from that very moment and not one tick
  // later. Its first claim brings attempts to 1.
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->id, "scan-later");
  EXPECT_EQ((*later)->attempts, 1);
}

// Builds one file for each case of the summary, then compares whole structs so that a file landing
// in an extra bucket is noticed as well.
TEST_F(CoreQueries, FileSummaryCountsOfflineSourcesApart) {
  add_source("on", "ok");
  add_source("off", "offline");
  add_file("k", "on", "keyword");
  add_file("s", "on", "semantic");
  add_file("o", "on", "needs_ocr");
  add_file("x", "on", "failed");
  add_file("q", "on", "queued");
  add_file("r", "on", "queued", 2);       // retrying, and queued too
  add_file("p", "on", "parsing");         // only in the total
  add_file("c", "on", "cloud");
  add_file("l", "on", "legacy");
  add_file("d", "on", "keyword", 0, true);  // deleted: nowhere
  add_file("ok1", "off", "keyword");
  add_file("oq", "off", "queued", 3);     // offline wins over retrying
  add_file("orphan", "gone", "keyword");  // no source row: not counted

  auto counts = count_files_by_state(db_);
  ASSERT_TRUE(counts.has_value());
  // The total is 9 live files under "on" plus 2 under "off". The buckets also add up to 11, but
  // only by coincidence: "r" counts under both retrying and queued, while "p" is in no bucket. Do
  // not rely on the buckets summing to the total.
  EXPECT_EQ(counts->all, (FileStateCounts{.total = 11, .keyword = 1, .semantic = 1, .needs_ocr = 1, .failed = 1,
                                          .retrying = 1, .offline = 2, .cloud = 1, .legacy = 1, .queued = 2}));
  // Fields not named keep their defaults, so this also proves that "ok1" is not counted as
  // keyword, nor "oq" as queued or retrying.
  EXPECT_EQ(counts->by_source["off"], (FileStateCounts{.total = 2, .offline = 2}));
  EXPECT_EQ(counts->by_source["on"].total, 9);
  // Uses contains because operator[] on a map would add the missing key and hide the difference
  // between absent and zero.
  EXPECT_FALSE(counts->by_source.contains("gone"));
}

TEST_F(CoreQueries, FileReadersSeeLiveOrAllRowsAsDocumented) {
  add_source("on", "ok");
  add_source("off", "offline");
  // The size is one byte over 1024, so rounding up shows as 2 KB, and the name's extension differs
  // in case from the ext column.
  add_file("f1", "on", "keyword", 1, false, "Report.PDF", "pdf", 1025);
  add_file("gone", "on", "keyword", 0, true);
  // Starts in needs_ocr because the OCR reader checked further down accepts the file only in that
  // state.
  add_file("orphan", "missing", "needs_ocr");
  exec(db_, "UPDATE file SET error='坏了', error_key='err.x', err_code='E_X' WHERE id='f1'");

  auto f = read_file_detail_row(db_, "f1");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->name, "Report.PDF");
  EXPECT_EQ(name_without_ext((*f)->name, (*f)->ext), "Report");
  EXPECT_EQ(size_kb((*f)->size), 2);
  // The array holds the message, then the key. The last slot is null because the update above
  // fills nothing for it; err_code does not go there but comes back in its own field.
  EXPECT_EQ((*f)->error_json, R"(["坏了","err.x",null])");
  EXPECT_EQ((*f)->err_code, "E_X");
  EXPECT_EQ((*f)->retries, 1u);
  EXPECT_EQ((*f)->source_status, "ok");
  EXPECT_FALSE(read_file_detail_row(db_, "gone")->has_value());
  EXPECT_FALSE(read_file_detail_row(db_, "orphan")->has_value()) << "a file whose source row is missing";

  // Deleted rows: some readers see them, others do not.
  EXPECT_EQ(read_file_path_by_id(db_, "gone")->value_or(""), "/p/gone");
  EXPECT_TRUE(read_file_path_ext_pages(db_, "gone")->has_value());
  EXPECT_FALSE(read_note_file(db_, "gone")->has_value());
  // The ordinary path lookup hides a deleted file, while the scan lookup below returns the same
  // row with its deleted flag set. A scan can therefore tell a path it has known before from a new
  // one.
  EXPECT_FALSE(find_file_id_by_path(db_, "/p/gone")->has_value());
  auto scan = find_file_by_path_for_scan(db_, "/p/gone");
  ASSERT_TRUE(scan && *scan);
  EXPECT_TRUE((*scan)->deleted);

  // A missing source reads as "ok" for search and as "no cloud contents" for parsing.
  auto status = db_query_row(db_, kFileNamePathStatusSql, {"orphan", "ws_personal"}, [](DbRow& r) { return r.text(2); });
  EXPECT_EQ(status->value_or(""), "ok");
  auto parse = read_file_for_parse(db_, "orphan");
  ASSERT_TRUE(parse && *parse);
  EXPECT_FALSE((*parse)->read_cloud_contents);
  EXPECT_EQ((*parse)->source_path, std::nullopt);
  // Unlike the detail reader, the OCR reader does not need a source row. After the update below
  // only the state differs, so the absent result there is due to the state alone.
  EXPECT_TRUE(read_file_for_ocr(db_, "orphan")->has_value());
  exec(db_, "UPDATE file SET state='keyword' WHERE id='orphan'");
  EXPECT_FALSE(read_file_for_ocr(db_, "orphan")->has_value()) << "a file that left needs_ocr";

  // The sha256 reader tells a live file without hash from a file it cannot see.
  auto sha = read_file_sha256(db_, "f1");
  // Three levels are in play: the query ran, the file is visible, and the hash is present. Here
  // the first two hold and the third does not.
  ASSERT_TRUE(sha && *sha);
  EXPECT_EQ(**sha, std::nullopt);
  // The file row itself stays live; deleting its source is enough to hide it from this reader.
  exec(db_, "UPDATE source SET deleted_at=9 WHERE id='on'");
  EXPECT_FALSE(read_file_sha256(db_, "f1")->has_value());
}

TEST(CoreQueryRules, SizeAndNameRules) {
  // Sizes round up to whole kilobytes, so 1 byte gives 1, 1024 still gives 1 and 1025 gives 2.
  // Zero stays 0.
  const std::pair<int64_t, int64_t> sizes[] = {{0, 0}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {2048, 2}};
  for (auto [bytes, kb] : sizes) EXPECT_EQ(size_kb(bytes), kb) << bytes;
  // The extension goes only when it follows a dot, matches regardless of case and leaves something
  // in front. So ".pdf" stays whole, "xpdf" has no dot to cut at, and "a.tar.gz" loses just ".gz".
  // An empty extension removes a trailing dot.
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"Report.PDF", "pdf", "Report"}, {".pdf", "pdf", ".pdf"},     {"a.pdf", "pdf", "a"},
      {"a.tar.gz", "gz", "a.tar"},     {"readme", "", "readme"},     {"notes.", "", "notes"},
      {"xpdf", "pdf", "xpdf"},         {"报告.Docx", "docx", "报告"}, {"a.pdf", "doc", "a.pdf"},
  };
  for (auto [name, ext, want] : names) EXPECT_EQ(name_without_ext(name, ext), want) << name << " / " << ext;
}

TEST_F(CoreQueries, EngineWorkAndLlmProfileDefaults) {
  add_job("o1", "ocr", 1);
  add_job("e1", "embed", 1, 0, "running");
  add_job("p1", "parse", 1);
  // The flag narrows the count: of the three jobs, false counts two and true one. The fallback -1
  // is no possible count, so a failed query cannot pass.
  EXPECT_EQ(count_engine_jobs_pending(db_, false).value_or(-1), 2);
  EXPECT_EQ(count_engine_jobs_pending(db_, true).value_or(-1), 1);

  // This reader returns a plain row, not a result, so callers see a missing profile only as these
  // defaults.
  LlmProfileRow none = read_llm_profile(db_);
  EXPECT_EQ(none.provider, "none");
  EXPECT_EQ(none.max_snippets, 5u);
  EXPECT_FALSE(none.key_set());
  exec(db_, "INSERT INTO llm_profile(id,workspace_id,provider,model,max_snippets,updated_at) VALUES('default','ws_personal','openai','gpt',8,1)");
  LlmProfileRow row = read_llm_profile(db_);
  EXPECT_EQ(row.provider, "openai");
  EXPECT_EQ(row.model, "gpt");
  EXPECT_EQ(row.max_snippets, 8u);
  EXPECT_FALSE(row.key_set());
  // A row that does not convert gives the defaults, never a failure.
  exec(db_, "UPDATE llm_profile SET max_snippets=-1");
  // The unusable -1 discards the whole row, not just that field: the provider reads "none"
  // although "openai" is still stored.
  EXPECT_EQ(read_llm_profile(db_).provider, "none");
}

TEST_F(CoreQueries, ActiveBatchIsNewestWithWorkAndNoCancelledJob) {
  // Both "cancelled" (3) and "done" (4) are newer than "old" (1), so "old" can win only if each of
  // them is ruled out. "other-kind" is the newest of all and must not answer for embed.
  exec(db_, R"sql(
    INSERT INTO batch(id,workspace_id,kind,title,created_at) VALUES
      ('old','ws_personal','embed','t',1),('cancelled','ws_personal','embed','t',3),('done','ws_personal','embed','t',4),
      ('other-kind','ws_personal','ocr','t',5);
  )sql");
  add_job("j1", "embed", 1, 0, "queued", "old");
  add_job("j2", "embed", 1, 0, "queued", "cancelled");
  // A single cancelled job rules out its whole batch, even though j2 beside it is still queued.
  add_job("j3", "embed", 1, 0, "cancelled", "cancelled");
  add_job("j4", "embed", 1, 0, "done", "done");
  add_job("j5", "ocr", 1, 0, "running", "other-kind");
  EXPECT_EQ(find_active_batch(db_, "embed")->value_or(""), "old");
  EXPECT_EQ(find_active_batch(db_, "ocr")->value_or(""), "other-kind");
  // j2 itself is only queued; the answer comes from its cancelled sibling j3. Here and in the next
  // check the fallback is the wrong answer, so an error fails the test either way.
  EXPECT_TRUE(is_job_batch_cancelled(db_, "j2").value_or(false));
  EXPECT_FALSE(is_job_batch_cancelled(db_, "j1").value_or(true));
  auto progress = count_batch_progress(db_, "cancelled");
  ASSERT_TRUE(progress.has_value());
  // A queued job and a cancelled one count as neither running nor finished, so both numbers are
  // zero for a batch of two jobs.
  EXPECT_EQ(progress->running, 0);
  EXPECT_EQ(progress->finished, 0);
}

// Mail is left out on three separate grounds, each with one file: m1 by its extension in any case,
// m2 by a source path starting with "mail:", m3 by a source that a mail account points to.
TEST_F(CoreQueries, DuplicateCandidatesPageByIdAndLeaveMailOut) {
  add_source("s", "ok");
  exec(db_, "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES('mailsrc','ws_personal','m','mail:x','local_user',1)");
  // The path looks like an ordinary folder, so only the mail_account row below marks this source
  // as mail.
  exec(db_, "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES('acct','ws_personal','m','/acct','local_user',1)");
  exec(db_, "INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,source_id,created_at,updated_at) VALUES('a','ws_personal','local_user','imap','u@x','h',993,'acct',1,1)");
  // Inserted out of order on purpose, so the sorted result has to come from the query itself.
  for (const char* id : {"c", "a", "e", "b", "d"}) add_file(id, "s", "keyword", 0, false, nullptr, "PDF");
  add_file("m1", "s", "keyword", 0, false, nullptr, "EML");
  add_file("m2", "mailsrc", "keyword");
  add_file("m3", "acct", "keyword");
  add_file("gone", "s", "keyword", 0, true);

  EXPECT_EQ(count_dup_rows(db_).value_or(0), 5u);
  std::vector<std::string> seen;
  std::string after;
  // With pages of 2 the five files arrive as a,b then c,d then e, and a fourth, empty page ends
  // the loop. A short page is not taken as the end.
  for (;;) {
    auto page = read_dup_candidate_page(db_, after, 2);
    ASSERT_TRUE(page.has_value());
    ASSERT_LE(page->size(), 2u);
    if (page->empty()) break;
    for (auto& c : *page) seen.push_back(c.id + ":" + c.name);
    // The last id becomes the cursor, and the next page must start strictly after it; including it
    // would repeat rows and the loop would never reach an empty page.
    after = page->back().id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a:a.PDF", "b:b.PDF", "c:c.PDF", "d:d.PDF", "e:e.PDF"}));
}

TEST_F(CoreQueries, SmartExcludesNewestFirstWithNamesTrimmed) {
  add_source("s", "ok");
  add_file("f1", "s", "keyword", 0, false, "Plan.PDF", "pdf");
  add_file("f2", "s", "keyword", 0, false, "notes.md", "md");
  add_file("f3", "s", "keyword", 0, true);
  // f3 has the newest exclusion time (30) but its file is deleted, so it must be missing from the
  // list instead of heading it.
  exec(db_, "INSERT INTO smart_exclude(workspace_id,folder_id,file_id,by_user,at) VALUES "
            "('ws_personal','sf','f1','local_user',10),('ws_personal','sf','f2','local_user',20),('ws_personal','sf','f3','local_user',30)");
  auto list = list_smart_excludes(db_, "sf");
  ASSERT_TRUE(list.has_value());
  // ASSERT, because the lines below index the list and must not run on a shorter one.
  ASSERT_EQ(list->size(), 2u);
  // Compared as text, so key order matters here. The name drops ".md", and time 20 comes before
  // time 10.
  EXPECT_EQ(json_write((*list)[0]), R"({"at":20,"ext":"md","id":"f2","name":"notes"})");
  EXPECT_EQ(json_write((*list)[1]), R"({"at":10,"ext":"pdf","id":"f1","name":"Plan"})");
  EXPECT_TRUE(smart_exclude_exists(db_, "sf", "f1").value_or(false));
  // The same folder and file pair is excluded but not pinned, so the two lookups must not answer
  // for each other.
  EXPECT_FALSE(smart_pin_exists(db_, "sf", "f1").value_or(true));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The queue's hot statements must walk an index in their own order: a plan
// that sorts the whole queue makes every claim cost in proportion to it.
TEST(QueuePlans, HotStatementsUseTheQueueIndexes) {
  ScratchDir dir;
  // Plans are taken on an empty database with the migrated schema, so they depend on the indexes
  // that the migrations create and not on test data.
  Db db = testing::open_migrated(dir.db_path());
  // The statements the queue runs, not copies of them.
  struct Case {
    std::string_view sql;
    const char* index;
  };
  const Case cases[] = {
      {kClaimNextJobSql, "idx_job_claim"},
      {kFindActiveBatchSql, "idx_batch_kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // EXPLAIN QUERY PLAN only describes the statement, so nothing is claimed here. Column 3 of
    // each row holds the readable description of a plan step.
    auto plan = db_query_list(db, "EXPLAIN QUERY PLAN " + std::string(c.sql), std::vector<DbValue>{"ws_personal", 1},
                              [](DbRow& r) { return r.text(3); });
    ASSERT_TRUE(plan.has_value()) << plan.error().msg;
    std::string all;
    // Joins all the steps so that the checks cover the whole plan and a failure prints it in full.
    for (auto& line : *plan) all += line + "\n";
    EXPECT_NE(all.find(c.index), std::string::npos) << all;
    // SQLite reports a separate sorting step as "USE TEMP B-TREE", which would mean that the index
    // does not deliver the rows in the wanted order.
    EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
    // SQLite writes SEARCH for a lookup within a range and SCAN for a walk over a whole table or
    // index, so even a full walk of the right index fails here.
    EXPECT_EQ(all.find("SCAN"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace qv
