// The parse step: one file's text into the keyword index, its state on the
// file row, and the retries of files that are locked or unreadable for a moment.
#include <new>
#include <string>
#include <vector>

#include "qv-core/core/api_error.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/drive_wait.h"
#include "qv-core/jobs/failure_messages.h"
#include "qv-core/jobs/file_stamp.h"
#include "qv-core/sources/verified_copy.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/jobs_state.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/sources/walk.h"
#include "qv-parser/reader_process.h"
#include "qv-search/indexing.h"
#include "qv-search/search_error.h"

namespace qv {

namespace {

using parser::ParseError;
using parser::ParseErrorKind;

// The parser's text when the PDF library is missing beside the program: no
// retry can mend that, so the file fails at once with the reason in its own words.
constexpr std::string_view kPdfLibraryMissingPrefix = "找不到 PDF 组件";

bool pdf_library_missing(const ParseError& e) {
  return e.kind == ParseErrorKind::Io && e.text.starts_with(kPdfLibraryMissingPrefix);
}

ApiError db_failure(DbError e) { return db_error_to_api_error(std::move(e)); }

// What the English log line adds to the file's own message: without the reader
// program every file fails alike with words that fit a file in use, and the
// log is where the person (or whoever helps) finds what is really missing and
// where it was looked for. The Chinese line carries the parser's own text,
// which says it already.
std::string log_cause_en(const ParseError& e) {
  if (!parser::reader_program_missing(e)) return {};
  std::string places;
  for (const std::string& folder : parser::reader_program_folders()) {
    if (!places.empty()) places += "; ";
    places += folder;
  }
  return fill_template(" (the reader program {} is missing; looked for in: {})",
                       {parser::kReaderProgramName, places});
}

// The parser call inside its own guard: a fault in it is a damaged file, not a failed step.
parser::ParseResult<parser::ParsedDocument> parse_guarded(const JobServices& js, const std::string& path) {
  try {
    return js.parse_document(path);
  } catch (...) {
    return std::unexpected(ParseError::corrupt("解析时程序出错"));
  }
}

// The file's name-only keyword document, written only while the row carries
// the stamp; false when it was left out, or why the write failed.
Answer<bool> index_name_only(CoreState& core, std::string_view file_id, std::string_view name,
                             const std::optional<FileStamp>& stamp) {
  if (!core.keyword_index) return true;
  search::DocumentInput doc{std::string(kWorkspaceId), std::string(file_id), std::string(name), {}};
  auto r = core.jobs.get().keyword_writer.write(*core.keyword_index, search::prepare_document(doc), stamp);
  if (!r) return std::unexpected(search_error_to_api_error(r.error()));
  return *r;
}

// The end of a step whose file moved on while it ran: the job is done and the
// result dropped; the newer state has its own job queued.
Answer<void> drop_stale_result(CoreState& core, const ClaimedJob& job, std::string_view file_id) {
  (void)keep_document_if_live(core, file_id);
  LibraryLock lk(core, give_up_at_stop);
  if (!lk.owns()) return std::unexpected(step_stopped());
  if (auto d = mark_job_done(lk.db(), job.id, job_services(core).now()); !d)
    return std::unexpected(db_failure(d.error()));
  return {};
}

// The rows that record a read text, for the file and job of a step. Written
// with the document, on whichever connection holds its transaction.
struct TextFound {
  std::string job_id;
  std::string file_id;
  bool needs_ocr = false;
  int64_t pages = 0;
  std::optional<std::string> sha;
  bool follow_up = false;  // the engine is installed: queue the file's next step

  DbResult<void> record(CoreState& core, Db& db, bool written) const {
    const JobServices& js = job_services(core);
    const int64_t now = js.now();
    if (written) {
      // The new text raises the change counter, so an embedding of the text it replaces cannot commit.
      auto u = db_execute(db,
                          "UPDATE file SET state=?2, pages=?3, needs_ocr=?4, sha256=?5, err_code=NULL, error=NULL, "
                          "indexed_at=?6, updated_at=?6, generation=generation+1 WHERE id=?1 AND deleted_at IS NULL",
                          {file_id, needs_ocr ? "needs_ocr" : "keyword", pages, needs_ocr ? 1 : 0, sha, now});
      if (!u) return std::unexpected(u.error());
      js.delete_file_vectors(db, core, file_id);
      if (follow_up) {
        if (auto r = enqueue_follow_up_job(db, needs_ocr ? kJobOcr : kJobEmbed, file_id, now, FollowUpCause::NewText);
            !r)
          return r;
      }
    }
    return mark_job_done(db, job_id, now);
  }
};

// A Db over the keyword index's connection for the length of one callback.
// Never destroyed: a Db closes its connection when destroyed, and this one
// only borrows it; without a statement cache a Db owns nothing else.
class BorrowedDb {
 public:
  explicit BorrowedDb(sqlite3* handle) { new (&storage_) Db(handle); }
  Db& db() { return *std::launder(reinterpret_cast<Db*>(&storage_)); }

 private:
  alignas(Db) unsigned char storage_[sizeof(Db)];
};

Answer<void> text_found(CoreState& core, const ClaimedJob& job, const std::string& file_id, const FileForParse& f,
                        const FileStamp& stamp, const parser::ParsedDocument& doc) {
  const JobServices& js = job_services(core);
  search::DocumentInput input{std::string(kWorkspaceId), file_id, f.name, {}};
  input.pages.reserve(doc.pages.size());
  for (const auto& p : doc.pages) input.pages.push_back({p.text, p.page});
  std::optional<std::string> sha = file_sha256_within_looks(f.path, core.data_dir, &core.stop);
  // A text read as the program closes is not written on the way out: a large
  // one costs seconds the stop does not have. The job goes back to the queue
  // and the file is read at the next start.
  if (core.stop.load()) return std::unexpected(program_stopping_error());
  const TextFound found{job.id, file_id, doc.needs_ocr, static_cast<int64_t>(doc.page_count), std::move(sha),
                        js.engine_installed(core)};
  if (core.keyword_index) {
    // The document, the file's new state and the job's end commit in one
    // transaction of the keyword writer; this worker goes on to its next job.
    KeywordWork work;
    // Nor is a long text's preparing finished on the way out.
    auto prepared = search::prepare_document_unless(input, [&core] { return core.stop.load(); });
    if (!prepared) return std::unexpected(program_stopping_error());
    work.doc = std::move(*prepared);
    work.expect = stamp;
    work.in_transaction = [&core, found](sqlite3* handle, bool written) -> search::SearchResult<void> {
      BorrowedDb db(handle);
      auto r = found.record(core, db.db(), written);
      if (!r) return std::unexpected(search::SearchError{search::SearchError::Kind::Internal, r.error().msg});
      return {};
    };
    work.after = [&core, job, file_id](const search::SearchResult<bool>& r) {
      if (!r) {
        settle_step_failure(core, job, search_error_to_api_error(r.error()));
      } else if (!*r) {
        // Left out: a deleted file's document and vectors go too.
        (void)keep_document_if_live(core, file_id);
      }
      mark_state_changed(core);
    };
    work.after_batch = [&core](const std::vector<std::string>& file_ids) {
      job_services(core).match_files_to_smart_folders(core, file_ids);
    };
    core.jobs.get().keyword_writer.submit(*core.keyword_index, std::move(work));
    return {};
  }
  js.match_file_to_smart_folders(core, file_id);
  LibraryLock lk(core, give_up_at_stop);
  if (!lk.owns()) return std::unexpected(step_stopped());
  WriteTransaction tx(lk.db());
  if (auto b = tx.begin(); !b) return std::unexpected(db_failure(b.error()));
  auto holds = file_stamp_holds(lk.db(), file_id, stamp);
  if (!holds) return std::unexpected(db_failure(holds.error()));
  if (auto r = found.record(core, lk.db(), *holds); !r) return std::unexpected(db_failure(r.error()));
  if (auto c = tx.commit(); !c) return std::unexpected(db_failure(c.error()));
  return {};
}

Answer<void> read_failed(CoreState& core, const ClaimedJob& job, const std::string& file_id, const FileForParse& f,
                         const FileStamp& stamp, const ParseError& e) {
  const JobServices& js = job_services(core);
  const std::string code(parse_error_code(e.kind));
  // What failed to read may be a version the file has already left (a save
  // caught halfway): then the newer state's parse decides, not this failure.
  // A failed write keeps the old document and counts as written: the file's
  // own failure is recorded all the same, and its retry writes it again.
  if (!index_name_only(core, file_id, f.name, stamp).value_or(true)) return drop_stale_result(core, job, file_id);
  js.match_file_to_smart_folders(core, file_id);
  (void)keep_document_if_live(core, file_id);

  const StoredMessage jm = encode_localized(parse_error_message(e));
  const bool retry = job.attempts < kParseAttempts &&
                     (e.kind == ParseErrorKind::Locked || e.kind == ParseErrorKind::Io) && !pdf_library_missing(e);
  const std::string err_zh = parser::parse_error_text(e);
  if (retry) {
    const int64_t delay = retry_delay_ms(job.attempts);
    const std::string secs = std::to_string(delay / 1000);
    const LocalizedText why = parse_failure_message(e);
    LocalizedText file_msg = new_keyed_text("msg.fail.retrySoon", fill_template("{}，{} 秒后自动重试", {why.text, secs}),
                                            Json::object({{"secs", Json(secs)}, {"why", Json(why.text)}}));
    file_msg = add_keyed_text_arg(std::move(file_msg), "why", why);
    const StoredMessage fm = encode_localized(file_msg);
    {
      LibraryLock lk(core, give_up_at_stop);
      if (!lk.owns()) return std::unexpected(step_stopped());
      const int64_t now = js.now();
      auto dropped = drop_stale_result(lk.db(), job.id, file_id, stamp, now);
      if (!dropped) return std::unexpected(db_failure(dropped.error()));
      if (*dropped) return {};
      auto cancelled = is_job_batch_cancelled(lk.db(), job.id);
      if (!cancelled) return std::unexpected(db_failure(cancelled.error()));
      if (*cancelled) {
        auto j = db_execute(lk.db(),
                            "UPDATE job SET status='cancelled', error=?2, error_key=?4, error_args=?5, updated_at=?3 "
                            "WHERE id=?1",
                            {job.id, jm.text, now, jm.key, jm.args});
        if (!j) return std::unexpected(db_failure(j.error()));
        auto fu = db_execute(lk.db(),
                             "UPDATE file SET state='cancelled', err_code=NULL, error=NULL, updated_at=?2, "
                             "generation=generation+1 WHERE id=?1 AND deleted_at IS NULL",
                             {file_id, now});
        if (!fu) return std::unexpected(db_failure(fu.error()));
        return {};
      }
      auto j = db_execute(lk.db(),
                          "UPDATE job SET status='queued', next_at=?2, error=?3, error_key=?5, error_args=?6, "
                          "updated_at=?4 WHERE id=?1",
                          {job.id, now + delay, jm.text, now, jm.key, jm.args});
      if (!j) return std::unexpected(db_failure(j.error()));
      auto fu = db_execute(lk.db(),
                           "UPDATE file SET state='queued', err_code=?2, error=?3, retries=?4, error_key=?5, "
                           "error_args=?6, generation=generation+1 WHERE id=?1 AND deleted_at IS NULL",
                           {file_id, code, fm.text, job.attempts, fm.key, fm.args});
      if (!fu) return std::unexpected(db_failure(fu.error()));
    }
    const std::string attempts = std::to_string(job.attempts);
    log_activity(core, "warn", "core", code,
                 bilingual_text(fill_template("{}：{}（第 {} 次，稍后重试）", {f.path, err_zh, attempts}),
                                fill_template("{}: {}: {}{} (attempt {}, retrying later)",
                                              {f.path, code, localized_text_en(why), log_cause_en(e), attempts})));
    return {};
  }
  // A missing PDF library is told in its own words: "busy" would promise a retry that cannot help.
  const LocalizedText file_msg = pdf_library_missing(e) ? parse_error_message(e) : parse_failure_message(e);
  const StoredMessage fm = encode_localized(file_msg);
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    const int64_t now = js.now();
    auto dropped = drop_stale_result(lk.db(), job.id, file_id, stamp, now);
    if (!dropped) return std::unexpected(db_failure(dropped.error()));
    if (*dropped) return {};
    auto fu = db_execute(lk.db(),
                         "UPDATE file SET state='failed', err_code=?2, error=?3, retries=?4, updated_at=?5, "
                         "error_key=?6, error_args=?7, generation=generation+1 WHERE id=?1 AND deleted_at IS NULL",
                         {file_id, code, fm.text, job.attempts, now, fm.key, fm.args});
    if (!fu) return std::unexpected(db_failure(fu.error()));
    auto j = db_execute(lk.db(),
                        "UPDATE job SET status='failed', error=?2, error_key=?4, error_args=?5, updated_at=?3 "
                        "WHERE id=?1",
                        {job.id, jm.text, now, jm.key, jm.args});
    if (!j) return std::unexpected(db_failure(j.error()));
  }
  log_activity(core, "error", "core", code,
               bilingual_text(fill_template("{}：{}", {f.path, err_zh}),
                              fill_template("{}: {}: {}{}", {f.path, code, localized_text_en(file_msg), log_cause_en(e)})));
  return {};
}

}  // namespace

Answer<void> finish_without_text(CoreState& core, std::string_view job_id, std::string_view file_id,
                                 std::string_view name, std::string_view state, const std::optional<FileStamp>& stamp) {
  const JobServices& js = job_services(core);
  // A document that could not be written (the library held by another
  // program, a full disk) leaves the job to the step's failure handling: done,
  // it would leave a file shown as finished that no search finds by its name.
  const Answer<bool> written = index_name_only(core, file_id, name, stamp);
  if (!written) return std::unexpected(written.error());
  if (*written) js.match_file_to_smart_folders(core, std::string(file_id));
  const bool live = keep_document_if_live(core, file_id);
  {
    // Past the stop behind a long write, the job is left running for the next start.
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    const int64_t now = js.now();
    WriteTransaction tx(lk.db());
    if (auto b = tx.begin(); !b) return std::unexpected(db_failure(b.error()));
    if (live && *written) {
      auto holds = stamp ? file_stamp_holds(lk.db(), file_id, *stamp) : DbResult<bool>(true);
      if (!holds) return std::unexpected(db_failure(holds.error()));
      if (*holds) {
        auto u = db_execute(lk.db(),
                            "UPDATE file SET state=?3, needs_ocr=0, err_code=NULL, error=NULL, updated_at=?2, "
                            "generation=generation+1 WHERE id=?1 AND deleted_at IS NULL",
                            {file_id, now, state});
        if (!u) return std::unexpected(db_failure(u.error()));
      }
    }
    if (auto d = mark_job_done(lk.db(), job_id, now); !d) return std::unexpected(db_failure(d.error()));
    if (auto c = tx.commit(); !c) return std::unexpected(db_failure(c.error()));
  }
  mark_state_changed(core);
  return {};
}

namespace {

// The start of a parse handed over by the claim that took the job, on this
// thread: the next parse step of that job here takes it instead of reading
// and marking the file itself.
thread_local std::optional<std::pair<std::string, ParseStart>> t_handed_start;

}  // namespace

DbResult<ParseStart> begin_parse(Db& db, const ClaimedJob& job, int64_t now) {
  const std::string file_id = job.file_id.value_or("");
  ParseStart start;
  auto row = read_file_for_parse(db, file_id);
  if (!row) return std::unexpected(row.error());
  auto read = *row ? read_file_stamp(db, file_id) : DbResult<std::optional<FileStamp>>{};
  if (!read) return std::unexpected(read.error());
  if (!*row || !*read) {
    if (auto d = mark_job_done(db, job.id, now); !d) return std::unexpected(d.error());
    return start;
  }
  start.live = true;
  start.file = std::move(**row);
  start.stamp = **read;
  auto u = db_execute(db, "UPDATE file SET state='parsing' WHERE id=?1 AND deleted_at IS NULL", {file_id});
  if (!u) return std::unexpected(u.error());
  return start;
}

void hand_over_parse_start(const std::string& job_id, ParseStart start) {
  t_handed_start.emplace(job_id, std::move(start));
}

Answer<void> run_parse_step(CoreState& core, const ClaimedJob& job) {
  const JobServices& js = job_services(core);
  const std::string file_id = job.file_id.value_or("");
  std::optional<ParseStart> start;
  if (t_handed_start && t_handed_start->first == job.id) start = std::move(t_handed_start->second);
  t_handed_start.reset();
  if (!start) {
    QueueWriteLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    auto begun = begin_parse(lk.db(), job, js.now());
    if (!begun) return std::unexpected(db_failure(begun.error()));
    start = std::move(*begun);
  }
  if (!start->live) return {};
  const FileForParse& f = start->file;
  const FileStamp& stamp = start->stamp;
  const std::string ext = lower_extension(f.path);
  if (is_legacy_office_ext(ext)) return finish_without_text(core, job.id, file_id, f.name, "legacy", stamp);
  // The file's looks before it is read, in one bounded look at its drive: a
  // drive that does not answer leaves the file untouched and the job waits.
  const std::optional<JobFileLook> look = look_at_job_file(f.path, f.read_cloud_contents, f.source_path, &core.stop);
  if (!look && core.stop.load()) return std::unexpected(step_stopped());
  if (!look) return put_back_for_drive(core, job, f.path, f.source_path);
  if (look->online_only) return finish_without_text(core, job.id, file_id, f.name, "cloud", stamp);
  mark_state_changed(core);
  parser::ParseResult<parser::ParsedDocument> doc = [&]() -> parser::ParseResult<parser::ParsedDocument> {
    if (!look->inside_root)
      return std::unexpected(ParseError::corrupt("文件变成了指向来源文件夹外面的快捷连接，为安全起见不读取"));
    const parser::ReadsGiveUpWhen give_up([hangs = give_up_when_drive_hangs(true), path = f.path]() mutable { return hangs(path); });
    return parse_guarded(js, f.path);
  }();
  if (doc) return text_found(core, job, file_id, f, stamp, *doc);
  // A reading ended because the program is closing says nothing about the
  // file: the job goes back to the queue and the file is read at the next start.
  if (core.stop.load()) return std::unexpected(program_stopping_error());
  // Nor does one cut short by a drive that stopped answering: the job waits for it.
  const bool given_up = doc.error().kind == ParseErrorKind::Io && doc.error().text == parser::kReaderGaveUpText;
  if (given_up || drive_not_answering(f.path)) return put_back_for_drive(core, job, f.path, f.source_path);
  return read_failed(core, job, file_id, f, stamp, doc.error());
}

}  // namespace qv
