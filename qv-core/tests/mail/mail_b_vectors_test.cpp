// The background vector pass over mail parts indexed while the engine was
// missing: which sources it picks, how a source whose vectors cannot be built
// waits without starving the others or filling the log, and what it leaves alone.
#include "qv-core/mail/mail_state.h"
#include "qv-core/tests/mail/mail_b_fixture.h"

namespace qv::testing {
namespace {

class MailBVectorsTest : public MailBTest {
 protected:
  // Indexes `n` one-body messages while the engine is missing; their source ids.
  std::vector<std::string> index_pending(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto m = message("mid:v" + std::to_string(i), "向量 " + std::to_string(i), "正文 " + std::to_string(i));
      EXPECT_TRUE(index(m, static_cast<uint32_t>(i + 1)));
      ids.push_back(one_text("SELECT id FROM mail_b_source WHERE msg_key=?1", {m.key}));
    }
    return ids;
  }
  uint64_t pass() {
    auto r = embed_pending_mail_targets(*core);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? *r : 0;
  }
  int64_t semantic() { return count("SELECT COUNT(*) FROM mail_b_target WHERE state='semantic'"); }
  size_t warns() {
    size_t n = 0;
    for (const auto& e : core->log.entries())
      if (e.level == "warn") ++n;
    return n;
  }
};

TEST_F(MailBVectorsTest, APassBuildsVectorsTwoSourcesAtATimeOnlyWhenItMay) {
  auto ids = index_pending(3);
  EXPECT_EQ(semantic(), 0);
  EXPECT_EQ(pass(), 0u);  // engine missing
  engine = true;
  core->paused = true;
  EXPECT_EQ(pass(), 0u);
  core->paused = false;
  core->ai_on = false;
  EXPECT_EQ(pass(), 0u);
  core->ai_on = true;
  EXPECT_EQ(embeds, 0);

  exec(db(), "UPDATE mail_b_source SET deleted_at=1 WHERE id=?1", {ids[2]});
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(semantic(), 2);
  EXPECT_EQ(pass(), 0u);  // the removed message is never picked
  EXPECT_EQ(semantic(), 2);
  EXPECT_EQ(embeds, 2);
}

TEST_F(MailBVectorsTest, AFailingSourceWaitsLongerEachTimeAndTheOthersGoFirst) {
  auto ids = index_pending(3);
  engine = true;
  embed_fails = true;
  const size_t w0 = warns();
  EXPECT_EQ(pass(), 2u);  // two tried, both failed: keyword stays
  EXPECT_EQ(pass(), 1u);  // the third is not starved by the two waiting
  EXPECT_EQ(pass(), 0u);  // everyone waits now: no work, no log
  EXPECT_EQ(embeds, 3);
  EXPECT_EQ(warns() - w0, 3u);
  EXPECT_EQ(semantic(), 0);

  MailIndexState& ix = mail_state(*core).index;
  auto wait_of = [&](const std::string& id) {
    std::lock_guard g(ix.embed_mu);
    return ix.embed_waits.at(id).wait;
  };
  EXPECT_EQ(wait_of(ids[0]), std::chrono::seconds(60));
  // The waits run out: the least recently tried go first, and a second failure
  // doubles the wait up to an hour.
  auto expire = [&] {
    std::lock_guard g(ix.embed_mu);
    for (auto& [id, w] : ix.embed_waits) w.retry_at = std::chrono::steady_clock::now();
  };
  expire();
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(wait_of(ids[0]), std::chrono::seconds(120));
  EXPECT_EQ(wait_of(ids[2]), std::chrono::seconds(60));  // not tried this time
  for (int i = 0; i < 6; ++i) {
    expire();
    {
      std::lock_guard g(ix.embed_mu);
      ix.embed_waits[ids[0]].last_tried = {};  // make it the oldest
    }
    pass();
  }
  EXPECT_EQ(wait_of(ids[0]), std::chrono::seconds(3600));

  // Once the engine answers, a source's vectors are built and it is forgotten.
  embed_fails = false;
  expire();
  pass();
  pass();
  EXPECT_EQ(semantic(), 3);
  std::lock_guard g(ix.embed_mu);
  EXPECT_TRUE(ix.embed_waits.empty());
}

TEST_F(MailBVectorsTest, ReindexFromStoredPagesSkipsWaitingPartsAndDropsUnreadablePages) {
  ASSERT_TRUE(index(message("mid:r", "重建", "正文词", {{"a.png", "img", std::nullopt, false}})));
  const std::string src = one_text("SELECT id FROM mail_b_source");
  const std::string body = target_id("body");
  exec(db(), "UPDATE mail_b_target SET pages='not json' WHERE id=?1", {body});
  auto r = reindex_mail_source_targets(*core, src);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->targets, 1u);
  EXPECT_TRUE(keyword_ids("正文词").empty());
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE id=?1", {body}), "keyword");
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id='attachment:0'"), "needs_ocr");

  // Reading pages back: bad entries skipped, anything but an array is none.
  EXPECT_EQ(read_pages_json(R"([{"no":2,"text":"b"},{"no":-1,"text":"x"},{"text":"y"},{"no":1.5,"text":"z"},5])"),
            (std::vector<MailPage>{{2, "b"}}));
  EXPECT_TRUE(read_pages_json(R"({"no":1,"text":"x"})").empty());
  EXPECT_EQ(mail_pages_to_json({{1, "a\"b"}}), R"([{"no":1,"text":"a\"b"}])");
}

}  // namespace
}  // namespace qv::testing
