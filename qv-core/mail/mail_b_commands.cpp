// The mail index commands and views, and the restore of one message from its
// original over a read-only session.
#include "qv-core/mail/mail_b_commands.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "qv-base/clock.h"
#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_b.h"
#include "qv-core/mail/mail_state.h"
#include "qv-mail/score.h"
#include "qv-mail/summary.h"
#include "qv-search/indexing.h"

namespace qv {
namespace {

// Turns a command name and a JSON argument object into a JSON answer or an ApiError, entering at
// dispatch_mail_index_command. The two read commands share build_mail_index_view, which picks
// source ids, loads their rows and adds the counts. Reindexing walks the picked sources one by
// one, and only a single named source with parts waiting for OCR is downloaded again from its
// mailbox. Deleting marks the rows first and then clears vectors and keyword documents. The
// library lock is taken in short blocks, so that network and keyword index work runs without it.
constexpr std::string_view W = kWorkspaceId;
// Longest source id accepted, in bytes.
constexpr size_t kMaxSourceIdBytes = 128;
constexpr int64_t kDefaultPageLimit = 100;
// A larger limit is refused, not clamped. The view binds one SQL parameter for each id of a page,
// so this also bounds its placeholder lists. The error text in read_page_args spells the range out
// and has to change along with it.
constexpr int64_t kMaxPageLimit = 100;
// The largest original a restore reads.
constexpr uint64_t kMaxOriginalBytes = 31'457'280;
// Characters of a part's first page shown in the detail view.
constexpr int64_t kPreviewChars = 500;

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

ApiError source_not_found() {
  return api_error("E_NOT_FOUND", "err.mailb.emailSourceNotFound", "找不到邮件来源。请刷新页面后再试。");
}

// `sourceId` as a string with a non-blank character, used as given.
std::optional<std::string> given_source_id(const Json& args) {
  const Json* v = args.find("sourceId");
  if (!v || !v->is_string()) return std::nullopt;
  // A blank id counts as no id, so the caller goes on to page mode instead of failing. The blanks
  // are only trimmed for this test: the returned text keeps them.
  if (trim_white_space(*v->as_string()).empty()) return std::nullopt;
  return *v->as_string();
}

// The strict counterpart of given_source_id: a missing, blank or overlong id is an error here, and
// the accepted id is returned trimmed.
Answer<std::string> require_source_id(const Json& args) {
  const Json* v = args.find("sourceId");
  if (v && v->is_string()) {
    std::string_view t = trim_white_space(*v->as_string());
    // The size is taken after trimming and in bytes, so 128 ASCII letters pass and 129 fail, while
    // an id in Chinese characters reaches the limit much sooner.
    if (!t.empty() && t.size() <= kMaxSourceIdBytes) return std::string(t);
  }
  return std::unexpected(api_error("E_BAD_ARGS", "err.mail.validNameRequired", "缺少有效的 sourceId",
                                   Json::object({{"name", Json("sourceId")}})));
}

// A member that is an integer fitting 64 signed bits; anything else is the default.
int64_t page_number(const Json& args, std::string_view key, int64_t fallback) {
  const Json* v = args.find(key);
  // A wrong type is treated like a missing member and not as an error: a limit given as the string
  // "5" yields the fallback.
  if (!v || !v->is_int()) return fallback;
  auto i = v->as_i64();
  return i ? *i : fallback;
}

// ---- the view ----

Json target_object(DbRow& r) {
  // Columns are read by position, so this order must match the SELECT over mail_b_target in
  // build_mail_index_view. Column 8 is the computed page count and column 9 the preview, which is
  // NULL in the list view.
  auto error = r.opt_text(7);
  auto preview = r.opt_text(9);
  return Json::object({{"id", Json(r.text(0))},
                       {"sourceId", Json(r.text(1))},
                       {"kind", Json(r.text(2))},
                       {"partId", Json(r.text(3))},
                       {"label", Json(r.text(4))},
                       {"ext", Json(r.text(5))},
                       {"state", Json(r.text(6))},
                       {"error", error ? Json(*error) : Json(nullptr)},
                       {"pages", Json(r.i64(8))},
                       {"preview", preview ? Json(*preview) : Json(nullptr)}});
}

// Gives an empty array when the manifest is unreadable, is not an object or lacks the key, so both
// part lists are present in each copy's answer.
Json manifest_member(const std::optional<Json>& manifest, std::string_view key) {
  if (manifest && manifest->is_object())
    if (const Json* m = manifest->find(key)) return *m;
  return Json::array();
}

Json copy_object(DbRow& r) {
  std::string manifest_text = r.text(5);
  std::optional<Json> manifest;
  // A manifest that does not parse leaves the optional empty; the row is still shown, with empty
  // part lists, rather than failing the whole view. The column positions follow the SELECT over
  // mail_b_copy.
  if (auto m = json_value_from_str(manifest_text)) manifest = std::move(*m);
  auto dest = r.opt_text(6);
  auto error = r.opt_text(7);
  return Json::object({{"id", Json(r.text(0))},
                       {"sourceId", Json(r.text(1))},
                       {"locationId", Json(r.text(2))},
                       {"status", Json(r.text(3))},
                       {"progress", Json(r.i64(4))},
                       {"completedParts", manifest_member(manifest, "completedParts")},
                       {"pendingParts", manifest_member(manifest, "pendingParts")},
                       {"destPath", dest ? Json(*dest) : Json(nullptr)},
                       {"error", error ? Json(*error) : Json(nullptr)}});
}

// Counts for the whole library: none of the calls gets the page or the task filter, so these
// figures can be larger than the lists beside them. The caller holds the library lock, and the
// first count that fails ends the summary.
Answer<Json> view_summary(Db& db) {
  auto sources = count_mail_sources(db, false);
  if (!sources) return std::unexpected(db_fail(sources.error()));
  auto targets = count_mail_targets(db);
  if (!targets) return std::unexpected(db_fail(targets.error()));
  auto searchable = count_indexed_mail_targets(db);
  if (!searchable) return std::unexpected(db_fail(searchable.error()));
  auto ocr = count_mail_targets_needing_ocr(db);
  if (!ocr) return std::unexpected(db_fail(ocr.error()));
  auto copies = count_completed_mail_copies(db);
  if (!copies) return std::unexpected(db_fail(copies.error()));
  auto all_copies = count_mail_copies(db);
  if (!all_copies) return std::unexpected(db_fail(all_copies.error()));
  return Json::object({{"sources", Json(*sources)},
                       {"targets", Json(*targets)},
                       {"searchable", Json(*searchable)},
                       {"needsOcr", Json(*ocr)},
                       {"copies", Json(*copies)},
                       {"totalCopies", Json(*all_copies)}});
}

// ---- restore from the original ----

ApiError restore_error_from_imap(const mail::ImapError& e) {
  switch (e.kind) {
    case mail::ImapErrorKind::Auth:
      return api_error("E_MAIL_CRED", "err.mailb.mailboxAppPasswordUnavailable", "邮箱授权码不可用，未恢复邮件索引。");
    case mail::ImapErrorKind::Connect:
    case mail::ImapErrorKind::Tls:
    case mail::ImapErrorKind::Timeout:
      return api_error("E_MAIL_OFFLINE", "err.mailb.mailboxUnreachable", "邮箱当前不可连接，未恢复邮件索引。");
    case mail::ImapErrorKind::NotReadOnly:
      return api_error("E_MAIL_READONLY", "err.mailb.mailboxNotConfirmedReadOnly",
                       "邮箱没有确认只读打开，未恢复邮件索引。");
    default:
      // Every kind without a case of its own is reported as the original being gone or changed, so
      // a newly added kind lands here unless it is given a case.
      return api_error("E_NO_ORIGINAL", "err.mailb.originalEmailChanged", "原邮件已不存在或已变更，未恢复邮件索引。");
  }
}

// Fetches, checks and parses the original (steps that never touch the index).
Answer<mail::ParsedMail> fetch_original(CoreState& core, const MailSourceWithAccount& src, uint64_t& budget) {
  // The checks on the stored row come first, so that a source that cannot be restored costs
  // neither a password read nor a connection.
  if (!src.account)
    return std::unexpected(api_error("E_MAIL_OFFLINE", "err.mailb.disconnectedAccountIndexNotRestored",
                                     "邮箱账户已断开，未恢复邮件索引。"));
  // IMAP UIDs start at 1, so 0 means that no usable position was stored.
  if (src.folder != "INBOX" || src.uid == 0)
    return std::unexpected(api_error("E_SOURCE_CHANGED", "err.mailb.emailLocationInvalid",
                                     "邮件不在 INBOX 或定位信息无效，未恢复邮件索引。"));
  if (src.account->status != "ok")
    return std::unexpected(api_error("E_MAIL_OFFLINE", "err.mailb.emailAccountDisconnected",
                                     "邮箱账户当前未连接，未恢复邮件索引。"));
  const MailAccountView account = account_view(*src.account);
  std::unique_ptr<mail::ImapSession> session;
  {
    auto password = get_mail_app_password(core, account.id);
    if (!password)
      return std::unexpected(api_error("E_MAIL_CRED", "err.mailb.mailboxAppPasswordUnavailable",
                                       "邮箱授权码不可用，未恢复邮件索引。"));
    session = make_account_session(core, account, *password);
  }  // the password copy is wiped here
  // The lambda gathers every outcome of the session in one value, so logout and the release of the
  // session below run on failures as well as on success. A return placed directly in the function
  // would skip them.
  Answer<std::string> raw = [&]() -> Answer<std::string> {
    auto info = session->open();
    if (!info) return std::unexpected(restore_error_from_imap(info.error()));
    // The open must report read-only before anything is fetched; a session that does not say so
    // ends here.
    if (!info->read_only)
      return std::unexpected(api_error("E_MAIL_READONLY", "err.mailb.mailboxNotConfirmedReadOnly",
                                       "邮箱没有确认只读打开，未恢复邮件索引。"));
    // A UID names a message only together with the mailbox's UIDVALIDITY. Once that value differs,
    // the stored UID may belong to a different message, so it must not be fetched.
    if (info->mailbox != "INBOX" || info->uid_validity != src.uid_validity)
      return std::unexpected(api_error("E_SOURCE_CHANGED", "err.mailb.emailUidValidityChanged",
                                       "邮件 UID 有效性已改变，未恢复邮件索引。"));
    auto bytes = session->fetch_full(src.uid);
    if (!bytes) return std::unexpected(restore_error_from_imap(bytes.error()));
    return std::move(*bytes);
  }();
  session->logout();
  session.reset();
  if (!raw) return std::unexpected(raw.error());
  const uint64_t size = raw->size();
  // Both limits are inclusive: an original of exactly 31457280 bytes (30 MiB) passes the first
  // test and one byte more fails. The budget is charged only after both tests pass, so a refused
  // original uses none of it.
  if (size > kMaxOriginalBytes || budget + size > kMailCallReadBudget)
    return std::unexpected(api_error("E_RESOURCE_LIMIT", "err.mailb.originalEmailReadLimitExceeded",
                                     "原邮件超过单封或本次读取预算，未恢复邮件索引。"));
  budget += size;
  auto parsed = mail::parse_mail(*raw, account.address, 0);
  if (!parsed)
    return std::unexpected(
        api_error("E_NO_ORIGINAL", "err.mailb.originalEmailParseFailed", "原邮件无法解析，未恢复邮件索引。"));
  // A second identity check, now on the parsed message itself: even with matching UID data, a key
  // that differs from the indexed one stops the restore.
  if (parsed->key != src.msg_key)
    return std::unexpected(api_error("E_SOURCE_CHANGED", "err.mailb.originalEmailSourceMismatch",
                                     "当前原邮件与索引来源不一致，未恢复邮件索引。"));
  // The message is scored afresh from what was just fetched, and a security verdict ends the
  // restore before index_mail_message receives any of its text.
  const mail::Date today = local_now().today;
  const mail::MailSummary summary = mail::summarize_mail(*parsed, today);
  if (mail::score_mail(*parsed, summary, {}, today, false).security)
    return std::unexpected(api_error("E_SENSITIVE", "err.mailb.sensitiveEmailRestoreBlocked",
                                     "安全类邮件不能恢复正文、附件或向量索引。"));
  return std::move(*parsed);
}

// Writes a failed restore's message into the source's waiting parts.
Answer<void> record_restore_error(CoreState& core, const std::string& source_id, const ApiError& e) {
  LibraryLock lk(core);
  // Only parts that are still waiting for OCR and not deleted take the message; parts already
  // indexed keep their state. Matching no row counts as success.
  auto u = db_execute(lk.db(),
                      "UPDATE mail_b_target SET error=?3,updated_at=?4 WHERE workspace_id=?1 AND source_id=?2 "
                      "AND deleted_at IS NULL AND state='needs_ocr'",
                      {W, source_id, e.msg, now_ms()});
  if (!u) return std::unexpected(db_fail(u.error()));
  return {};
}

// Returns how many parts of the source are indexed afterwards. The budget is the caller's and is
// passed on to both the fetch and the indexing.
Answer<uint64_t> restore_from_original(CoreState& core, const MailSourceWithAccount& src, uint64_t& budget) {
  auto parsed = fetch_original(core, src, budget);
  if (!parsed) {
    // If the failure cannot be recorded, the database error is returned in place of the restore
    // error.
    if (auto w = record_restore_error(core, src.id, parsed.error()); !w) return std::unexpected(w.error());
    return std::unexpected(parsed.error());
  }
  // Reading src.account is valid here because fetch_original has already failed for a source
  // without an account.
  if (auto ix = index_mail_message(core, account_view(*src.account), src.msg_key, src.uid_validity, src.uid, *parsed,
                                   false, budget);
      !ix)
    return std::unexpected(ix.error());
  LibraryLock lk(core);
  // Counted from the library after indexing, so the figure covers all indexed parts of this source
  // and not just the ones this call added.
  auto n = count_mail_source_indexed_targets(lk.db(), src.id);
  if (!n) return std::unexpected(db_fail(n.error()));
  return static_cast<uint64_t>(*n);
}

// ---- the commands ----

Answer<Json> reindex(CoreState& core, const Json& args) {
  const std::optional<std::string> single = given_source_id(args);
  // For a named source, offset and limit in the arguments are not read. These values with a total
  // of 1 make hasMore false below, since 0 + 1 < 1 does not hold.
  int64_t offset = 0, limit = 1;
  if (!single) {
    auto page = read_page_args(args);
    if (!page) return std::unexpected(page.error());
    std::tie(offset, limit) = *page;
  }
  MailSourceSelection sel;
  {
    // Only the ids are taken under this lock. It is let go before the loop, because restoring goes
    // over the network and takes the lock again itself.
    LibraryLock lk(core);
    auto s = select_mail_sources(lk.db(), single, offset, limit, false);
    if (!s) return std::unexpected(s.error());
    sel = std::move(*s);
  }
  const JobServices& js = job_services(core);
  uint64_t reindexed = 0, held = 0, skipped_deleted = 0, budget = 0;
  bool downloaded = false;
  for (const std::string& id : sel.ids) {
    std::optional<MailSourceWithAccount> src;
    bool waiting = false;
    {
      LibraryLock lk(core);
      // The row is read again for each id, as it may have changed since the selection. A source
      // whose row has vanished ends the whole command, while one marked deleted is only counted
      // and passed over.
      auto row = read_mail_source_with_account(lk.db(), id);
      if (!row) return std::unexpected(db_fail(row.error()));
      if (!*row) return std::unexpected(source_not_found());
      src = std::move(**row);
      if (src->deleted) {
        ++skipped_deleted;
        continue;
      }
      auto w = has_targets_needing_ocr(lk.db(), id);
      if (!w) return std::unexpected(db_fail(w.error()));
      waiting = *w;
    }
    // Only a source named in the arguments can cause a download. In page mode a waiting source
    // goes to reindex_mail_source_targets like the others.
    if (single && waiting) {
      if (core.ai_on.load() && js.engine_installed(core)) {
        auto n = restore_from_original(core, *src, budget);
        if (!n) return std::unexpected(n.error());
        reindexed += *n;
        downloaded = true;
      } else {
        // With AI switched off or the engine not installed, nothing is fetched; the source is
        // reported as held and its parts stay as they are.
        ++held;
      }
      continue;
    }
    auto r = reindex_mail_source_targets(core, id);
    if (!r) return std::unexpected(r.error());
    reindexed += r->targets;
  }
  mark_state_changed(core);
  // Counts deleted and held sources too, since it tells the client how far the page moved. With
  // offset 100, 100 ids and a total of 250, 200 < 250 gives hasMore; the next page at 200 has 50
  // ids, and 250 < 250 ends it.
  const int64_t processed = static_cast<int64_t>(sel.ids.size());
  return Json::object({{"reindexed", Json(reindexed)},
                       {"downloaded", Json(downloaded)},
                       {"processed", Json(processed)},
                       {"total", Json(sel.total)},
                       {"hasMore", Json(offset + processed < sel.total)},
                       {"held", Json(held)},
                       {"skippedDeleted", Json(skipped_deleted)}});
}

Answer<Json> delete_index(CoreState& core, const Json& args) {
  auto id = require_source_id(args);
  if (!id) return std::unexpected(id.error());
  const JobServices& js = job_services(core);
  MailIndexState& ix = mail_state(core).index;
  // Held from reading the part ids until the last keyword document is gone, so other work under
  // this mutex cannot come in between. It is taken before the library lock, an order to keep.
  std::lock_guard index_lock(ix.index_mu);
  std::vector<std::string> target_ids;
  {
    LibraryLock lk(core);
    auto exists = mail_source_exists(lk.db(), *id);
    if (!exists) return std::unexpected(db_fail(exists.error()));
    if (!*exists) return std::unexpected(source_not_found());
    // Parts already deleted are listed as well, so repeating the command after a failed keyword
    // removal tries all of them again.
    auto ids = db_query_list(lk.db(), "SELECT id FROM mail_b_target WHERE workspace_id=?1 AND source_id=?2",
                             {W, *id}, [](DbRow& r) { return r.text(0); });
    if (!ids) return std::unexpected(db_fail(ids.error()));
    target_ids = std::move(*ids);
  }
  const int64_t t = now_ms();
  {
    LibraryLock lk(core);
    // COALESCE keeps the first deletion time: a source deleted at 1000 and again at 2000 keeps
    // deleted_at 1000 and gets updated_at 2000.
    auto s = db_execute(lk.db(),
                        "UPDATE mail_b_source SET deleted_at=COALESCE(deleted_at,?3),updated_at=?3 WHERE "
                        "workspace_id=?1 AND id=?2",
                        {W, *id, t});
    if (!s) return std::unexpected(db_fail(s.error()));
    // The part rows stay as deleted markers, but emptying pages drops their stored text.
    auto u = db_execute(lk.db(),
                        "UPDATE mail_b_target SET state='deleted',pages='[]',error=NULL,"
                        "deleted_at=COALESCE(deleted_at,?3),updated_at=?3 WHERE workspace_id=?1 AND source_id=?2",
                        {W, *id, t});
    if (!u) return std::unexpected(db_fail(u.error()));
    for (const std::string& tid : target_ids) js.delete_file_vectors(lk.db(), core, tid);
  }
  // Runs after the library lock is let go. The rows are already marked by now, so an error here
  // reports leftover keyword documents and not an undone deletion.
  if (core.keyword_index) {
    for (const std::string& tid : target_ids) {
      if (auto r = search::remove_document(*core.keyword_index, W, tid); !r)
        return std::unexpected(search_error_to_api_error(r.error()));
    }
  }
  mark_state_changed(core);
  return Json(nullptr);
}

}  // namespace

Answer<std::pair<int64_t, int64_t>> read_page_args(const Json& args) {
  const int64_t offset = page_number(args, "offset", 0);
  const int64_t limit = page_number(args, "limit", kDefaultPageLimit);
  // Defaults are filled in before this test, so only real integers out of range fail, such as
  // offset -1, limit 0 or limit 101.
  if (offset < 0 || limit < 1 || limit > kMaxPageLimit)
    return std::unexpected(api_error("E_BAD_ARGS", "err.mailb.invalidOffsetOrLimit",
                                     "offset 必须不小于 0，limit 必须在 1 到 100"));
  return std::pair{offset, limit};
}

Answer<MailSourceSelection> select_mail_sources(Db& db, const std::optional<std::string>& source_id, int64_t offset,
                                                int64_t limit, bool task_view) {
  MailSourceSelection out;
  // A named source bypasses paging and the task filter alike, and its total is 1.
  if (source_id) {
    auto exists = mail_source_exists(db, *source_id);
    if (!exists) return std::unexpected(db_fail(exists.error()));
    if (!*exists) return std::unexpected(source_not_found());
    out.ids.push_back(*source_id);
    out.total = 1;
    return out;
  }
  // The total uses the same task_view flag as the list query, which hasMore and the client's
  // paging rely on.
  auto total = count_mail_sources(db, task_view);
  if (!total) return std::unexpected(db_fail(total.error()));
  out.total = *total;
  // The id breaks ties between messages with the same time; without it, rows could repeat or go
  // missing from one page to the next. Removed sources are included, as there is no filter on
  // deleted_at.
  static constexpr std::string_view kAll =
      "SELECT id FROM mail_b_source WHERE workspace_id=?1 ORDER BY at DESC,id DESC LIMIT ?2 OFFSET ?3";
  // EXISTS instead of a join keeps a source with several unfinished copies to a single row, so
  // LIMIT counts sources.
  static constexpr std::string_view kUnfinished =
      "SELECT id FROM mail_b_source WHERE workspace_id=?1 AND EXISTS(SELECT 1 FROM mail_b_copy cp WHERE "
      "cp.workspace_id=mail_b_source.workspace_id AND cp.source_id=mail_b_source.id AND cp.status IN "
      "('queued','running','partial_failed','failed','cancelled')) ORDER BY at DESC,id DESC LIMIT ?2 OFFSET ?3";
  auto ids = db_query_list(db, task_view ? kUnfinished : kAll, {W, limit, offset}, [](DbRow& r) { return r.text(0); });
  if (!ids) return std::unexpected(db_fail(ids.error()));
  out.ids = std::move(*ids);
  return out;
}

Answer<Json> build_mail_index_view(CoreState& core, const Json& args, bool detail) {
  const std::optional<std::string> one = given_source_id(args);
  // Only a JSON true turns the filter on; the number 1 or the string "true" does not. The detail
  // view ignores it.
  const bool task_view = !detail && [&] {
    const Json* v = args.find("taskView");
    return v && v->as_bool().value_or(false) && v->is_bool();
  }();
  int64_t offset = 0, limit = kDefaultPageLimit;
  if (!one) {
    auto page = read_page_args(args);
    if (!page) return std::unexpected(page.error());
    std::tie(offset, limit) = *page;
  }
  LibraryLock lk(core);
  Db& db = lk.db();
  auto sel = select_mail_sources(db, one, offset, limit, task_view);
  if (!sel) return std::unexpected(sel.error());

  Json sources = Json::array();
  for (const std::string& id : sel->ids) {
    auto s = read_mail_source_detail(db, id);
    if (!s) return std::unexpected(db_fail(s.error()));
    // A source without a detail row is left out silently, so the list can be shorter than the
    // selected ids.
    if (*s) sources.push(std::move(**s));
  }
  Json targets = Json::array();
  Json copies = Json::array();
  // An empty page skips both queries and answers with empty arrays.
  if (!sel->ids.empty()) {
    std::string marks;
    // Three ids give "?,?,?".
    for (size_t i = 0; i < sel->ids.size(); ++i) marks += i == 0 ? "?" : ",?";
    // The plain placeholders bind in order of appearance: the mode word for the preview CASE, then
    // the workspace, then the ids.
    std::vector<DbValue> params{DbValue(detail ? "detail" : "list"), DbValue(W)};
    for (const std::string& id : sel->ids) params.emplace_back(id);
    // The placeholder list is made of "?" alone; every value is bound.
    const std::string parts_sql =
        "SELECT id,source_id,kind,part_id,label,ext,state,error, CASE WHEN json_valid(pages) THEN "
        "json_array_length(pages) ELSE 0 END, CASE WHEN ?='detail' AND json_valid(pages) THEN "
        "substr(json_extract(pages,'$[0].text'),1," +
        std::to_string(kPreviewChars) + ") ELSE NULL END FROM mail_b_target WHERE workspace_id=? AND source_id IN (" +
        marks + ") ORDER BY created_at,id";
    // The json_valid guards in the query give a row with damaged pages a count of 0 and no
    // preview. Without them SQLite's JSON functions would raise an error and fail the whole list.
    auto t = db_query_list(db, parts_sql, DbParams(params), target_object);
    if (!t) return std::unexpected(db_fail(t.error()));
    for (Json& j : *t) targets.push(std::move(j));
    // Drops the mode word, which leaves the workspace and the ids, exactly what the copies query
    // binds.
    params.erase(params.begin());
    const std::string copies_sql =
        "SELECT id,source_id,location_id,status,progress,manifest,dest_path,error FROM mail_b_copy WHERE "
        "workspace_id=? AND source_id IN (" +
        marks + ") ORDER BY created_at,id";
    auto c = db_query_list(db, copies_sql, DbParams(params), copy_object);
    if (!c) return std::unexpected(db_fail(c.error()));
    for (Json& j : *c) copies.push(std::move(j));
  }
  auto summary = view_summary(db);
  if (!summary) return std::unexpected(summary.error());
  Json selected(nullptr);
  if (detail) {
    // Points into the sources array, so the selected object must be built from copies before the
    // arrays are moved into the answer below.
    const Json* first = sources.size() > 0 ? &(*sources.as_array())[0] : nullptr;
    selected = Json::object({{"source", first ? *first : Json(nullptr)}, {"targets", targets}});
  }
  return Json::object({{"sources", std::move(sources)},
                       {"targets", std::move(targets)},
                       {"copies", std::move(copies)},
                       {"total", Json(sel->total)},
                       {"summary", std::move(*summary)},
                       {"mode", Json("index_only")},
                       {"selected", std::move(selected)}});
}

Answer<Json> dispatch_mail_index_command(CoreState& core, const std::string& name, const Json& args) {
  if (name == "mail.b_state") return build_mail_index_view(core, args, false);
  if (name == "mail.b_detail") {
    auto id = require_source_id(args);
    if (!id) return std::unexpected(id.error());
    // The arguments are built anew with the trimmed id alone, so no paging or filter member of the
    // request reaches the view.
    return build_mail_index_view(core, Json::object({{"sourceId", Json(*id)}}), true);
  }
  if (name == "mail.b_reindex") return reindex(core, args);
  if (name == "mail.b_delete_index") return delete_index(core, args);
  return std::unexpected(api_error("E_BAD_CMD", "err.mailb.unknownEmailCommand", "未知邮件索引命令：" + name,
                                   Json::object({{"cmd", Json(name)}})));
}

}  // namespace qv
