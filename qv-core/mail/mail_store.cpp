/*
 * Turns a checked mail into its database rows. store_checked_message first settles the key and the
 * texts, masked for security mails, then writes the message, its locator, the run item and the run
 * counters in one transaction, so a failure at any step leaves none of them changed. The key
 * decides whether a mail is new: a repeat only refreshes where the message lies and is not counted
 * again. The run item is closed in both cases.
 */
#include "qv-core/mail/mail_store.h"

#include <openssl/sha.h>

#include "qv-base/json.h"
#include "qv-core/db/transaction.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-mail/text.h"

namespace qv {

namespace {

// RFC 5322 caps a header line at 998 characters; a longer "id" is no Message-ID.
constexpr size_t kMaxMessageIdBytes = 998;

std::string hex_sha256(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof d);
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// '@' passes here because the whole inner text is tested, and its number and place are checked
// beforehand. Spaces, quotes and angle brackets fail; beyond ASCII, whatever is_alnum accepts
// passes.
bool message_id_char(char32_t c) {
  if (c < 0x80) {
    if (mail::is_ascii_letter(c) || mail::is_ascii_digit(c)) return true;
    return std::u32string_view(U"!$%&'*+-.=?@^_~").find(c) != std::u32string_view::npos;
  }
  return mail::is_alnum(c);
}

std::string compact_json_strings(const std::vector<std::string>& list) {
  JsonArray a;
  for (const auto& s : list) a.emplace_back(s);
  return json_write(Json(std::move(a)));
}

}  // namespace

std::string stored_message_key(std::string_view key, bool security) {
  if (!security) return std::string(key);
  return std::string(kSensitiveKeyPrefix) + hex_sha256(key);
}

std::optional<std::string> normalize_message_id(std::string_view text) {
  const std::string trimmed = mail::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view inner = trimmed;
  if (trimmed.size() > 1 && trimmed.front() == '<' && trimmed.back() == '>') {
    inner = std::string_view(trimmed).substr(1, trimmed.size() - 2);
  }
  // The length limit counts the angle brackets too; "<>" leaves an empty inner text.
  if (trimmed.size() > kMaxMessageIdBytes || inner.empty()) return std::nullopt;
  // Exactly one '@' with text on both sides: "a@b" passes, while "ab", "@b", "a@" and "a@b@c"
  // yield none.
  const size_t at = inner.find('@');
  if (at == std::string_view::npos || inner.find('@', at + 1) != std::string_view::npos || at == 0 ||
      at + 1 == inner.size()) {
    return std::nullopt;
  }
  for (char32_t c : mail::to_chars(inner))
    if (!message_id_char(c)) return std::nullopt;
  return "<" + std::string(inner) + ">";
}

// Dividing first avoids the overflow that adding 1023 could cause near the top of the range: 1024
// gives 1, 1025 gives 2, 0 stays 0.
uint64_t attachment_kb(uint64_t bytes) { return bytes / 1024 + (bytes % 1024 ? 1 : 0); }

DbResult<bool> store_checked_message(Db& db, const StoreTarget& t, const mail::ParsedMail& parsed,
                                     const mail::MailScore& score, const std::string& summary,
                                     const std::optional<std::string>& saved_path, int64_t now) {
  const bool security = score.security;
  const std::string key = stored_message_key(parsed.key, security);
  std::string subject, summary_text, reasons, attachments;
  if (security) {
    subject = kMaskedSubject;
    summary_text = kMaskedSummary;
    reasons = kMaskedReasonsJson;
    attachments = "[]";
  } else {
    subject = parsed.subject.empty() ? std::string("（无主题）") : parsed.subject;
    summary_text = summary;
    reasons = compact_json_strings(score.reasons);
    std::vector<MailAtt> atts;
    for (const auto& a : parsed.attachments) atts.push_back(MailAtt{a.name, attachment_kb(a.data.size())});
    attachments = mail_attachments_to_json(atts);
  }
  std::optional<std::string> locator;
  // Left empty for security mails, other account kinds and unusable IDs; the message is then
  // stored without writing a locator.
  if (!security && t.account_kind == "gmail") locator = normalize_message_id(parsed.message_id);

  auto body = [&]() -> DbResult<bool> {
    auto ins = db_execute(
        db,
        "INSERT OR IGNORE INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,from_addr,"
        "from_name,to_addr,subject,level,score,reasons,summary,forwarded,via,attachments,saved_path,sensitive,"
        "first_seen_at,check_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)",
        {kMailWorkspace, t.account_id, key, kMailFolder, static_cast<int64_t>(t.uid_validity),
         static_cast<int64_t>(t.uid), parsed.at_ms, parsed.from_addr, parsed.from_name, parsed.to, subject,
         std::string(mail::mail_level_name(score.level)), static_cast<int64_t>(score.score), reasons, summary_text,
         parsed.forwarded ? 1 : 0, parsed.via, attachments, saved_path, security ? 1 : 0, now, t.run_id});
    if (!ins) return std::unexpected(ins.error());
    const bool inserted = *ins > 0;
    if (!inserted) {
      // The row exists, so only its place is updated; its texts, score, first_seen_at and check_id
      // stay as first stored. For a security mail the second key is the unhashed one, so a row
      // kept under it is moved too.
      auto up = db_execute(db,
                           "UPDATE mail_message SET folder=?1,uid_validity=?2,uid=?3 WHERE workspace_id=?4 AND "
                           "account_id=?5 AND (msg_key=?6 OR msg_key=?7)",
                           {kMailFolder, static_cast<int64_t>(t.uid_validity), static_cast<int64_t>(t.uid),
                            kMailWorkspace, t.account_id, key, parsed.key});
      if (!up) return std::unexpected(up.error());
    }
    if (locator) {
      // Also reached for a repeat, where the conflict clause replaces the ID of an existing
      // locator instead of failing.
      auto loc = db_execute(db,
                            "INSERT INTO mail_gmail_locator(workspace_id,account_id,msg_key,message_id) "
                            "VALUES(?1,?2,?3,?4) ON CONFLICT(workspace_id,account_id,msg_key) "
                            "DO UPDATE SET message_id=excluded.message_id",
                            {kMailWorkspace, t.account_id, key, *locator});
      if (!loc) return std::unexpected(loc.error());
    }
    // COALESCE keeps a path recorded earlier when this call brings none.
    auto item = db_execute(db,
                           "UPDATE mail_run_item SET state='done',saved_path=COALESCE(?1,saved_path),updated_at=?2 "
                           "WHERE run_id=?3 AND uid=?4",
                           {saved_path, now, t.run_id, static_cast<int64_t>(t.uid)});
    if (!item) return std::unexpected(item.error());
    // Counting only new rows keeps a message handled twice from raising the totals twice.
    if (inserted) {
      auto run = db_execute(db, "UPDATE mail_run SET fresh=fresh+1,saved=saved+?1,updated_at=?2 WHERE id=?3",
                            {saved_path ? 1 : 0, now, t.run_id});
      if (!run) return std::unexpected(run.error());
    }
    return inserted;
  };

  return db_in_transaction(db, body);
}

}  // namespace qv
