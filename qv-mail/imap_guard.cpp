// The read-only guard looks only at text: it trusts nothing of the IMAP client
// above it except that each command begins with a tag (a letter and digits), so a
// mistake anywhere above cannot make a mailbox change.
#include "qv-mail/imap_guard.h"

#include <openssl/crypto.h>

#include <vector>

#include "qv-mail/text.h"

namespace qv::mail {

namespace {

bool is_tag(std::string_view tag) {
  if (tag.size() < 2) return false;
  if (!is_ascii_letter(static_cast<unsigned char>(tag[0]))) return false;
  for (std::size_t i = 1; i < tag.size(); ++i) {
    if (!is_ascii_digit(static_cast<unsigned char>(tag[i]))) return false;
  }
  return true;
}

// True when the fetch items would make the server mark the message read: a
// body section or binary section without PEEK, or RFC822 / RFC822.TEXT.
bool fetch_marks_read(std::string_view upper_items) {
  if (upper_items.find("BODY[") != std::string_view::npos) return true;
  if (upper_items.find("BINARY[") != std::string_view::npos) return true;
  std::size_t at = 0;
  while ((at = upper_items.find("RFC822", at)) != std::string_view::npos) {
    const std::string_view after = upper_items.substr(at + 6);
    if (!after.starts_with(".SIZE") && !after.starts_with(".HEADER")) return true;
    at += 6;
  }
  return false;
}

GuardCheck allowed(std::string text) { return {GuardCheck::Verdict::Allowed, std::move(text)}; }
GuardCheck refused(std::string text) { return {GuardCheck::Verdict::Refused, std::move(text)}; }

}  // namespace

GuardCheck check_read_only_command(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (is_blank(line)) return {};
  const std::size_t sp = line.find(' ');
  const std::string_view tag = line.substr(0, sp);
  if (!is_tag(tag)) return {};
  if (sp == std::string_view::npos) return refused("拒绝 ");
  const std::string_view after_tag = line.substr(sp + 1);
  const std::size_t sp2 = after_tag.find(' ');
  const std::string word = ascii_upper(after_tag.substr(0, sp2));
  const std::string_view rest = sp2 == std::string_view::npos ? std::string_view() : after_tag.substr(sp2 + 1);
  const std::string tag_s(tag);

  if (word == "ID" || word == "NOOP" || word == "LOGOUT" || word == "EXAMINE" || word == "CAPABILITY") {
    return allowed(trim_end(tag_s + " " + word + " " + take_chars(rest, kGuardLogChars)));
  }
  if (word == "LOGIN") return allowed(tag_s + " LOGIN （账号和密码不记录）");
  if (word == "UID") {
    const std::size_t sp3 = rest.find(' ');
    const std::string sub = ascii_upper(rest.substr(0, sp3));
    const std::string remainder = ascii_upper(sp3 == std::string_view::npos ? std::string_view() : rest.substr(sp3 + 1));
    const std::string shown = take_chars(remainder, kGuardLogChars);
    if (sub == "FETCH") {
      if (fetch_marks_read(remainder)) return refused("拒绝不带 PEEK 的取信命令：" + shown);
      return allowed(tag_s + " UID FETCH " + shown);
    }
    if (sub == "SEARCH") return allowed(tag_s + " UID SEARCH " + shown);
    return refused("拒绝 UID " + sub);
  }
  return refused("拒绝 " + word);
}

GuardedStream::GuardedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<CommandLog> log)
    : inner_(std::move(inner)), log_(std::move(log)) {}

IoResult<void> GuardedStream::write_all(std::string_view bytes) {
  // A server may end a command at a bare LF or CR as well as at CR LF, so every
  // one of them starts a new line to check.
  std::string text = lossy_utf8(bytes);
  // The copy may hold a LOGIN line with the password: wipe it however we leave.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.capacity()); }
  } wipe{text};
  std::vector<std::string> log_lines;
  bool any_command = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    GuardCheck check = check_read_only_command(std::string_view(text).substr(start, i - start));
    if (check.verdict == GuardCheck::Verdict::Refused) {
      if (log_) log_->append({"（已拦下）" + check.text});
      return std::unexpected(IoError{IoKind::PermissionDenied, std::string(kReadOnlyGuardText) + "：" + check.text});
    }
    if (check.verdict == GuardCheck::Verdict::Allowed) {
      any_command = true;
      log_lines.push_back(std::move(check.text));
    }
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (log_ && !log_lines.empty()) log_->append(std::move(log_lines));
  if (any_command) budget_ = kReplyBudgetBytes;
  return inner_->write_all(bytes);
}

IoResult<std::size_t> GuardedStream::read(char* buf, std::size_t n) {
  if (budget_ == 0) {
    return std::unexpected(IoError{IoKind::InvalidData, std::string(kReplyTooLargeText) + "（" +
                                                            std::to_string(kReplyBudgetBytes / 1048576) + " MiB）"});
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, budget_));
  auto got = inner_->read(buf, want);
  if (!got) return got;
  budget_ -= *got;
  return got;
}

void CommandLog::append(std::vector<std::string> more) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto& l : more) lines.push_back(std::move(l));
}

std::vector<std::string> CommandLog::snapshot() {
  std::lock_guard<std::mutex> lock(mu);
  return lines;
}

}  // namespace qv::mail
