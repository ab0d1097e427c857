// The mail tests' core with a real keyword index on its library, and switches
// for the engine seams the index reaches (installed or not, embeddings failing)
// so the AI-off and vector-failure paths run with the real parsers and index.
#pragma once


#include <filesystem>
#include <string>
#include <vector>

#include "qv-base/id.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_b.h"
#include "qv-core/tests/mail/mail_fixture.h"
#include "qv-mail/tests/mail_test_support.h"
#include "qv-search/indexing.h"
#include "qv-search/keyword_search.h"
#include "qv-search/search_index.h"

namespace qv::testing {

using mail::test::zone_mark_of;

// The replaced seams are lambdas that read this object's fields when they are called, so a test
// can flip engine, embed_fails or ocr_error between two calls without installing anything again.
class MailBTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    auto idx = search::search_index_open(dir.db_path().string());
    ASSERT_TRUE(idx.has_value());
    core->keyword_index = std::move(idx->index);
    // A copy of the services, so the seams not replaced below keep what they held. Once the core
    // holds the copy, svc has to point at its command too, or it would still refer to the services
    // the core has let go.
    auto s = std::make_shared<CoreServices>(*core->services);
    s->jobs.engine_installed = [this](CoreState&) { return engine; };
    s->jobs.embed_file = [this](CoreState& c, const std::string& id, const VectorCommitCheck&) -> Answer<uint64_t> {
      ++embeds;
      // The try is counted before the failure and no row is written, so embeds tells attempts, not
      // successes.
      if (embed_fails) return std::unexpected(api_error_no_key("E_ENGINE", "引擎没有回答"));
      // One stored vector row per call, as the engine would write it.
      LibraryLock lk(c);
      // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda must
      // return one.
      EXPECT_TRUE(db_execute(lk.db(),
                             "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) "
                             "VALUES('ws_personal',?1,1,0,'t','m',1,x'00000000')",
                             {id}));
      return uint64_t{1};
    };
    // The path is noted even when recognition is set to fail. The texts follow the number of pages
    // asked for: 2 pages give "识别文字 1" and "识别文字 2".
    s->jobs.ocr_file = [this](CoreState&, const std::string& path, uint32_t pages) -> Answer<std::vector<OcrPage>> {
      ocr_paths.push_back(path);
      if (ocr_error) return std::unexpected(api_error_no_key(*ocr_error, "x"));
      std::vector<OcrPage> out;
      for (uint32_t p = 1; p <= pages; ++p) out.push_back({p, "识别文字 " + std::to_string(p)});
      return out;
    };
    core->services = s;
    svc = &s->command;
    services = s;
    account_id = seed_account("me@example.com");
    auto accounts = list_mail_accounts(db());
    ASSERT_TRUE(accounts && accounts->size() == 1);
    account = (*accounts)[0];
  }

  // A parsed message as the mail client gives it.
  static mail::ParsedMail message(std::string key, std::string subject, std::string body,
                                  std::vector<mail::ParsedAttachment> atts = {}) {
    mail::ParsedMail m;
    m.key = std::move(key);
    m.message_id = "<" + m.key + ">";
    m.from_addr = "alice@example.com";
    m.subject = std::move(subject);
    m.body = std::move(body);
    m.attachments = std::move(atts);
    m.at_ms = 1'700'000'000'000;
    return m;
  }
  // total carries over from call to call, so what one message spends of the write budget is gone
  // for the next one in the same test. The false stands for ordinary mail; a security mail needs a
  // direct call.
  std::expected<void, ApiError> index(const mail::ParsedMail& m, uint32_t uid = 1) {
    return index_mail_message(*core, account, m.key, 7, uid, m, false, total);
  }
  std::vector<std::string> keyword_ids(std::string_view q) {
    return keyword_hit_ids(*core->keyword_index, q);
  }
  // Matches on the part id alone, so the answer is clear only while a single message has a part of
  // that id.
  std::string target_id(std::string_view part) {
    return one_text("SELECT id FROM mail_b_target WHERE part_id=?1", {part});
  }
  int64_t vectors(const std::string& id) { return count("SELECT COUNT(*) FROM vec_chunk WHERE file_id=?1", {id}); }
  // Every path under the folder, relative, sorted.
  static std::vector<std::string> listing(const std::filesystem::path& root) {
    std::vector<std::string> out;
    // This iterator throws when the root is missing, so an empty listing also shows that the
    // folder itself exists.
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it)
      out.push_back(std::filesystem::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<CoreServices> services;
  std::string account_id;
  MailAccountView account;
  uint64_t total = 0;
  bool engine = false;
  bool embed_fails = false;
  int embeds = 0;
  std::optional<std::string> ocr_error;
  std::vector<std::string> ocr_paths;
};

}  // namespace qv::testing
