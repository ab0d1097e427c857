// IMAP answers are lines that may carry literals ("{n}" and n raw bytes). A whole
// response is gathered first, literals inlined, and parsed afterwards; every byte
// read passes the reply budget, so a server announcing a huge literal only uses
// up the budget instead of memory.
#include "qv-mail/imap_wire.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// Characters of an unexpected answer quoted in a failure text.
constexpr std::size_t kQuotedAnswerChars = 100;

WireError io_failure(IoError e) { return WireError{WireError::Kind::Io, std::move(e), {}}; }
WireError other_failure(std::string text) { return WireError{WireError::Kind::Other, {}, std::move(text)}; }

// IMAP keywords are case-insensitive, so answers are compared in upper case.
bool iequals(std::string_view a, std::string_view b) { return ascii_upper(a) == ascii_upper(b); }

// When the line ends with a literal announcement "{n}" or "{n+}", its length.
std::optional<std::uint64_t> literal_length(std::string_view line, bool& malformed) {
  // Tells two cases apart: a line that merely ends in something like "{abc}" is ordinary text and
  // gives nothing, while a length too large for 64 bits sets `malformed`, because the end of the
  // response can then no longer be found.
  malformed = false;
  if (line.empty() || line.back() != '}') return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
    // Checked before the multiplication, so that ten times `n` plus any digit still fits 64 bits.
    if (n > (UINT64_MAX - 9) / 10) {
      malformed = true;
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A reader over one gathered response.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // The end of the text reads as '\0', which is none of the characters the parsers test for, so
  // they need no separate end check before peeking.
  char peek() const { return done() ? '\0' : s_[i_]; }
  void skip_spaces() {
    while (!done() && s_[i_] == ' ') ++i_;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // May return an empty view without moving when the next character is a delimiter. Callers treat
  // that as unreadable; a loop that ignored it would never end.
  std::string_view atom() {
    const std::size_t b = i_;
    while (!done()) {
      const char c = s_[i_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n' || c == '{') break;
      ++i_;
    }
    return s_.substr(b, i_ - b);
  }
  // A fetch item name: an atom that may hold "[...]" (spaces allowed inside) and "<n>".
  std::optional<std::string> item_name() {
    // Jumps from '[' straight past ']', so "BODY[HEADER.FIELDS (FROM)]<0>" stays one name although
    // it holds a blank and parentheses. The result is in upper case, which lets parse_fetch
    // compare names directly and gives section keys one spelling.
    const std::size_t b = i_;
    while (!done()) {
      const char c = s_[i_];
      if (c == '[') {
        const std::size_t close = s_.find(']', i_);
        if (close == std::string_view::npos) return std::nullopt;
        i_ = close + 1;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{') break;
      ++i_;
    }
    if (i_ == b) return std::nullopt;
    return ascii_upper(s_.substr(b, i_ - b));
  }
  // A quoted string or literal; nothing with `nil` set for NIL.
  std::optional<std::string> string_value(bool& nil) {
    // There are three outcomes: a value, nothing with `nil` set, or nothing with `nil` clear,
    // which means the text cannot be read. Callers must look at `nil` before treating an absent
    // value as an error.
    nil = false;
    if (peek() == '"') {
      ++i_;
      std::string out;
      while (!done()) {
        const char c = s_[i_++];
        // A backslash makes the next character plain content, so an escaped quote does not end the
        // string.
        if (c == '\\' && !done()) {
          out.push_back(s_[i_++]);
        } else if (c == '"') {
          return out;
        } else {
          out.push_back(c);
        }
      }
      return std::nullopt;
    }
    if (peek() == '{') {
      const std::size_t close = s_.find('}', i_);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view digits = s_.substr(i_ + 1, close - i_ - 1);
      if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
      std::uint64_t n = 0;
      // Eighteen digits always fit 64 bits, so the sum below needs no overflow check.
      if (digits.empty() || digits.size() > 18) return std::nullopt;
      for (char c : digits) {
        if (!is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      std::size_t at = close + 1;
      // read_response puts this line break back after the announcement, and the literal's bytes
      // start right behind it.
      if (s_.substr(at, 2) != "\r\n") return std::nullopt;
      at += 2;
      // Compares with the bytes left rather than computing `at + n`, which a large announced
      // length could push past the end or wrap.
      if (n > s_.size() - at) return std::nullopt;
      i_ = at + n;
      return std::string(s_.substr(at, n));
    }
    const std::string_view a = atom();
    if (iequals(a, "NIL")) {
      nil = true;
      return std::nullopt;
    }
    return std::nullopt;
  }
  // Skips any value (atom, string, literal, list); false when it cannot be read.
  bool skip_value(int depth = 0) {
    // Bounds the recursion, so a server sending endless opening parentheses cannot exhaust the
    // stack.
    if (depth > 64) return false;
    skip_spaces();
    if (eat('(')) {
      for (;;) {
        skip_spaces();
        if (eat(')')) return true;
        if (done()) return false;
        if (!skip_value(depth + 1)) return false;
      }
    }
    if (peek() == '"' || peek() == '{') {
      bool nil = false;
      return string_value(nil).has_value();
    }
    // item_name is used rather than atom so that a bracketed part with blanks is skipped as one
    // value. An empty result means no progress was made and counts as a failure.
    return !item_name().value_or("").empty();
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<std::uint32_t> to_u32(std::string_view digits) {
  // Ten digits cannot overflow the 64-bit sum, so the range is checked once at the end: 4294967295
  // passes and 4294967296 does not.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Expects a real calendar date; parse_internal_date checks ok() before calling.
  const sys_days days{year{static_cast<int>(y)} / month{m} / day{d}};
  return days.time_since_epoch().count();
}

}  // namespace

ImapWire::ImapWire(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

// Bytes before `pos_` are already consumed. They are removed before reading more, so the buffer
// does not grow over the whole session. This moves the unread bytes to the front, and any index a
// caller holds into `buf_` has to be shifted with them.
IoResult<void> ImapWire::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[kWireBufferBytes];
  auto got = stream_->read(chunk, sizeof chunk);
  if (!got) return std::unexpected(got.error());
  // The peer closing in the middle of an answer is a lost connection, to be tried
  // again later, not a fault of the message being fetched.
  if (*got == 0) return std::unexpected(IoError{IoKind::UnexpectedEof, "服务器断开了连接"});
  buf_.append(chunk, *got);
  return {};
}

IoResult<std::string> ImapWire::read_line() {
  std::size_t searched = pos_;
  for (;;) {
    const std::size_t lf = buf_.find('\n', searched);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      // The test against `pos_` keeps an empty line from looking at a byte of the line before it.
      // A CR and LF that arrive in separate reads are handled too, since both are in the buffer by
      // now.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = lf + 1;
      return line;
    }
    // Bytes already searched are not searched again after a refill. fill() drops the consumed
    // front, so the index moves back by that amount: with 10 bytes buffered and `pos_` at 4, the
    // search goes on at 6, where the new bytes begin.
    searched = buf_.size();
    const std::size_t consumed = pos_;
    if (auto r = fill(); !r) return std::unexpected(r.error());
    searched -= consumed;
  }
}

// Appends what has arrived instead of reserving `n` bytes up front, since `n` is only the server's
// announcement. Memory grows with the data received, and the stream's budget stops it.
IoResult<void> ImapWire::read_exact(std::string& out, std::uint64_t n) {
  while (n > 0) {
    if (pos_ >= buf_.size()) {
      if (auto r = fill(); !r) return r;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size() - pos_));
    out.append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
  return {};
}

// Reads lines until one does not end in a literal announcement. "* 1 FETCH (BODY[] {5}", the five
// bytes "hello" and the line ")" come back as one string, with the line break after "{5}" restored
// because read_line removed it and Cursor::string_value requires it.
WireResult<std::string> ImapWire::read_response() {
  std::string raw;
  for (;;) {
    auto line = read_line();
    if (!line) return std::unexpected(io_failure(line.error()));
    raw += *line;
    bool malformed = false;
    const auto n = literal_length(*line, malformed);
    if (malformed) return std::unexpected(other_failure("服务器回复的长度看不懂"));
    if (!n) return raw;
    raw += "\r\n";
    if (auto r = read_exact(raw, *n); !r) return std::unexpected(io_failure(r.error()));
  }
}

WireResult<void> ImapWire::read_greeting() {
  auto r = read_response();
  if (!r) return std::unexpected(r.error());
  // Ten characters are enough for the longer of the two accepted prefixes.
  const std::string up = ascii_upper(std::string_view(*r).substr(0, 10));
  if (up.starts_with("* OK") || up.starts_with("* PREAUTH")) return {};
  return std::unexpected(other_failure("服务器问候不对：" + take_chars(lossy_utf8(*r), kQuotedAnswerChars)));
}

// Each command takes a new tag and waits for its own tagged answer before returning, so there is
// never more than one command under way on a wire.
WireResult<WireAnswer> ImapWire::command(std::string_view command) {
  const std::string tag = "A" + std::to_string(next_tag_++);
  const std::string line = tag + " " + std::string(command) + "\r\n";
  if (auto w = stream_->write_all(line); !w) return std::unexpected(io_failure(w.error()));
  return finish(tag);
}

WireResult<WireAnswer> ImapWire::secret_command(std::string& command) {
  const std::string tag = "A" + std::to_string(next_tag_++);
  std::string line;
  // Reserves the exact final length (tag, blank, command, CR and LF), so the appends never
  // reallocate and leave an unwiped copy of the secret in freed memory.
  line.reserve(tag.size() + command.size() + 3);
  line += tag;
  line += ' ';
  line += command;
  line += "\r\n";
  auto w = stream_->write_all(line);
  // Both buffers are wiped before the write result is looked at, so a failed send clears them too.
  // The caller's string is empty afterwards in either case.
  OPENSSL_cleanse(line.data(), line.capacity());
  OPENSSL_cleanse(command.data(), command.capacity());
  command.clear();
  if (!w) return std::unexpected(io_failure(w.error()));
  return finish(tag);
}

// Collects untagged answers, without their "* ", until the line with this command's tag arrives. A
// line that is neither, such as a "+" continuation or another tag, is a failure.
WireResult<WireAnswer> ImapWire::finish(const std::string& tag) {
  WireAnswer answer;
  for (;;) {
    auto r = read_response();
    if (!r) return std::unexpected(r.error());
    std::string& raw = *r;
    if (raw.starts_with("* ")) {
      answer.untagged.push_back(raw.substr(2));
      continue;
    }
    if (!raw.starts_with(tag + " ")) {
      return std::unexpected(other_failure("服务器回复不对：" + take_chars(lossy_utf8(raw), kQuotedAnswerChars)));
    }
    // For "A3 OK [READ-ONLY] done" the status is "OK", the code "READ-ONLY" and the text "done".
    // The code is put in upper case because the session compares it with fixed names.
    std::string_view rest = std::string_view(raw).substr(tag.size() + 1);
    const std::size_t sp = rest.find(' ');
    const std::string status = ascii_upper(rest.substr(0, sp));
    std::string_view text = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    std::string code;
    if (text.starts_with("[")) {
      const std::size_t close = text.find(']');
      if (close != std::string_view::npos) {
        code = ascii_upper(text.substr(1, close - 1));
        text = text.substr(close + 1);
        while (text.starts_with(" ")) text.remove_prefix(1);
      }
    }
    const std::string server_text = trim(lossy_utf8(text));
    if (status == "OK") {
      answer.ok_code = code;
      return answer;
    }
    if (status == "NO") return std::unexpected(WireError{WireError::Kind::No, {}, server_text});
    if (status == "BAD") return std::unexpected(WireError{WireError::Kind::Bad, {}, server_text});
    return std::unexpected(other_failure("服务器回复不对：" + take_chars(lossy_utf8(raw), kQuotedAnswerChars)));
  }
}

// Has three results: an error for a FETCH that cannot be read, an empty optional for any other
// untagged answer, and the items otherwise. The leading sequence number is only checked, not kept,
// because messages are identified by UID.
std::expected<std::optional<FetchItems>, std::string> parse_fetch(std::string_view untagged) {
  Cursor c(untagged);
  if (!to_u32(c.atom())) return std::optional<FetchItems>();
  c.skip_spaces();
  if (!iequals(c.atom(), "FETCH")) return std::optional<FetchItems>();
  // Cut to 400 bytes before the conversion, so that a response carrying a whole message is not
  // converted just to quote its start.
  const std::string bad = "FETCH 回复看不懂：" + take_chars(lossy_utf8(untagged.substr(0, 400)), kQuotedAnswerChars);
  c.skip_spaces();
  if (!c.eat('(')) return std::unexpected(bad);
  FetchItems items;
  for (;;) {
    c.skip_spaces();
    if (c.eat(')')) break;
    if (c.done()) return std::unexpected(bad);
    auto name = c.item_name();
    if (!name) return std::unexpected(bad);
    c.skip_spaces();
    if (*name == "UID") {
      auto n = to_u32(c.atom());
      if (!n) return std::unexpected(bad);
      items.uid = *n;
    } else if (*name == "RFC822.SIZE") {
      // This branch has to come before the one for names starting with "RFC822": a size is a bare
      // number, which string_value would refuse.
      auto n = to_u32(c.atom());
      if (!n) return std::unexpected(bad);
      items.size = *n;
    } else if (*name == "FLAGS") {
      if (!c.eat('(')) return std::unexpected(bad);
      for (;;) {
        c.skip_spaces();
        if (c.eat(')')) break;
        const std::string_view flag = c.atom();
        // An empty atom means the cursor is stuck on a delimiter; without this exit the loop would
        // not end.
        if (flag.empty()) return std::unexpected(bad);
        items.flags.emplace_back(flag);
      }
    } else if (*name == "INTERNALDATE") {
      bool nil = false;
      auto s = c.string_value(nil);
      if (!s && !nil) return std::unexpected(bad);
      // A date that is a proper string but cannot be understood is no error here. It leaves the
      // field empty, and the listing then puts its own time in.
      if (s) items.internal_date_ms = parse_internal_date(*s);
    } else if (name->starts_with("BODY[") || name->starts_with("RFC822") || name->starts_with("BINARY[")) {
      bool nil = false;
      auto s = c.string_value(nil);
      if (!s && !nil) return std::unexpected(bad);
      // NIL adds no section, so the session later reports the message as not fetched instead of
      // returning an empty text.
      if (s) items.sections.emplace(*name, std::move(*s));
    } else if (!c.skip_value()) {
      return std::unexpected(bad);
    }
  }
  return std::optional<FetchItems>(std::move(items));
}

std::optional<std::vector<std::uint32_t>> parse_search(std::string_view untagged) {
  // A bare "SEARCH" gives an empty list, meaning no match, while an answer of another type gives
  // nothing at all.
  Cursor c(untagged);
  if (!iequals(c.atom(), "SEARCH")) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (;;) {
    c.skip_spaces();
    // A parenthesis after the numbers starts extra data such as "(MODSEQ 917)", which is not a
    // UID.
    if (c.done() || c.peek() == '(') break;
    auto n = to_u32(c.atom());
    if (!n) break;
    out.push_back(*n);
  }
  return out;
}

std::optional<std::int64_t> parse_internal_date(std::string_view t) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly padded with a blank.
  static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  while (t.starts_with(" ")) t.remove_prefix(1);
  const std::size_t d1 = t.find('-');
  // The blank padding is gone by now, so the day has one or two digits before the dash.
  if (d1 == std::string_view::npos || d1 == 0 || d1 > 2) return std::nullopt;
  auto day = to_u32(t.substr(0, d1));
  // The smallest length for everything from the day to the zone. The fixed positions used below
  // rely on it.
  if (t.size() < d1 + 1 + 3 + 1 + 4 + 1 + 8 + 1 + 5) return std::nullopt;
  const std::string mon = ascii_upper(t.substr(d1 + 1, 3));
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (mon == kMonths[i]) month = i + 1;
  }
  std::string_view rest = t.substr(d1 + 4);
  if (!day || month == 0 || rest[0] != '-') return std::nullopt;
  auto year = to_u32(rest.substr(1, 4));
  // `rest` now starts at the blank before the time, as in " 02:44:25 -0700": colons at 3 and 6, a
  // blank at 9, the sign at 10 and the zone's digits from 11.
  rest = rest.substr(5);
  if (!year || rest[0] != ' ' || rest[3] != ':' || rest[6] != ':' || rest[9] != ' ') return std::nullopt;
  auto hh = to_u32(rest.substr(1, 2));
  auto mm = to_u32(rest.substr(4, 2));
  auto ss = to_u32(rest.substr(7, 2));
  const char sign = rest[10];
  auto zh = to_u32(rest.substr(11, 2));
  auto zm = to_u32(rest.substr(13, 2));
  if (!hh || !mm || !ss || !zh || !zm || (sign != '+' && sign != '-')) return std::nullopt;
  // Second 60 is accepted for leap seconds and simply runs into the next minute.
  if (*day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{month},
                                        std::chrono::day{*day}};
  // Refuses days the month does not have, such as 30 February, which the range check lets through.
  if (!ymd.ok()) return std::nullopt;
  // Every field is widened to signed before the sum: a zone west of Greenwich
  // is a negative offset, which an unsigned product would wrap to a huge one.
  const auto wide = [](std::uint32_t v) { return static_cast<std::int64_t>(v); };
  std::int64_t secs = days_from_civil(*year, month, *day) * 86400 + wide(*hh) * 3600 + wide(*mm) * 60 + wide(*ss);
  const std::int64_t offset = (wide(*zh) * 3600 + wide(*zm) * 60) * (sign == '-' ? -1 : 1);
  // Local time minus the offset is UTC: 01-Jan-1970 00:00:00 -0100 has an offset of -3600, so the
  // result is 3600 s, or 3,600,000 ms.
  secs -= offset;
  return secs * 1000;
}

// Puts the text in quotes with a backslash before each quote and backslash, so a"b becomes "a\"b".
// CR, LF and NUL cannot stand in a quoted string, and a line break would end the command early, so
// such text is refused.
std::optional<std::string> imap_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') {
      // The text may be a password, so the part copied so far is wiped before giving up.
      OPENSSL_cleanse(out.data(), out.capacity());
      return std::nullopt;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace qv::mail
