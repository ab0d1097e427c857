// Search execution and answer passages on a real library file with its keyword
// index: files and mail parts, the meaning phase through a scripted engine
// member, the mode rules and the two-to-one passage mix.
#include <gtest/gtest.h>

#include "qv-core/ai/search_run.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-base/utf8.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-search/indexing.h"

namespace qv {
namespace {

using testing::exec;

// Holds a real library and keyword index, with the meaning engine replaced by two lambdas. Tests
// script the engine through `installed`, `meaning_fails` and `meaning`, and read from `asks` what
// it was asked.
class SearchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_core(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().msg;
    core = *opened;
    svc = default_command_services();
    // Captures the fixture, not a value, so a test can change `installed` between two searches and
    // the next call sees it.
    svc.engine_installed = [this](CoreState&) { return installed; };
    svc.search_by_meaning = [this](CoreState&, const std::string&, uint32_t files,
                                   uint32_t per_file) -> Answer<std::vector<MeaningHit>> {
      // Recorded before the failure check, so a call that fails still counts as asked. Tests
      // depend on this to tell "asked and failed" from "not asked".
      asks.push_back({files, per_file});
      if (meaning_fails) return std::unexpected(api_error_no_key("E_ENGINE", "engine gone"));
      return meaning;
    };
    // The rows cover the cases that hits must be resolved against: f1 on a source that is ok, f2
    // on an offline one, f3 marked deleted, and the mail part mt1 below message ms1. f4 is an
    // ordinary file that gets no keyword entry, so it can be found by meaning alone.
    exec(db(), R"sql(
      INSERT INTO source(id,workspace_id,label,path,created_by,created_at,status) VALUES
        ('s1','ws_personal','Docs','/d','local_user',1,'ok'),
        ('s2','ws_personal','USB','/u','local_user',1,'offline');
      INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) VALUES
        ('f1','ws_personal','s1','/d/contract.txt','contract.txt','txt',1,1,1,1),
        ('f2','ws_personal','s2','/u/penalty.txt','penalty.txt','txt',1,1,1,1),
        ('f3','ws_personal','s1','/d/gone.txt','gone.txt','txt',1,1,1,1),
        ('f4','ws_personal','s1','/d/other.txt','other.txt','txt',1,1,1,1);
      UPDATE file SET deleted_at=5 WHERE id='f3';
      INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,created_at,updated_at)
        VALUES('a1','ws_personal','local_user','imap','u@x','127.0.0.1',993,1,1);
      INSERT INTO mail_b_source(id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,subject,from_addr,at,created_at,updated_at)
        VALUES('ms1','ws_personal','local_user','a1','mid:1','INBOX',1,1,'付款通知','p@x',1,1,1);
      INSERT INTO mail_b_target(id,workspace_id,user_id,source_id,kind,part_id,label,ext,state,created_at,updated_at)
        VALUES('mt1','ws_personal','local_user','ms1','body','body','正文','txt','keyword',1,1);
    )sql");
    index_doc("f1", "contract.txt", "合同违约金为百分之五，按月计算。");
    index_doc("f2", "penalty.txt", "违约金另行约定。");
    // f3 is in the index although its row is deleted, so dropping it has to come from the lookup
    // in the library and not from the index.
    index_doc("f3", "gone.txt", "违约金早已删除的文件。");
    // A mail part is indexed under the id of its target row, in the same index as the files. The
    // name given here is the one the hit later shows.
    index_doc("mt1", "邮件正文：付款通知", "违约金请在月底前付清。");
  }
  testing::LockedDb db() { return testing::LockedDb(*core); }
  // Stores the whole text as a single page numbered 1. The passage mix test relies on that number
  // when it builds a repeat of a keyword passage.
  void index_doc(const char* id, const char* name, const char* text) {
    search::DocumentInput doc{"ws_personal", id, name, {{text, 1}}};
    ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
  }
  // Joins file and origin, as in "f1/keyword", so one comparison checks which passages came, from
  // which phase and in what order.
  std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.file_id + "/" + h.via);
    return out;
  }
  // Flattens each warning to source|code|message. An entry without a code leaves the middle empty,
  // which gives the "llm||" prefix tested further down.
  std::vector<std::string> warn_logs() {
    std::vector<std::string> out;
    for (const auto& e : core->log.entries())
      if (e.level == "warn") out.push_back(e.src + "|" + e.code.value_or("") + "|" + e.msg);
    return out;
  }

  testing::ScratchDir dir;
  std::shared_ptr<CoreState> core;
  CommandServices svc;
  bool installed = true;
  bool meaning_fails = false;
  // What the scripted engine answers, in order: file id, passage text, page and score.
  std::vector<MeaningHit> meaning;
  // One pair for each meaning call, the number of files first and the passages per file second.
  std::vector<std::pair<uint32_t, uint32_t>> asks;
};

TEST_F(SearchRun, KeywordHitsOfFilesAndMailPartsDeletedOnesDropped) {
  auto r = run_search(*core, svc, "违约金", "keyword");
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(r->mode, "keyword");
  EXPECT_EQ(r->q, "违约金");
  // Four documents hold the word, and the deleted f3 drops out, which leaves f1, f2 and mt1.
  ASSERT_EQ(r->hits.size(), 3u) << ::testing::PrintToString(ids(r->hits));
  // The order is up to the index, so hits are looked up by id. The check for f3 comes before the
  // [] lookups, because [] would add an empty entry for an id that is absent.
  std::map<std::string, SearchHit> by_id;
  for (const auto& h : r->hits) by_id[h.file_id] = h;
  EXPECT_FALSE(by_id.contains("f3"));
  EXPECT_EQ(by_id["f1"].path, "/d/contract.txt");
  EXPECT_FALSE(by_id["f1"].offline);
  EXPECT_TRUE(by_id["f2"].offline);
  const SearchHit& mail = by_id["mt1"];
  EXPECT_EQ(mail.name, "邮件正文：付款通知");
  // A mail part has no file path; its origin is carried in the `mail` member instead, which must
  // be present for it.
  EXPECT_EQ(mail.path, "");
  ASSERT_TRUE(mail.mail.has_value());
  EXPECT_EQ(mail.mail->source_id, "ms1");
  EXPECT_EQ(mail.mail->kind, "body");
  EXPECT_FALSE(mail.mail->original_available);
  // The snippet marks the matched word with 【】, for mail parts just as for files.
  for (const auto& h : r->hits) EXPECT_NE(h.snippet.find("【违约金】"), std::string::npos) << h.snippet;
  EXPECT_TRUE(asks.empty());
}

TEST_F(SearchRun, MeaningPhaseRulesAndAppendedHits) {
  // 200 characters of three bytes each. That is longer than a snippet, and a cut made by bytes
  // instead of characters would give a different length.
  std::string passage;
  for (int i = 0; i < 200; ++i) passage += "意";
  // Of these four, f1 and mt1 are already keyword hits and f3 is deleted, so f4 alone can be
  // added: 3 + 1 = 4 hits.
  meaning = {{"f1", "已由关键词找到", 1, 0.9f}, {"f4", passage, 2, 0.8f}, {"f3", "deleted", 1, 0.7f},
             {"mt1", "mail again", 1, 0.6f}};
  struct Case {
    const char* mode;
    bool ai_on, installed, fails;
    const char* want_mode;
    size_t want_hits;
    size_t want_asks;
    size_t want_warns;
  } const cases[] = {
      {"keyword", true, true, false, "keyword", 3, 0, 0},
      {"", true, true, false, "keyword", 3, 0, 0},
      {"Semantic", true, true, false, "keyword", 3, 0, 0},
      {"semantic", false, true, false, "keyword", 3, 0, 0},
      {"semantic", true, false, false, "keyword", 3, 0, 0},
      {"semantic", true, true, true, "keyword", 3, 1, 1},
      {"semantic", true, true, false, "semantic", 4, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.ai_on ? " ai" : " no-ai") + (c.installed ? " engine" : "") +
                 (c.fails ? " fails" : ""));
    // Every switch is set again in each round, so no case depends on the one before it. The rows
    // with "Semantic" and an empty mode show that the mode is matched exactly and that anything
    // else falls back to keywords.
    core->ai_on = c.ai_on;
    installed = c.installed;
    meaning_fails = c.fails;
    asks.clear();
    // The log keeps growing over the cases, so each one compares the count before and after its
    // own search.
    const size_t warns_before = warn_logs().size();
    auto r = run_search(*core, svc, "违约金", c.mode);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->mode, c.want_mode);
    // A failing engine does not fail the search: the three keyword hits stay, the mode is reported
    // as "keyword", and a single warning tells of the failure.
    EXPECT_EQ(r->hits.size(), c.want_hits);
    EXPECT_EQ(asks.size(), c.want_asks);
    EXPECT_EQ(warn_logs().size() - warns_before, c.want_warns);
    if (c.want_asks) {
      // The search asks for 20 files with one passage each, so a file comes back at most once from
      // the meaning phase.
      EXPECT_EQ(asks[0], (std::pair<uint32_t, uint32_t>{20, 1}));
    }
    if (c.want_hits == 4) {
      // Hits found by meaning go after the keyword hits, so the new one is the last.
      const SearchHit& added = r->hits.back();
      EXPECT_EQ(added.file_id, "f4");
      EXPECT_EQ(added.via, "semantic");
      EXPECT_EQ(added.page, 2u);
      // The context keeps all 200 characters, while the snippet is cut to the first 90 and gets no
      // ellipsis to show the cut.
      EXPECT_EQ(added.context, passage);
      EXPECT_EQ(utf8_length(added.snippet), 90u);
      EXPECT_EQ(added.snippet.find("…"), std::string::npos);
    }
  }
  // The successful last case adds no warning, so the newest one is still that of the failing case.
  // Just its start and end are pinned; the wording between them may change.
  EXPECT_TRUE(warn_logs().back().starts_with("engine|E_ENGINE|")) << warn_logs().back();
  EXPECT_TRUE(warn_logs().back().ends_with("engine gone")) << warn_logs().back();
}

TEST_F(SearchRun, AMissingLibraryFileFailsTheWholeSearch) {
  // The read-only lookups open the library by its path; with it gone, the
  // search fails instead of answering with unresolved hits.
  std::filesystem::rename(dir.path() / "library.db", dir.path() / "moved.db");
  auto r = run_search(*core, svc, "违约金", "keyword");
  // Moved back before the first assertion, since a fatal one returns at once and would leave the
  // library under the wrong name.
  std::filesystem::rename(dir.path() / "moved.db", dir.path() / "library.db");
  ASSERT_FALSE(r.has_value());
  // The index itself is still there and could give matches, but they cannot be resolved to files,
  // and that must surface as a database error.
  EXPECT_EQ(r.error().code, "E_DB");
}

TEST(PassageCompare, DropsWhiteSpaceAndMarks) {
  // Covers the ideographic space U+3000 and the no-break space U+00A0 besides the ASCII blanks,
  // and removes the highlight brackets and the ellipsis. Without them a highlighted keyword
  // passage can be compared with plain text.
  EXPECT_EQ(passage_compare_text(" 合 同\t【违约】…\u3000金\u00a0x\n"), "合同违约金x");
  EXPECT_EQ(passage_compare_text(" \u2028 "), "");
}

// The mix of meaning and keyword passages. The keyword hits' order is the
// index's own; the expectations are written in terms of it.
TEST_F(SearchRun, PassagesMixMeaningAndKeywordTwoToOne) {
  // Taken first because the expected lists below are built from this order.
  auto keyword = run_search(*core, svc, "违约金", "keyword");
  ASSERT_TRUE(keyword.has_value());
  ASSERT_EQ(keyword->hits.size(), 3u);
  std::vector<std::string> k;
  for (const auto& h : keyword->hits) k.push_back(h.file_id);
  auto kw = [&](size_t i) { return k[i] + "/keyword"; };
  auto mean = [](const std::string& id) { return id + "/semantic"; };
  // A meaning passage repeating the keyword passage of k[0] (same file, page 1).
  const std::map<std::string, std::string> page_one = {
      {"f1", "合同违约金为百分之五"}, {"f2", "违约金另行"}, {"mt1", "请在月底前付清"}};

  struct Case {
    const char* name;
    std::vector<MeaningHit> meaning;
    uint32_t n;
    std::vector<std::string> want;
  };
  // With five wanted, the pattern is two by meaning, one keyword, two by meaning. In that case
  // k[0] appears in both kinds, since its meaning passages are on pages 7 and 8 and the keyword
  // one is on page 1. In the repeat case both are on page 1 with overlapping text, so kw(0) is
  // passed over and kw(1) takes the third place.
  const std::vector<Case> cases = {
      {"no meaning: the first n hits", {}, 2, {kw(0), kw(1)}},
      {"meaning, meaning, keyword, meaning, meaning",
       {{k[0], "m1", 7, 1}, {k[1], "m2", 7, 1}, {k[2], "m3", 8, 1}, {k[0], "m4", 8, 1}},
       5,
       {mean(k[0]), mean(k[1]), kw(0), mean(k[2]), mean(k[0])}},
      {"two meaning, then the keyword passages fill the rest",
       {{k[0], "m1", 7, 1}, {k[1], "m2", 7, 1}},
       10,
       {mean(k[0]), mean(k[1]), kw(0), kw(1), kw(2)}},
      {"a repeat of the same file and page is dropped and the next taken",
       {{k[0], page_one.at(k[0]), 1, 1}, {k[1], "m2", 9, 1}},
       3,
       {mean(k[0]), mean(k[1]), kw(1)}},
      {"passages of files that are no hit are dropped", {{"nope", "x", 1, 1}}, 1, {kw(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine reads this member when it is called, so it must be set before the pick.
    meaning = c.meaning;
    auto r = pick_answer_passages(*core, svc, "违约金", "semantic", c.n);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(ids(*r), c.want);
  }
  // Mode "keyword" asks nothing by meaning.
  asks.clear();
  // The meaning list of the last case is still loaded, but in this mode it must have no influence
  // on the result.
  auto plain = pick_answer_passages(*core, svc, "违约金", "keyword", 10);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(ids(*plain), (std::vector<std::string>{kw(0), kw(1), kw(2)}));
  EXPECT_TRUE(asks.empty());
  // Picking by meaning failing: keyword passages only, one warn entry from "llm".
  meaning_fails = true;
  auto r = pick_answer_passages(*core, svc, "违约金", "semantic", 5);
  ASSERT_TRUE(r.has_value());
  // Five were wanted and three exist. The list is simply shorter, and the engine's failure does
  // not turn into an error for the caller.
  EXPECT_EQ(r->size(), 3u);
  // The same engine error is logged here under "llm" and with no code, unlike in run_search, where
  // it is "engine" with E_ENGINE.
  EXPECT_TRUE(warn_logs().back().starts_with("llm||")) << warn_logs().back();
  EXPECT_TRUE(warn_logs().back().ends_with("engine gone")) << warn_logs().back();
}

}  // namespace
}  // namespace qv
