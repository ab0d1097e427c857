// The mail index store: page format, target synchronisation with the keyword
// index and the vectors, the lookups the import run and search use, the
// re-index from stored pages and the background vector pass.
#include "qv-core/mail/mail_b.h"

#include <algorithm>
#include <ctime>

#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/mail/mail_state.h"
#include "qv-base/clock.h"
#include "qv-search/indexing.h"

namespace qv {
namespace {

// Bound as ?1 in the SQL written out in this file and used as the workspace of the keyword
// documents, so both sides name a target alike.
constexpr std::string_view W = kWorkspaceId;

// The background pass handles this many sources at most, so a worker is held
// for at most two messages' worth of targets.
constexpr int64_t kEmbedPassSources = 2;
// Candidates looked at to find the least recently tried ones.
constexpr int64_t kEmbedPassCandidates = 64;
// A source whose vectors could not be built waits this long, doubling to the cap.
constexpr std::chrono::seconds kEmbedFirstWait{60};
constexpr std::chrono::seconds kEmbedMaxWait{3600};

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

// Any other state, such as "needs_ocr" or "failed", makes sync_mail_target take the target out of
// both indexes.
bool is_searchable_state(std::string_view s) { return s == "keyword" || s == "semantic"; }

// Vectors go whenever the caller cannot vouch for them; the outcome is ignored.
void drop_vectors(CoreState& core, const std::string& target_id) {
  // Takes the library lock itself, so it must not be called with that lock held.
  const JobServices& js = job_services(core);
  LibraryLock lk(core);
  js.delete_file_vectors(lk.db(), core, target_id);
}

}  // namespace

// Page order is kept. No pages give "[]", the text embed_pending_mail_targets compares against to
// pass over targets with nothing to embed.
std::string mail_pages_to_json(const std::vector<MailPage>& pages) {
  Json arr = Json::array();
  for (const MailPage& p : pages) arr.push(Json::object({{"no", Json(p.no)}, {"text", Json(p.text)}}));
  return json_write(arr);
}

// Text that does not parse gives no pages rather than an error, and sync_mail_target then treats
// the target as having nothing to search.
std::vector<MailPage> read_pages_json(std::string_view text) {
  std::vector<MailPage> out;
  auto v = json_value_from_str(text);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v->as_array()) {
    if (!e.is_object()) continue;
    const Json* no = e.find("no");
    const Json* t = e.find("text");
    if (!no || !t || !t->is_string()) continue;
    auto n = no->as_u64();
    // The page number must be an integer that reads as unsigned; an entry failing this is dropped
    // and the rest are kept.
    if (!no->is_int() || !n) continue;
    out.push_back({static_cast<uint32_t>(*n), *t->as_string()});
  }
  return out;
}

// "Report.final.PDF" gives "pdf"; "README" (no dot), "a." (nothing after it) and "x.tar~" (a sign
// that is no letter or digit) give an empty text.
std::string mail_attachment_ext(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > kMailExtMaxChars) return "";
  std::string out;
  for (char c : ext) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return "";
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

bool is_refused_attachment_type(std::string_view content_type) {
  static constexpr std::string_view kRefused[] = {
      "application/x-msdownload",     "application/x-msdos-program",
      "application/vnd.ms-htmlhelp",  "application/x-iso9660-image",
      "application/x-dosexec",        "application/x-executable",
      "application/xhtml+xml",        "application/x-ms-installer",
      "application/x-msi",            "application/x-chm",
      "application/x-cd-image",       "application/javascript",
      "application/x-javascript",     "text/html",
      "text/javascript",              "application/x-ms-shortcut",
      "image/svg+xml",                "application/vnd.microsoft.portable-executable",
  };
  // Parameters are cut off before comparing: "Text/HTML; charset=utf-8" is looked up as
  // "text/html". Without a ";" the find returns npos and the whole text is taken.
  std::string_view head = content_type.substr(0, content_type.find(';'));
  head = trim_white_space(head);
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  // Searched anywhere in the type, because office formats with macros carry this word inside
  // longer names. It works only on the lower-cased copy, as the usual spelling has a capital E.
  if (lower.find("macroenabled") != std::string::npos) return true;
  return std::ranges::find(kRefused, std::string_view(lower)) != std::end(kRefused);
}

std::string attachment_failure_text(std::string_view code) {
  if (code == "E_MODEL_MISSING") return "需要已安装的 AI 引擎才能识别";
  if (code == "E_RESOURCE_LIMIT" || code == "E_TOO_LARGE") return "附件解析超过资源限制";
  return "附件未能解析";
}

std::expected<bool, ApiError> find_indexed_mail(CoreState& core, const MailAccountView& account,
                                                std::string_view stored_key) {
  // Held across all the queries below, so the entry and its parts are judged from one state of the
  // library.
  LibraryLock lk(core);
  auto src = find_mail_source_by_key(lk.db(), account.id, stored_key);
  if (!src) return std::unexpected(db_fail(src.error()));
  if (!*src) return true;
  // A message removed from the index is not brought back by a later check.
  if ((*src)->deleted) return false;
  auto live = count_mail_source_targets(lk.db(), (*src)->id);
  if (!live) return std::unexpected(db_fail(live.error()));
  // An entry whose parts are all gone counts as not indexed, so the message is taken in again.
  if (*live == 0) return true;
  auto waiting = has_targets_needing_ocr(lk.db(), (*src)->id);
  if (!waiting) return std::unexpected(db_fail(waiting.error()));
  return *waiting;
}

DbResult<std::optional<MailTargetOpenInfo>> lookup_mail_hit_target(Db& db, std::string_view target_id) {
  return read_mail_target_open_info(db, target_id);
}

std::expected<MailSyncOutcome, ApiError> sync_mail_target(CoreState& core, const std::string& target_id,
                                                          const MailSyncTarget& target, std::string_view subject,
                                                          bool clear_stale) {
  const JobServices& js = job_services(core);
  MailSyncOutcome out;
  // Nothing to search: both the keyword document and the vectors are removed, whatever clear_stale
  // says. The keyword side goes first, and its failure returns before the vectors are touched.
  if (!is_searchable_state(target.state) || target.pages.empty()) {
    if (core.keyword_index) {
      if (auto r = search::remove_document(*core.keyword_index, W, target_id); !r)
        return std::unexpected(search_error_to_api_error(r.error()));
    }
    drop_vectors(core, target_id);
    return out;
  }

  // Written before any embedding, so the part can be found by its words even when the engine is
  // absent or fails. Without a keyword index this step is skipped and embedding still runs.
  if (core.keyword_index) {
    search::DocumentInput doc{std::string(W), target_id, format_mail_target_name(target.kind, target.label, subject),
                              {}};
    for (const MailPage& p : target.pages) doc.pages.push_back({p.text, p.no});
    if (auto r = search::index_document(*core.keyword_index, doc); !r)
      return std::unexpected(search_error_to_api_error(r.error()));
  }

  // No vectors can be built now. With clear_stale the old ones go, since they may belong to an
  // earlier text; otherwise they are left alone. Either way this is a success with zero vectors.
  if (!core.ai_on.load() || !js.engine_installed(core)) {
    if (clear_stale) drop_vectors(core, target_id);
    return out;
  }
  auto n = js.embed_file(core, target_id, {});
  if (!n) {
    // The keyword document stands; vectors of an older text must not.
    if (clear_stale) drop_vectors(core, target_id);
    out.vector_error = n.error();
    return out;
  }
  out.vectors = *n;
  // No vectors without an error is a valid result. The row stays "keyword", which keeps it among
  // the candidates of the background pass.
  if (*n == 0) {
    if (clear_stale) drop_vectors(core, target_id);
    return out;
  }
  LibraryLock lk(core);
  // The library lock was free during embedding, so the row may have changed meanwhile. The
  // conditions promote it only if it is still live and still "keyword"; a row already "semantic"
  // keeps its old updated_at.
  auto u = db_execute(lk.db(),
                      "UPDATE mail_b_target SET state='semantic',updated_at=?2 WHERE workspace_id=?1 AND id=?3 "
                      "AND deleted_at IS NULL AND state='keyword'",
                      {W, now_ms(), target_id});
  if (!u) return std::unexpected(db_fail(u.error()));
  return out;
}

std::expected<MailReindexOutcome, ApiError> reindex_mail_source_targets(CoreState& core,
                                                                        const std::string& source_id) {
  MailIndexState& ix = mail_state(core).index;
  // Taken before the library lock and held to the end, so no other index change can slip in
  // between reading the rows and synchronising them.
  std::lock_guard index_lock(ix.index_mu);
  // A copy of what each target needs, so the library lock can be let go before the embedding
  // starts.
  struct Row {
    std::string id;
    MailSyncTarget target;
    std::string subject;
  };
  std::vector<Row> rows;
  {
    LibraryLock lk(core);
    auto r = db_query_list(
        lk.db(),
        "SELECT t.id,t.kind,t.label,t.ext,t.pages,t.error,s.subject FROM mail_b_target t JOIN mail_b_source s "
        "ON s.id=t.source_id AND s.workspace_id=t.workspace_id WHERE t.workspace_id=?1 AND t.source_id=?2 "
        "AND t.deleted_at IS NULL AND s.deleted_at IS NULL AND t.state IN ('keyword','semantic')",
        {W, source_id}, [](DbRow& row) {
          Row x;
          x.id = row.text(0);
          x.target.kind = row.text(1) == "body" ? "body" : "attachment";
          x.target.label = row.text(2);
          x.target.pages = read_pages_json(row.text(4));
          // Set to "keyword" for rows stored as "semantic" too: both are searchable, and
          // sync_mail_target acts the same on either.
          x.target.state = "keyword";
          x.subject = row.text(6);
          return x;
        });
    if (!r) return std::unexpected(db_fail(r.error()));
    rows = std::move(*r);
  }
  MailReindexOutcome out;
  for (const Row& row : rows) {
    // The text comes from the stored pages and has not changed, so clear_stale is false and
    // earlier vectors survive when the engine cannot run.
    auto s = sync_mail_target(core, row.id, row.target, row.subject, false);
    if (!s) return std::unexpected(s.error());
    out.vectors += s->vectors;
    // A failed embedding does not end the loop; the first one is kept and the remaining targets
    // still get their turn. A keyword-index or database failure does end it.
    if (s->vector_error && !out.vector_error) out.vector_error = s->vector_error;
    ++out.targets;
  }
  return out;
}

std::expected<uint64_t, ApiError> embed_pending_mail_targets(CoreState& core) {
  const JobServices& js = job_services(core);
  // With the engine missing or the features off, a pass would only rewrite keyword documents and
  // push up every wait.
  if (core.paused.load() || !core.ai_on.load() || !js.engine_installed(core)) return 0;
  MailIndexState& ix = mail_state(core).index;
  const auto now = std::chrono::steady_clock::now();

  // Sources still waiting after a failed pass are left out in the query, so
  // they never crowd out the others however many there are.
  Json waiting = Json::array();
  // Holds each source with a wait entry, including those whose wait is over, because the sort
  // below needs the time of their last try.
  std::map<std::string, std::chrono::steady_clock::time_point> tried;
  {
    std::lock_guard g(ix.embed_mu);
    for (const auto& [id, w] : ix.embed_waits) {
      if (w.retry_at > now) waiting.push(Json(id));
      tried[id] = w.last_tried;
    }
  }
  std::vector<std::string> ids;
  {
    // A worker's pass: at the stop it ends rather than wait out a long write.
    LibraryLock lk(core, give_up_at_stop);
    // Giving up on the lock counts as a pass with nothing done, not as an error.
    if (!lk.owns()) return 0;
    auto r = db_query_list(
        lk.db(),
        "SELECT DISTINCT t.source_id FROM mail_b_target t JOIN mail_b_source s ON s.id=t.source_id "
        "AND s.workspace_id=t.workspace_id WHERE t.workspace_id=?1 AND t.state='keyword' AND t.pages<>'[]' "
        "AND t.deleted_at IS NULL AND s.deleted_at IS NULL "
        "AND t.source_id NOT IN (SELECT value FROM json_each(?2)) LIMIT ?3",
        {W, json_write(waiting), kEmbedPassCandidates}, [](DbRow& row) { return row.text(0); });
    if (!r) return std::unexpected(db_fail(r.error()));
    ids = std::move(*r);
  }
  // Least recently tried first; never tried counts as oldest.
  std::ranges::stable_sort(ids, [&](const std::string& a, const std::string& b) {
    auto ta = tried.find(a), tb = tried.find(b);
    auto va = ta == tried.end() ? std::chrono::steady_clock::time_point{} : ta->second;
    auto vb = tb == tried.end() ? std::chrono::steady_clock::time_point{} : tb->second;
    return va < vb;
  });
  if (ids.size() > static_cast<size_t>(kEmbedPassSources)) ids.resize(kEmbedPassSources);

  uint64_t total = 0;
  for (const std::string& id : ids) {
    // Looked at again before each source, since the previous one may have taken long; what was
    // finished so far is still counted.
    if (!core.ai_on.load() || core.paused.load() || core.stop.load()) break;
    auto r = reindex_mail_source_targets(core, id);
    if (!r) return std::unexpected(r.error());
    total += r->targets;
    // One failed target is enough to call the source not built: 40 vectors from two targets and an
    // error from a third still lead to a wait.
    const bool built = r->vectors > 0 && !r->vector_error;
    std::optional<std::chrono::seconds> logged_wait;
    {
      // Taken only after the re-index has returned, so the engine never runs under this lock.
      std::lock_guard g(ix.embed_mu);
      if (built) {
        ix.embed_waits.erase(id);
      } else {
        MailEmbedWait& w = ix.embed_waits[id];
        // A new entry starts with a zero wait. Repeated failures give 60, 120, 240, 480, 960 and
        // 1920 seconds, then 3600, as 3840 is over the cap. Success erases the entry, so the next
        // failure starts at 60 again.
        w.wait = w.wait.count() == 0 ? kEmbedFirstWait : std::min(w.wait * 2, kEmbedMaxWait);
        // Read afresh instead of using now from the start of the pass, so time spent embedding is
        // not taken off the wait.
        w.last_tried = std::chrono::steady_clock::now();
        w.retry_at = w.last_tried + w.wait;
        logged_wait = w.wait;
      }
    }
    if (logged_wait) {
      // Exact, as each possible wait is a whole number of minutes, from 1 to 60.
      const std::string minutes = std::to_string(logged_wait->count() / 60);
      const std::string why = r->vector_error ? r->vector_error->msg : "没有生成向量";
      const std::string why_en = r->vector_error ? api_error_text_en(*r->vector_error) : "no vector was produced";
      log_activity(core, "warn", "mail", r->vector_error ? std::optional<std::string_view>(r->vector_error->code)
                                                         : std::nullopt,
                   bilingual_text(fill_template("一封邮件的本地向量没有建成，{} 分钟后再试：{}", {minutes, why}),
                                  fill_template("Local vectors for an email were not built; retrying in {} min: {}",
                                                {minutes, why_en})));
    }
  }
  // Counts synchronised targets, so it can be above zero although no vector was produced.
  if (total > 0) mark_state_changed(core);
  return total;
}

LocalNow local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads do not share a result as they would with
  // localtime.
  if (!localtime_r(&t, &tm))
    return {std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())}, 0};
  // tm counts years from 1900 and months from 0, so a tm_mon of 0 becomes month 1; the day already
  // starts at 1. tm_gmtoff is in seconds, positive east of UTC.
  return {std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
              std::chrono::day{static_cast<unsigned>(tm.tm_mday)},
          static_cast<int32_t>(tm.tm_gmtoff)};
}

}  // namespace qv
