/*
 * Turns a stored message, a library file or a mail source into a Gmail search link, and marks the
 * library files that lie in a saved mail folder. A file is matched to its message in two steps:
 * `read_saved_mail_rows` picks candidates from the database by path text, then
 * `saved_mail_messages_on_disk` checks them against the drive. The first step needs the library
 * lock; the second can wait on a slow drive, so `locate_original_link` releases the lock in
 * between. A link is given for a file only when exactly one message holds it.
 */
#include "qv-core/mail/mail_originals.h"

#include <filesystem>

#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_store.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-mail/text.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGmailWebBase = "https://mail.google.com";
// These limits count bytes, not characters, and for arguments they apply after trimming.
constexpr size_t kMaxIdBytes = 128;
// A stored key is a Message-ID (at most 998 bytes) behind a short prefix.
constexpr size_t kMaxMessageKeyBytes = 1200;
constexpr size_t kMaxAddressBytes = 320;
// Checked on the finished link, where an encoded byte takes up three.
constexpr size_t kMaxLinkBytes = 4096;
constexpr size_t kMaxSavedPathBytes = 32768;

// `read_saved_mail_marks` tests for the code E_NO_ORIGINAL to tell a message without a locator
// from a database failure; with another code, one such message would fail the whole list.
ApiError no_original() {
  return api_error("E_NO_ORIGINAL", "err.mail.gmailOriginalUnavailable",
                   "没有可靠的 Gmail 原邮件定位信息。原邮件可能来自旧记录、已被移动，或没有可用的 Message-ID。");
}

// A missing, non-string, blank or overlong value gives the same error, which names the argument.
// With a limit of 128, a trimmed value of 128 bytes passes and one of 129 does not.
Answer<std::string> read_mail_id_arg(const Json& args, std::string_view name, size_t max) {
  const Json* v = args.find(name);
  if (v && v->is_string()) {
    std::string t = mail::trim(*v->as_string());
    if (!t.empty() && t.size() <= max) return t;
  }
  return std::unexpected(api_error("E_BAD_ARGS", "err.mail.validNameRequired", "缺少有效的 " + std::string(name),
                                   Json::object({{"name", std::string(name)}})));
}

bool address_char_ok(char32_t c) {
  // Refuses the control ranges 0 to 31 and 127 to 159 as well as the plain space, 32; wider
  // Unicode spaces are left to the next test.
  if (c < 33 || (c >= 127 && c <= 159)) return false;
  return !mail::is_space(c);
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. "@" is 0x40,
// with halves 4 and 0, and gives "%40"; "é" gives "%C3%A9".
std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // `isalnum` follows the C locale and may accept high bytes, so the second test keeps those
    // encoded. The loop variable is unsigned because a negative value would be undefined for
    // `isalnum`.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> gmail_web_link(std::string_view address, std::string_view message_id) {
  const std::string a = mail::trim(address);
  auto id = normalize_message_id(message_id);
  if (!id) return std::nullopt;
  // Asks for exactly one "@" with something on both sides: "a@b" passes, while "@b", "a@" and
  // "a@b@c" do not.
  const size_t at = a.find('@');
  if (a.empty() || a.size() > kMaxAddressBytes || at == std::string::npos || a.find('@', at + 1) != std::string::npos ||
      at == 0 || at + 1 == a.size()) {
    return std::nullopt;
  }
  // Looks at decoded characters, since a Unicode space cannot be recognized from single bytes.
  for (char32_t c : mail::to_chars(a))
    if (!address_char_ok(c)) return std::nullopt;
  std::string link = std::string(kGmailWebBase) + "/mail/u/" + percent_encode_component(a) + "/#search/" +
                     percent_encode_component("rfc822msgid:" + *id + " in:anywhere");
  if (link.size() > kMaxLinkBytes) return std::nullopt;
  // Every byte outside the unreserved set is encoded, so the link's scheme and
  // host are exactly the base's.
  return link;
}

// Works on the text alone and never asks the drive. "/a\b/" becomes "/a/b", and "/" stays as it
// is. Letter case, "." parts and doubled slashes are left alone, so two spellings of one place can
// still differ.
std::optional<std::string> normalize_saved_path(std::string_view path) {
  std::string p = mail::trim(path);
  if (p.empty()) return std::nullopt;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= kMaxSavedPathBytes || p.find('\0') != std::string::npos) return std::nullopt;
  // Drive letters are a Windows form: on this system a saved path is absolute from "/".
  if (p.front() != '/') return std::nullopt;
  size_t start = 0;
  // Walks the parts between slashes and refuses only a part that is exactly "..": "/a/../b" fails,
  // "/a..b" passes. After the last part `end` is the size, so `start` goes past it and the loop
  // ends.
  while (start <= p.size()) {
    const size_t end = std::min(p.find('/', start), p.size());
    if (std::string_view(p).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool path_inside_folder(std::string_view path, std::string_view folder) {
  auto p = normalize_saved_path(path);
  auto f = normalize_saved_path(folder);
  if (!p || !f) return false;
  // The closing slash keeps "/mail/ab/x" from counting as inside "/mail/a". The root already ends
  // in one and must not get a second.
  const std::string prefix = *f == "/" ? *f : *f + "/";
  // The folder itself is not inside itself; for the root it is the size test that says so.
  return p->size() > prefix.size() && p->starts_with(prefix);
}

Answer<GmailOriginal> lookup_gmail_locator(Db& db, std::string_view account_id, std::string_view msg_key) {
  auto row = read_gmail_locator(db, account_id, msg_key);
  if (!row) return std::unexpected(db_error_to_api_error(row.error()));
  if (!*row) return std::unexpected(no_original());
  return GmailOriginal{std::move((*row)->address), std::move((*row)->message_id)};
}

Answer<SavedMailRows> read_saved_mail_rows(Db& db, std::string_view path) {
  SavedMailRows out;
  out.path = std::string(path);
  // Only a check: a path that cannot be normalized has no rows, which is no error. The query and
  // `out.path` use the path as given, and `apply_saved_mail_marks` later compares that same
  // spelling.
  if (!normalize_saved_path(path)) return out;
  const fs::path p{std::string(path)};
  // The query has two halves: files registered for a message, and the two fixed file names lying
  // directly in a message's saved folder. For "/m/1/原邮件.eml" the second half looks for a message
  // saved at "/m/1". Both leave out sensitive messages, and UNION removes equal rows.
  const std::string name = p.filename().string();
  const std::string parent = p.parent_path().string();
  // Keys are compared exactly on this system, as file names are.
  auto rows = db_query_list(db,
                            "SELECT m.account_id,m.msg_key,m.saved_path FROM mail_saved_file f "
                            "JOIN mail_message m ON m.workspace_id=f.workspace_id AND m.account_id=f.account_id AND "
                            "m.msg_key=f.msg_key WHERE f.workspace_id=?1 AND f.path=?2 AND m.sensitive=0 "
                            "UNION SELECT account_id,msg_key,saved_path FROM mail_message "
                            "WHERE workspace_id=?1 AND sensitive=0 AND ?3 IN ('原邮件.eml','摘要与正文.md') "
                            "AND saved_path=?4",
                            {kMailWorkspace, path, name, parent},
                            [](DbRow& r) { return SavedMailRow{r.text(0), r.text(1), r.opt_text(2)}; });
  if (!rows) return std::unexpected(db_error_to_api_error(rows.error()));
  for (SavedMailRow& r : *rows) {
    // A saved-file row of a message without a saved folder cannot place the file: skipped.
    if (!r.saved || !path_inside_folder(path, *r.saved)) continue;
    out.rows.push_back(std::move(r));
  }
  return out;
}

// Returns none, one or two messages. Callers need to know only whether the file has no holder,
// one, or several.
std::vector<std::pair<std::string, std::string>> saved_mail_messages_on_disk(const SavedMailRows& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  if (rows.rows.empty()) return out;
  const fs::path p{rows.path};
  // The saved folder may lie on another drive: each look is bounded, and a
  // drive that does not answer (or is known not to, at once) has no file.
  if (!look_at_drive<bool>(p, [p] {
         // With an error code, a failed check gives false instead of throwing.
         std::error_code e;
         return fs::is_regular_file(p, e);
       }).value_or(false))
    return out;
  std::error_code ec;
  // Cleans the path as text, without resolving symbolic links.
  const fs::path abs_p = fs::absolute(p, ec).lexically_normal();
  if (ec) return out;
  for (const SavedMailRow& r : rows.rows) {
    // `saved` is read without a test because `read_saved_mail_rows` keeps only rows that have it;
    // rows from elsewhere must keep to that too.
    const fs::path abs_f = fs::absolute(fs::path(*r.saved), ec).lexically_normal();
    if (ec || abs_p == abs_f || !look_at_drive<bool>(abs_f, [abs_f] {
                                   std::error_code e;
                                   return fs::is_directory(abs_f, e);
                                 }).value_or(false))
      continue;
    // Compares whole path parts, so the folder "/m/a" does not hold "/m/ab/x".
    auto fi = abs_f.begin();
    auto pi = abs_p.begin();
    bool inside = true;
    for (; fi != abs_f.end(); ++fi, ++pi) {
      if (fi->empty()) continue;  // a trailing separator
      if (pi == abs_p.end() || *pi != *fi) {
        inside = false;
        break;
      }
    }
    if (!inside) continue;
    std::pair<std::string, std::string> key{r.account, r.key};
    // The same message found again must not count twice, or the file would seem to have two
    // holders and lose its original.
    if (std::find(out.begin(), out.end(), key) != out.end()) continue;
    out.push_back(std::move(key));
    // Two holders already make the file ambiguous, so further looks at drives would change
    // nothing.
    if (out.size() == 2) break;
  }
  return out;
}

Answer<SavedMailMarks> read_saved_mail_marks(Db& db, const std::vector<FileItem>& items) {
  SavedMailMarks marks;
  for (const FileItem& item : items) {
    auto rows = read_saved_mail_rows(db, item.path);
    if (!rows) return std::unexpected(rows.error());
    SavedMailMarks::OfFile of{std::move(*rows), {}};
    // Whether each candidate message has a usable original, read now: the
    // looks that decide which of them holds the file come after the lock.
    for (const SavedMailRow& r : of.rows.rows) {
      auto orig = lookup_gmail_locator(db, r.account, r.key);
      // Having no original is an ordinary result here; any other error ends the whole read.
      if (!orig && orig.error().code != "E_NO_ORIGINAL") return std::unexpected(orig.error());
      if (orig) of.with_original.emplace_back(r.account, r.key);
    }
    // Added for every item, even one without candidates, because `apply_saved_mail_marks` pairs
    // marks and items by position.
    marks.files.push_back(std::move(of));
  }
  return marks;
}

void apply_saved_mail_marks(const SavedMailMarks& marks, std::vector<FileItem>& items) {
  for (size_t i = 0; i < items.size() && i < marks.files.size(); ++i) {
    const SavedMailMarks::OfFile& of = marks.files[i];
    FileItem& item = items[i];
    // The marks were read for this file: an item list changed since holds none.
    if (of.rows.path != item.path) continue;
    const auto found = saved_mail_messages_on_disk(of.rows);
    item.mail_copy = !found.empty();
    // A file held by two messages is still marked as a mail copy, but offers no original, since it
    // is unclear which one to open.
    item.mail_original_available =
        found.size() == 1 &&
        std::find(of.with_original.begin(), of.with_original.end(), found.front()) != of.with_original.end();
  }
}

Answer<void> mark_saved_mail_files(Db& db, std::vector<FileItem>& items) {
  auto marks = read_saved_mail_marks(db, items);
  if (!marks) return std::unexpected(marks.error());
  apply_saved_mail_marks(*marks, items);
  return {};
}

Answer<std::string> locate_original_link(CoreState& core, const Json& args) {
  if (!args.is_object()) {
    return std::unexpected(api_error("E_BAD_ARGS", "err.mail.invalidOriginalEmailParameter", "原邮件参数必须是编号对象"));
  }
  for (const auto& [k, v] : *args.as_object()) {
    if (k != "fileId" && k != "accountId" && k != "messageKey" && k != "sourceId") {
      return std::unexpected(api_error("E_BAD_ARGS", "err.mail.invalidOriginalEmailLink",
                                       "原邮件入口只接收已登记编号，不接收网页地址"));
    }
  }
  const bool by_file = args.find("fileId") != nullptr;
  // Either half of the pair selects this route; a missing other half is then reported by name when
  // it is read.
  const bool by_message = args.find("accountId") != nullptr || args.find("messageKey") != nullptr;
  const bool by_source = args.find("sourceId") != nullptr;
  // The account and message key count as one way of naming: both together give 1, a file id with a
  // source id gives 2, and an empty object gives 0.
  if (int{by_file} + int{by_message} + int{by_source} != 1) {
    return std::unexpected(api_error("E_BAD_ARGS", "err.mail.invalidMailIdentifiers",
                                     "请只提供文件编号、账户编号和邮件键，或邮件来源编号"));
  }
  Answer<GmailOriginal> found = std::unexpected(no_original());
  // Filled on the file route alone, and so tells the code after the lock that the drive must still
  // be looked at.
  std::optional<SavedMailRows> rows;
  {
    // The block ends the lock before any drive is touched; `db` must not be used beyond it.
    LibraryLock lk(core);
    Db& db = lk.db();
    if (by_source) {
      auto id = read_mail_id_arg(args, "sourceId", kMaxIdBytes);
      if (!id) return std::unexpected(id.error());
      auto row = read_gmail_source_locator(db, *id);
      if (!row) return std::unexpected(db_error_to_api_error(row.error()));
      if (!*row) {
        return std::unexpected(api_error("E_NO_ORIGINAL", "err.mailb.gmailOriginalLocationUnavailable",
                                         "没有可靠的 Gmail 原邮件定位信息。原邮件可能已断开、被移动，或没有可用的 Message-ID。"));
      }
      found = GmailOriginal{(*row)->address, (*row)->message_id};
    } else if (by_file) {
      auto id = read_mail_id_arg(args, "fileId", kMaxIdBytes);
      if (!id) return std::unexpected(id.error());
      auto path = read_live_file_path(db, *id);
      if (!path) return std::unexpected(db_error_to_api_error(path.error()));
      if (!*path) return std::unexpected(no_original());
      auto read = read_saved_mail_rows(db, **path);
      if (!read) return std::unexpected(read.error());
      rows = std::move(*read);
    } else {
      auto account = read_mail_id_arg(args, "accountId", kMaxIdBytes);
      if (!account) return std::unexpected(account.error());
      auto key = read_mail_id_arg(args, "messageKey", kMaxMessageKeyBytes);
      if (!key) return std::unexpected(key.error());
      found = lookup_gmail_locator(db, *account, *key);
    }
  }
  if (rows) {
    // The saved folder is looked at with the library let go; the message's
    // locator is then read as it stands now, so one removed meanwhile has none.
    const auto messages = saved_mail_messages_on_disk(*rows);
    // No holder and several holders get the same answer, because neither names one message to
    // open.
    if (messages.size() != 1) return std::unexpected(no_original());
    LibraryLock lk(core);
    found = lookup_gmail_locator(lk.db(), messages[0].first, messages[0].second);
  }
  if (!found) return std::unexpected(found.error());
  auto link = gmail_web_link(found->address, found->message_id);
  // A locator that cannot form a link counts as having no original.
  if (!link) return std::unexpected(no_original());
  return *link;
}

}  // namespace qv
