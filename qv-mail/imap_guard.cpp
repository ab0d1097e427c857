// The read-only guard looks only at text and trusts nothing of the IMAP client
// above it: every line it is asked to send must be a command it allows, or the
// continuation of such a command after a literal the command announced. Any
// other line is refused, whatever it begins with, so a mistake anywhere above
// cannot make a mailbox change.
#include "qv-mail/imap_guard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// A tag as a server reads one: any run of printable ASCII characters other than
// the atom specials and '+'. Checking only the shapes our own client makes would
// let every other shape through unchecked.
bool is_tag(std::string_view tag) {
  if (tag.empty()) return false;
  for (char ch : tag) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case '+':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Digits of a literal length: more than this cannot be a length a server takes,
// and such a line is then checked as an ordinary line.
constexpr std::size_t kLiteralDigitsMax = 18;

// The byte count of a literal announced at the end of a piece of a command line
// ("{n}" or the non-waiting "{n+}"); nothing when the piece announces none.
std::optional<std::uint64_t> announced_literal(std::string_view piece) {
  if (!piece.ends_with('}')) return std::nullopt;
  const std::size_t open = piece.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = piece.substr(open + 1, piece.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  if (digits.empty() || digits.size() > kLiteralDigitsMax) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : digits) {
    if (!is_ascii_digit(static_cast<unsigned char>(ch))) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return n;
}

// Wipes a string that may hold a LOGIN line however the write ends.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.capacity()); }
};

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
  if (!is_tag(tag)) return refused("拒绝 " + take_chars(ascii_upper(tag), kGuardLogChars));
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
  // Work on copies of the literal state: a refused write leaves it unchanged.
  std::uint64_t literal_left = literal_left_;
  std::string command = literal_command_;
  std::string line;
  Wipe wipe_command{command};
  Wipe wipe_line{line};
  std::vector<std::string> log_lines;
  bool any_command = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (literal_left > 0) {
      // The bytes of an announced literal are data of the command, not lines.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left, bytes.size() - pos));
      pos += take;
      literal_left -= take;
      continue;
    }
    // A server may end a command at a bare LF or CR as well as at CR LF, so every
    // one of them ends the piece to check.
    std::size_t end = bytes.find_first_of("\r\n", pos);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = bytes.size();
    const std::string_view piece = bytes.substr(pos, end - pos);
    // After a literal the line goes on as the same command: it is checked whole,
    // so nothing written after a literal can turn an allowed command into another.
    line = command;
    {
      std::string text = lossy_utf8(piece);
      Wipe wipe_text{text};
      line += text;
    }
    GuardCheck check = check_read_only_command(line);
    if (check.verdict == GuardCheck::Verdict::Refused) {
      if (log_) log_->append({"（已拦下）" + check.text});
      return std::unexpected(IoError{IoKind::PermissionDenied, std::string(kReadOnlyGuardText) + "：" + check.text});
    }
    if (check.verdict == GuardCheck::Verdict::Allowed && command.empty()) {
      any_command = true;
      log_lines.push_back(std::move(check.text));
    }
    command.clear();
    if (ended && check.verdict == GuardCheck::Verdict::Allowed) {
      if (const auto n = announced_literal(piece)) {
        literal_left = *n;
        command = line;
      }
    }
    pos = end;
    if (ended) pos += (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? 2 : 1;
  }
  if (log_ && !log_lines.empty()) log_->append(std::move(log_lines));
  if (any_command) budget_ = kReplyBudgetBytes;
  auto sent = inner_->write_all(bytes);
  if (sent) {
    literal_left_ = literal_left;
    literal_command_.swap(command);
  }
  return sent;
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
