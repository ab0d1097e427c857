/*
 * Builds the mail screen's payload from the database and hands it to the sink. build_mail_state
 * holds the library lock from the first repair to the last query, so the stored parts come from
 * one state of the library. Repair must come before the clean-up of locators: it can rename or
 * delete messages, which leaves their locators without a match. read_item and read_check then turn
 * rows into views, with security mails masked once more.
 */
#include "qv-core/mail/mail_view.h"

#include "qv-core/core/texts.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_settings.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/mail/mail_store.h"

namespace qv {

namespace {

// A masked key is 74 characters: the 10 of "sensitive:" and 64 hex digits. Upper-case digits pass
// as well, as they do in the repair query's GLOB test.
bool is_masked_key(std::string_view key) {
  if (key.size() != kSensitiveKeyPrefix.size() + 64 || !key.starts_with(kSensitiveKeyPrefix)) return false;
  for (char c : key.substr(kSensitiveKeyPrefix.size()))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Rewrites security-mail rows that break the masking rule. A row whose masked
// key is already taken by another row of its account is the same message
// stored twice: it is deleted rather than renamed onto the other.
DbResult<void> repair_security_rows(Db& db) {
  // Selects only rows that differ from the masked form in at least one column, so when the
  // security rows are already masked nothing is written.
  auto rows = db_query_list(
      db,
      "SELECT account_id,msg_key FROM mail_message WHERE workspace_id=?1 AND sensitive<>0 "
      "AND (subject<>?2 OR summary<>?3 OR reasons<>?4 OR attachments<>'[]' OR saved_path IS NOT NULL "
      "OR msg_key NOT LIKE 'sensitive:%' OR length(msg_key)<>length('sensitive:')+64 "
      "OR substr(msg_key,length('sensitive:')+1) GLOB '*[^0-9a-fA-F]*')",
      {kMailWorkspace, kMaskedSubject, kMaskedSummary, kMaskedReasonsJson},
      [](DbRow& r) { return std::pair<std::string, std::string>(r.text(0), r.text(1)); });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [account, key] : *rows) {
    // A key already in masked form is kept: hashing it again would give the same message a second
    // key.
    const std::string new_key = is_masked_key(key) ? key : stored_message_key(key, true);
    if (new_key != key) {
      auto taken = db_query_row(db,
                                "SELECT COUNT(*) FROM mail_message WHERE workspace_id=?1 AND account_id=?2 AND msg_key=?3",
                                {kMailWorkspace, account, new_key}, [](DbRow& r) { return r.i64(0); });
      if (!taken) return std::unexpected(taken.error());
      if (*taken && **taken > 0) {
        auto del = db_execute(db,
                              "DELETE FROM mail_message WHERE workspace_id=?1 AND account_id=?2 AND msg_key=?3 AND "
                              "sensitive<>0",
                              {kMailWorkspace, account, key});
        if (!del) return std::unexpected(del.error());
        continue;
      }
    }
    auto up = db_execute(db,
                         "UPDATE mail_message SET subject=?1, summary=?2, reasons=?3, attachments='[]', "
                         "saved_path=NULL,msg_key=?4 WHERE workspace_id=?5 AND account_id=?6 AND msg_key=?7 AND "
                         "sensitive<>0",
                         {kMaskedSubject, kMaskedSummary, kMaskedReasonsJson, new_key, kMailWorkspace, account, key});
    if (!up) return std::unexpected(up.error());
  }
  return {};
}

DbResult<void> drop_orphan_locators(Db& db) {
  // Asked first so that a build with no orphans issues no DELETE.
  auto any = has_orphan_gmail_locators(db);
  if (!any) return std::unexpected(any.error());
  if (!*any) return {};
  auto del = db_execute(db,
                        "DELETE FROM mail_gmail_locator WHERE workspace_id=?1 AND NOT EXISTS("
                        "SELECT 1 FROM mail_message m WHERE m.workspace_id=mail_gmail_locator.workspace_id "
                        "AND m.account_id=mail_gmail_locator.account_id AND m.msg_key=mail_gmail_locator.msg_key "
                        "AND m.sensitive=0)",
                        {kMailWorkspace});
  if (!del) return std::unexpected(del.error());
  return {};
}

// All or nothing: ["a",1] gives an empty list, not "a" alone, as does text that is not a JSON
// array.
std::vector<std::string> json_texts(const std::string& text) {
  std::vector<std::string> out;
  auto v = json_value_from_str(text);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v->as_array()) {
    if (!e.is_string()) return {};
    out.push_back(*e.as_string());
  }
  return out;
}

// Columns are read by position, so their order must match the SELECT in build_mail_state.
MailItemView read_item(DbRow& r) {
  MailItemView m;
  m.id = r.text(0);
  m.account_id = r.text(1);
  m.at = r.i64(2);
  m.from = r.text(3);
  m.from_name = r.text(4);
  m.to = r.text(5);
  const std::string subject = r.text(6);
  m.level = r.text(7);
  const std::string reasons = r.text(8);
  const std::string summary = r.text(9);
  m.forwarded = r.flag(10);
  m.via = r.opt_text(11);
  const std::string attachments = r.text(12);
  const std::optional<std::string> saved = r.opt_text(13);
  const bool sensitive = r.flag(14);
  // The comparison is NULL when the account has no check record or the message no check_id; that
  // counts as not new.
  m.is_new = !r.is_null(15) && r.flag(15);
  m.original_available = !r.is_null(16) && r.flag(16);
  // Masks by the flag, whatever the text columns hold, and leaves attachments and saved_path at
  // their defaults.
  if (sensitive) {
    m.subject = kMaskedSubject;
    m.summary = kMaskedSummary;
    m.reasons = {std::string(kMaskedReason)};
    m.original_available = false;
  } else {
    m.subject = subject;
    m.summary = summary;
    m.reasons = json_texts(reasons);
    if (auto atts = mail_attachments_from_json(attachments)) m.attachments = std::move(*atts);
    m.saved_path = saved;
  }
  return m;
}

MailCheckView read_check(DbRow& r) {
  MailCheckView c;
  c.id = r.text(0);
  c.at = r.i64(1);
  c.account_id = r.text(2);
  c.address = r.text(3);
  c.manual = r.flag(4);
  c.days = r.u32_low(5);
  c.found = r.u32_low(6);
  c.fresh = r.u32_low(7);
  c.saved = r.u32_low(8);
  // The query packs text, key and arguments into one JSON array, which is decoded here as one
  // value.
  c.err = decode_localized_json(r.opt_text(9));
  c.fix = decode_localized_json(r.opt_text(10));
  return c;
}

}  // namespace

Answer<MailStatePayload> build_mail_state(CoreState& core) {
  LibraryLock lk(core);
  Db& db = lk.db();
  auto fail = [](DbError e) { return std::unexpected(db_error_to_api_error(std::move(e))); };
  if (auto r = repair_security_rows(db); !r) return fail(r.error());
  if (auto r = drop_orphan_locators(db); !r) return fail(r.error());
  MailStatePayload p;
  auto accounts = list_mail_accounts(db);
  if (!accounts) return fail(accounts.error());
  p.accounts = std::move(*accounts);
  p.settings = load_mail_settings(db);
  // A message is new when its check_id names its account's latest check, with rowid settling equal
  // times. The join drops messages of deleted accounts before the limit applies, and the last two
  // sort keys give messages of the same time a fixed order.
  auto items = db_query_list(
      db,
      "SELECT m.msg_key,m.account_id,m.at,m.from_addr,m.from_name,m.to_addr,m.subject,m.level,m.reasons,m.summary,"
      "m.forwarded,m.via,m.attachments,m.saved_path,m.sensitive,"
      "m.check_id = (SELECT k.id FROM mail_check k WHERE k.workspace_id=m.workspace_id AND k.account_id=m.account_id "
      "ORDER BY k.at DESC, k.rowid DESC LIMIT 1),"
      "EXISTS(SELECT 1 FROM mail_gmail_locator l WHERE l.workspace_id=m.workspace_id "
      "AND l.account_id=m.account_id AND l.msg_key=m.msg_key) AND m.sensitive=0 AND a.kind='gmail' "
      "FROM mail_message m JOIN mail_account a ON a.id=m.account_id AND a.deleted_at IS NULL "
      "WHERE m.workspace_id=?1 ORDER BY m.at DESC, m.account_id, m.msg_key LIMIT ?2",
      {kMailWorkspace, kMailStateItems}, read_item);
  if (!items) return fail(items.error());
  p.items = std::move(*items);
  auto checks = db_query_list(db,
                              "SELECT id,at,account_id,address,manual,days,found,fresh,saved,"
                              "json_array(err,err_key,err_args),json_array(fix,fix_key,fix_args) FROM mail_check "
                              "WHERE workspace_id=?1 ORDER BY at DESC, rowid DESC LIMIT ?2",
                              {kMailWorkspace, kMailStateChecks}, read_check);
  if (!checks) return fail(checks.error());
  p.checks = std::move(*checks);
  p.checking = mail_state(core).checking.load();
  return p;
}

void push_mail_state(CoreState& core) {
  {
    // The sink lock is let go before building, so the library lock is not taken under it, and
    // nothing is built when no sink is set.
    std::lock_guard g(core.mail_sink_mu);
    if (!core.mail_sink) return;
  }
  auto p = build_mail_state(core);
  if (!p) return;
  // Tested again because the sink may have been removed meanwhile. It is called under its lock, so
  // two pushes cannot run it at once.
  std::lock_guard g(core.mail_sink_mu);
  if (core.mail_sink) core.mail_sink(*p);
}

}  // namespace qv
