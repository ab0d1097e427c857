// The shared queue operations; the claim itself is a named query of the core
// (`claim_next_job`), since the snapshot and the start-up repair read the same rows.
#include "qv-core/jobs/queue.h"

#include <array>
#include <utility>
#include <vector>

#include "qv-base/id.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"

namespace qv {

namespace {

// T stands only in the return type, so it can't be deduced from the argument and each caller names
// it, as in fail<void>.
template <class T>
DbResult<T> fail(DbError e) {
  return std::unexpected(std::move(e));
}

struct KindLabel {
  std::string_view kind, zh, en;
};

// The count is written out: an entry added without raising it does not compile, and one removed
// without lowering it leaves a blank entry that an empty kind would match.
constexpr std::array<KindLabel, 7> kKindLabels{{
    {"scan", "扫描", "scanning"},
    {"copy", "保存副本", "saving a copy"},
    {"engine_install", "安装 AI 引擎", "installing the AI Engine"},
    {"parse", "读取文字", "reading text"},
    {"ocr", "识别图片文字", "reading text in images (OCR)"},
    {"embed", "建立“按意思搜”索引", "building the search-by-meaning index"},
    {"reindex", "重建关键词索引", "rebuilding the keyword index"},
}};

// Points into the static table, or is null for a kind without an entry; both label functions turn
// that null into a general word.
const KindLabel* find_label(std::string_view kind) {
  for (const auto& l : kKindLabels)
    if (l.kind == kind) return &l;
  return nullptr;
}

}  // namespace

// Does not look for an equal job already waiting. A caller that wants one job per file checks
// first, as enqueue_follow_up_job does.
DbResult<void> insert_job(Db& db, std::string_view batch_id, std::string_view kind,
                          std::optional<std::string_view> file_id, std::optional<std::string_view> source_id,
                          std::optional<std::string_view> location_id, int64_t now) {
  auto r = db_execute(db,
                      "INSERT INTO job(id,workspace_id,batch,kind,file_id,source_id,location_id,status,created_at,"
                      "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,'queued',?8,?8)",
                      {new_id(), kWorkspaceId, batch_id, kind, file_id, source_id, location_id, now});
  if (!r) return fail<void>(std::move(r.error()));
  return {};
}

// Stores the title as plain text and also as key and arguments. The returned id is what insert_job
// takes as its batch_id.
DbResult<std::string> insert_batch(Db& db, std::string_view kind, std::optional<std::string_view> source_id,
                                   const LocalizedText& title, int64_t now) {
  std::string id = new_id();
  StoredMessage m = encode_localized(title);
  auto r = db_execute(db,
                      "INSERT INTO batch(id,workspace_id,kind,source_id,title,title_key,title_args,created_at) "
                      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                      {id, kWorkspaceId, kind, source_id, m.text, m.key, m.args, now});
  if (!r) return fail<std::string>(std::move(r.error()));
  return id;
}

// Opens no transaction itself, so a caller that holds one, such as finish_without_text, commits
// the job's end together with the file's new state.
DbResult<void> mark_job_done(Db& db, std::string_view job_id, int64_t now) {
  auto r = db_execute(db, "UPDATE job SET status='done', error=NULL, updated_at=?2 WHERE id=?1", {job_id, now});
  if (!r) return fail<void>(std::move(r.error()));
  return {};
}

// Success does not mean a job was added: with AI work off, or a job that already covers the file,
// it returns without writing. Batch and job are separate inserts, so a caller that needs both or
// neither runs this inside its own transaction.
DbResult<void> enqueue_follow_up_job(Db& db, std::string_view kind, std::string_view file_id, int64_t now,
                                     FollowUpCause cause) {
  // Only a stored false switches AI work off; a missing or unreadable value is on.
  if (setting_get_bool(db, kSettingAiOn) == std::optional<bool>(false)) return {};
  // For new text only a queued job counts, because it has yet to read the text. A running one may
  // have started on the old text: with one embed job running and none queued the count is 0, and
  // another is queued behind it.
  auto open = cause == FollowUpCause::NewText
                  ? query_count_dynamic(db,
                                        "SELECT COUNT(*) FROM job WHERE workspace_id=?1 AND kind=?2 AND file_id=?3 AND "
                                        "status='queued'",
                                        {kWorkspaceId, kind, file_id})
                  : count_active_jobs_for_file(db, kind, file_id);
  if (!open) return fail<void>(std::move(open.error()));
  if (*open > 0) return {};
  // Joins a batch of this kind that is still active, so files parsed one after another share it
  // instead of each opening their own.
  auto batch = find_active_batch(db, kind);
  if (!batch) return fail<void>(std::move(batch.error()));
  std::string batch_id;
  if (*batch) {
    batch_id = **batch;
  } else {
    auto made = insert_batch(db, kind, std::nullopt, batch_title_for_kind(kind), now);
    if (!made) return fail<void>(std::move(made.error()));
    batch_id = std::move(*made);
  }
  return insert_job(db, batch_id, kind, file_id, std::nullopt, std::nullopt, now);
}

// Cancels only jobs that have not started; a running one keeps its status here. A parse running at
// that moment is caught later, when read_failed checks for a cancelled batch before it queues a
// retry.
DbResult<uint64_t> cancel_batch_jobs(Db& db, std::string_view batch_id, int64_t now) {
  struct Pending {
    std::string id, kind;
    std::optional<std::string> file_id, location_id;
  };
  auto rows = db_query_list(db,
                            "SELECT id, kind, file_id, location_id FROM job WHERE workspace_id=?1 AND batch=?2 AND "
                            "status IN ('queued','held')",
                            {kWorkspaceId, batch_id}, [](DbRow& r) {
                              return Pending{r.text(0), r.text(1), r.opt_text(2), r.opt_text(3)};
                            });
  if (!rows) return fail<uint64_t>(std::move(rows.error()));
  for (const auto& p : *rows) {
    auto j = db_execute(db, "UPDATE job SET status='cancelled', updated_at=?2 WHERE id=?1", {p.id, now});
    if (!j) return fail<uint64_t>(std::move(j.error()));
    // A copy is known by file and location together, so the file's copies to other places stay as
    // they are.
    if (p.kind == kJobCopy && p.file_id && p.location_id) {
      auto c = db_execute(db,
                          "UPDATE file_copy SET status='cancelled', error=NULL WHERE workspace_id=?1 AND file_id=?2 "
                          "AND location_id=?3 AND status='queued'",
                          {kWorkspaceId, *p.file_id, *p.location_id});
      if (!c) return fail<uint64_t>(std::move(c.error()));
    } else if (p.kind == kJobParse && p.file_id) {
      // The state check spares a file that has moved past 'queued', for example one that
      // begin_parse has set to 'parsing'.
      auto f = db_execute(db,
                          "UPDATE file SET state='cancelled', err_code=NULL, error=NULL, updated_at=?2 WHERE id=?1 "
                          "AND state='queued'",
                          {*p.file_id, now});
      if (!f) return fail<uint64_t>(std::move(f.error()));
    }
  }
  return static_cast<uint64_t>(rows->size());
}

std::string_view job_kind_label_zh(std::string_view kind) {
  const KindLabel* l = find_label(kind);
  return l ? l->zh : "处理";
}

std::string_view job_kind_label_en(std::string_view kind) {
  const KindLabel* l = find_label(kind);
  return l ? l->en : "processing";
}

// Every kind other than embed and OCR gets the engine title, so a new kind that opens batches
// through here needs its own branch.
LocalizedText batch_title_for_kind(std::string_view kind) {
  if (kind == kJobEmbed) return new_keyed_text("msg.batch.embed", "建立“按意思搜”索引");
  if (kind == kJobOcr) return new_keyed_text("msg.batch.ocr", "识别扫描件里的文字");
  return new_keyed_text("msg.batch.engineInstall", "安装 AI 引擎");
}

// Attempt 1 waits 5 seconds, attempt 2 waits 30, and attempt 3 or later 120. read_failed adds the
// result to the current time for next_at and shows it divided by 1000, so whole seconds keep that
// message exact.
int64_t retry_delay_ms(int64_t attempts) {
  static constexpr std::array<int64_t, 3> kDelays{5'000, 30'000, 120'000};
  // attempts - 1 taken unsigned: 0 or less wraps to a large index and takes the last delay.
  uint64_t i = static_cast<uint64_t>(attempts - 1);
  // Attempt 7 gives index 6, which is cut to 2, the last entry.
  return kDelays[std::min<uint64_t>(i, kDelays.size() - 1)];
}

}  // namespace qv
