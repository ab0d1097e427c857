// The steps beyond the parse: OCR and embeddings through the AI engine, the
// engine's installation, and the keyword-index rebuild from stored chunks.
#include <string>

#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/drive_wait.h"
#include "qv-core/jobs/failure_messages.h"
#include "qv-core/jobs/file_stamp.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/sources/walk.h"
#include "qv-search/indexing.h"

namespace qv {

namespace {

ApiError db_failure(DbError e) { return db_error_to_api_error(std::move(e)); }

// The parse step's reason for not reading a file that became a link out of its source.
constexpr std::string_view kLinkOutText = "文件变成了指向来源文件夹外面的快捷连接，为安全起见不读取";

}  // namespace

Answer<void> run_ocr_step(CoreState& core, const ClaimedJob& job) {
  const JobServices& js = job_services(core);
  const std::string file_id = job.file_id.value_or("");
  FileForOcr f;
  FileStamp stamp;
  std::optional<std::string> source_path;
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    auto row = read_file_for_ocr(lk.db(), file_id);
    if (!row) return std::unexpected(db_failure(row.error()));
    auto read = *row ? read_file_stamp(lk.db(), file_id) : DbResult<std::optional<FileStamp>>{};
    if (!read) return std::unexpected(db_failure(read.error()));
    if (!*row || !*read) {
      if (auto d = mark_job_done(lk.db(), job.id, js.now()); !d) return std::unexpected(db_failure(d.error()));
      return {};
    }
    f = std::move(**row);
    stamp = **read;
    auto sp = read_file_and_source_path(lk.db(), file_id);
    if (!sp) return std::unexpected(db_failure(sp.error()));
    if (*sp) source_path = (*sp)->source_path;
  }
  // Looked at in one bounded look at its drive, as the parse does: a drive
  // that does not answer leaves the file untouched and the job waits.
  const std::optional<JobFileLook> look = look_at_job_file(f.path, f.read_cloud_contents, source_path, &core.stop);
  if (!look && core.stop.load()) return std::unexpected(step_stopped());
  if (!look) return put_back_for_drive(core, job, f.path, source_path);
  if (look->online_only) return finish_without_text(core, job.id, file_id, f.name, "cloud", stamp);
  // The engine reads the file (or its copy) as the link leads, so a file that
  // became a link out of its source is refused here exactly as the parse refuses it.
  if (!look->inside_root)
    return std::unexpected(api_error_no_key("E_LINK", std::string(kLinkOutText)));
  auto pages = js.ocr_file(core, f.path, f.pages);
  // Its drive stopped answering while the file was read: the job waits for it
  // as above, not counted as a try.
  if (!pages && drive_not_answering(f.path)) return put_back_for_drive(core, job, f.path, source_path);
  if (!pages) return std::unexpected(pages.error());
  uint64_t chars = 0;
  search::DocumentInput doc{std::string(kWorkspaceId), file_id, f.name, {}};
  for (const auto& [page, text] : *pages) {
    chars += utf8_length(text);
    doc.pages.push_back({text, page});
  }
  auto live = write_keyword_document(core, job, doc, stamp);
  if (!live) return std::unexpected(live.error());
  if (!*live) return {};
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    const int64_t now = js.now();
    WriteTransaction tx(lk.db());
    if (auto b = tx.begin(); !b) return std::unexpected(db_failure(b.error()));
    // The file may have moved on while it was read: its newer state has its own parse queued.
    auto dropped = drop_stale_result(lk.db(), job.id, file_id, stamp, now);
    if (!dropped) return std::unexpected(db_failure(dropped.error()));
    if (*dropped) {
      if (auto c = tx.commit(); !c) return std::unexpected(db_failure(c.error()));
      return {};
    }
    auto u = db_execute(lk.db(),
                        "UPDATE file SET state='keyword', err_code=NULL, error=NULL, indexed_at=?2, updated_at=?2, "
                        "generation=generation+1 WHERE id=?1 AND deleted_at IS NULL",
                        {file_id, now});
    if (!u) return std::unexpected(db_failure(u.error()));
    js.delete_file_vectors(lk.db(), core, file_id);
    if (auto r = enqueue_follow_up_job(lk.db(), kJobEmbed, file_id, now, FollowUpCause::NewText); !r)
      return std::unexpected(db_failure(r.error()));
    if (auto d = mark_job_done(lk.db(), job.id, now); !d) return std::unexpected(db_failure(d.error()));
    if (auto c = tx.commit(); !c) return std::unexpected(db_failure(c.error()));
  }
  const std::string n = std::to_string(chars);
  log_activity(core, "info", "engine", std::nullopt,
               bilingual_text(fill_template("{}：识别出 {} 个字", {f.path, n}),
                              fill_template("{}: recognized {}", {f.path, count_phrase(chars, "character", "characters")})));
  return {};
}

Answer<void> run_embed_step(CoreState& core, const ClaimedJob& job) {
  const JobServices& js = job_services(core);
  const std::string file_id = job.file_id.value_or("");
  std::optional<int64_t> generation;  // of the text the vectors are made from
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    auto g = db_query_row(lk.db(),
                          "SELECT generation FROM file WHERE id=?1 AND deleted_at IS NULL AND state IN "
                          "('keyword','semantic')",
                          {file_id}, [](DbRow& r) { return r.i64(0); });
    if (!g) return std::unexpected(db_failure(g.error()));
    generation = *g;
  }
  if (generation) {
    // Vectors of a text the file no longer holds are dropped at the commit;
    // whatever replaced the text has queued its own embedding.
    auto still_current = [&](Db& db, uint64_t) -> DbResult<bool> {
      auto n = query_count_dynamic(db,
                                   "SELECT COUNT(*) FROM file WHERE id=?1 AND deleted_at IS NULL AND generation=?2 AND "
                                   "state IN ('keyword','semantic')",
                                   {file_id, *generation});
      if (!n) return std::unexpected(n.error());
      return *n > 0;
    };
    auto stored = js.embed_file(core, file_id, still_current);
    if (!stored) return std::unexpected(stored.error());
    if (*stored > 0) {
      LibraryLock lk(core, give_up_at_stop);
      if (!lk.owns()) return std::unexpected(step_stopped());
      auto u = db_execute(lk.db(),
                          "UPDATE file SET state='semantic', updated_at=?2 WHERE id=?1 AND state='keyword' AND "
                          "generation=?3",
                          {file_id, js.now(), *generation});
      if (!u) return std::unexpected(db_failure(u.error()));
    }
  }
  LibraryLock lk(core, give_up_at_stop);
  if (!lk.owns()) return std::unexpected(step_stopped());
  if (auto d = mark_job_done(lk.db(), job.id, js.now()); !d) return std::unexpected(db_failure(d.error()));
  return {};
}

Answer<void> run_engine_install_step(CoreState& core, const ClaimedJob& job) {
  const JobServices& js = job_services(core);
  auto installed = js.run_engine_install_job(core);
  if (installed) {
    {
      LibraryLock lk(core, give_up_at_stop);
      if (!lk.owns()) return std::unexpected(step_stopped());
      if (auto d = mark_job_done(lk.db(), job.id, js.now()); !d) return std::unexpected(db_failure(d.error()));
    }
    auto n = core_services(core).command.enqueue_ai_work(core);
    if (!n) return std::unexpected(n.error());
    const std::string count = std::to_string(*n);
    push_notice(core, "ok",
                new_keyed_text("msg.engine.installed",
                               fill_template("AI 引擎装好了：扫描件会自动识别文字，“按意思搜”可以用了（{} 个文件排队处理）",
                                             {count}),
                               Json::object({{"count", Json(count)}})));
    return {};
  }
  const ApiError& e = installed.error();
  if (e.code == "E_CANCELLED") {
    return put_back_uncounted(core, job, std::chrono::milliseconds(0));
  }
  const LocalizedText m = job_failure_message(e);
  LocalizedText notice = new_keyed_text("msg.engine.installFail", fill_template("AI 引擎没装好：{}", {m.text}),
                                        Json::object({{"why", Json(m.text)}}));
  push_notice(core, "warn", add_keyed_text_arg(std::move(notice), "why", m));
  return std::unexpected(e);
}

Answer<void> run_reindex_step(CoreState& core, const ClaimedJob& job) {
  const JobServices& js = job_services(core);
  // A connection of its own: the shared one keeps serving the other workers meanwhile.
  auto opened = search::search_index_open((core.data_dir / "library.db").string());
  if (!opened) return std::unexpected(search_error_to_api_error(opened.error()));
  // Ends at the stop with nothing written; the next start runs it again.
  auto stats = search::rebuild_keyword_index(*opened->index, [&core] { return core.stop.load(); });
  if (!stats) return std::unexpected(search_error_to_api_error(stats.error()));
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    if (auto d = mark_job_done(lk.db(), job.id, js.now()); !d) return std::unexpected(db_failure(d.error()));
  }
  const std::string chunks = std::to_string(stats->chunks);
  const std::string ms = std::to_string(stats->elapsed_ms);
  log_activity(core, "info", "core", std::nullopt,
               bilingual_text(fill_template("关键词索引重建完成：{}段，{}毫秒；未重读原文件、未改向量", {chunks, ms}),
                              fill_template("Keyword index rebuilt: {}, {} ms; originals and vectors unchanged",
                                            {count_phrase(static_cast<uint64_t>(stats->chunks), "chunk", "chunks"), ms})));
  push_notice(core, "ok", new_keyed_text("msg.reindex.done", "关键词索引已重建，原文件和按意思搜索引未改动。"));
  return {};
}

}  // namespace qv
