// Mail parts found by meaning beside library files, with the real engine: the
// core starts the engine program under the system's Node.js, indexing a mail
// with AI on builds its vectors, and the search command's meaning pass brings
// the mail back, resolvable to its message, also for a query that is no
// keyword hit. The engine's vectors are hashed words and character n-grams, so
// a query is near a text when it shares pieces of its words, not synonyms.
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/tests/mail/mail_b_fixture.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class MailBMeaningTest : public MailBTest {
 protected:
  void SetUp() override {
    MailBTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path source(QV_SOURCE_DIR);
    if (!fs::exists(source / "engine" / "node_modules"))
      GTEST_SKIP() << "engine packages not installed (scripts/bootstrap)";
    // An installed engine in the data folder: the runtime entry links to the
    // system's Node.js, the program is the one in the source tree.
    core->engine.get().program_dir = source;
    const EnginePaths paths = engine_paths(core->data_dir, source);
    fs::create_directories(paths.python_exe.parent_path());
    fs::create_symlink("/usr/bin/node", paths.python_exe);
    fs::create_directories(paths.models_dir / "ocr");
    for (const char* f : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx"})
      std::ofstream(paths.models_dir / "ocr" / f).put('\n');
    ASSERT_TRUE(write_install_marker(paths.root).has_value());
    // The product's own seams instead of the index fixture's stand-ins.
    services->jobs.engine_installed = [](CoreState& c) { return engine_installed(c); };
    services->jobs.embed_file = [](CoreState& c, const std::string& id, const VectorCommitCheck& check) {
      return embed_file(c, id, check);
    };
    ASSERT_TRUE(engine_installed(*core));
    core->ai_on = true;
    started = true;
  }
  void TearDown() override {
    if (started) {
      core->stop.store(true);
      reset_engine_process(*core);
    }
    MailBTest::TearDown();
  }

  // A live library file with one page of text, in the keyword index and with
  // its vectors built by the engine, as the file pipeline leaves it.
  void add_file(const std::string& id, const std::string& name, const std::string& text) {
    exec(db(),
         "INSERT OR IGNORE INTO source(id,workspace_id,label,path,created_by,created_at,status) VALUES "
         "('s1','ws_personal','Docs','/d','local_user',1,'ok')");
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) VALUES "
         "(?1,'ws_personal','s1',?2,?3,'txt',1,1,1,1)",
         {id, "/d/" + name, name});
    ASSERT_TRUE(search::index_document(*core->keyword_index, {"ws_personal", id, name, {{text, 1}}}));
    auto n = embed_file(*core, id);
    ASSERT_TRUE(n) << n.error().msg;
    ASSERT_GT(*n, 0u);
  }

  struct Found {
    std::string id, via, source_id;
  };
  // The hits of the search command.
  std::vector<Found> search(std::string_view q, std::string_view mode) {
    Json args = Json::object({{"q", Json(std::string(q))}, {"mode", Json(std::string(mode))}});
    auto r = dispatch_command(core, *svc, "search.query", args);
    EXPECT_TRUE(r) << (r ? "" : json_write(r.error().to_json()));
    std::vector<Found> out;
    if (!r) return out;
    EXPECT_EQ(*r->find("mode"), Json(std::string(mode))) << q;
    for (const Json& h : *r->find("hits")->as_array()) {
      Found f{*h.find("fileId")->as_string(), *h.find("via")->as_string(), ""};
      if (const Json* m = h.find("mail")) f.source_id = *m->find("sourceId")->as_string();
      out.push_back(std::move(f));
    }
    return out;
  }
  static const Found* hit_of(const std::vector<Found>& hits, const std::string& id) {
    for (const Found& f : hits)
      if (f.id == id) return &f;
    return nullptr;
  }

  bool started = false;
};

TEST_F(MailBMeaningTest, MeaningSearchFindsTheMailBesideTheFileAndTheHitLeadsToTheMessage) {
  add_file("f1", "budget-notes.txt", "The quarterly budget report is ready with department details.");
  auto m = message("mid:budget", "Quarterly budget",
                   "The quarterly budget report is ready for review by every department.");
  ASSERT_TRUE(index(m));
  const std::string source = one_text("SELECT id FROM mail_b_source");
  const std::string body = target_id("body");
  // Indexing with AI on built the part's vectors through the engine.
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE id=?1", {body}), "semantic");
  EXPECT_GT(vectors(body), 0);
  for (const LogEntry& e : core->log.entries()) EXPECT_NE(e.level, "warn") << e.msg;

  // Queries whose words are in neither text as written, so keyword search
  // finds nothing; their word stems and letters overlap the texts', so search
  // by meaning finds both, the mail as a mail hit of its message.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"a related word form the keyword stemmer keeps apart", "quarterly budgetary reports"},
      {"every word misspelt", "quartrly budgett reprot"},
  };
  for (const auto& [what, q] : queries) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(search(q, "keyword").empty());
    const auto hits = search(q, "semantic");
    ASSERT_EQ(hits.size(), 2u);
    const Found* mail_hit = hit_of(hits, body);
    ASSERT_NE(mail_hit, nullptr);
    EXPECT_EQ(mail_hit->via, "semantic");
    EXPECT_EQ(mail_hit->source_id, source);
    const Found* file_hit = hit_of(hits, "f1");
    ASSERT_NE(file_hit, nullptr);
    EXPECT_EQ(file_hit->via, "semantic");
    EXPECT_EQ(file_hit->source_id, "");
  }

  auto target = lookup_mail_hit_target(db(), body);
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->source_id, source);
  EXPECT_EQ((*target)->account_id, account_id);
  EXPECT_EQ((*target)->display_name, "邮件正文：Quarterly budget");

  // A query far from both texts finds neither.
  EXPECT_TRUE(search("天气预报", "semantic").empty());

  // Taking the message's index out removes its vectors: meaning search no
  // longer returns the mail, the file stays.
  ASSERT_EQ(outcome("mail.b_delete_index", R"({"sourceId":")" + source + R"("})"), "ok");
  EXPECT_EQ(vectors(body), 0);
  const auto after = search(queries[0].second, "semantic");
  EXPECT_EQ(hit_of(after, body), nullptr);
  EXPECT_NE(hit_of(after, "f1"), nullptr);
}

}  // namespace
}  // namespace qv::testing
