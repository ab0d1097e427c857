// The one implementation of ImapSession: open (connect, log in, examine
// read-only), listing since a date in batches, single-message fetches with PEEK,
// and logout. Every failure after the TCP connection exists is classified by
// classify_imap_error so the caller can tell a lost connection (try again later)
// from a failure that belongs to one message.
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "qv-mail/imap.h"
#include "qv-mail/imap_guard.h"
#include "qv-mail/imap_net.h"
#include "qv-mail/imap_session_internal.h"
#include "qv-mail/imap_wire.h"
#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// Most UIDs one listing accepts: bounds the FETCH commands of one check.
constexpr std::size_t kMaxListedUids = 20000;
// Most UIDs per FETCH command: keeps each command line far below the write buffer.
constexpr std::size_t kUidsPerFetch = 200;
// The server's date search is by day in the server's zone; starting a day early
// never misses a message, and exact times are filtered on INTERNALDATE afterwards.
constexpr std::int64_t kSearchSlackSecs = 86'400;

ImapError protocol(std::string text) { return {ImapErrorKind::Protocol, std::move(text)}; }

// Replaces the first three "{}" of `tpl` with `a`, `b` and `c` in that order. Inserted text is not
// scanned again, so a "{}" inside an argument stays as it is, and so does a fourth "{}" in the
// template.
std::string fill3(std::string_view tpl, std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  const std::string_view parts[] = {a, b, c};
  int k = 0;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    if (tpl.substr(i, 2) == "{}" && k < 3) {
      out += parts[k++];
      ++i;
    } else {
      out.push_back(tpl[i]);
    }
  }
  return out;
}

// Clears the whole capacity, not just the current length, because a string that was once longer
// still holds old bytes behind its end. OPENSSL_cleanse is used since a plain memset before the
// clear could be optimised away.
bool wipe_string(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
  return true;
}

struct Connection {
  std::unique_ptr<ImapWire> wire;
};

// `conn_` is the session's state: it is null until open() has succeeded and again after logout(),
// and listing and fetching then answer with kNotOpenedText. A failed command leaves it set, so
// dropping a broken connection is up to the caller.
class SessionImpl final : public ImapSession {
 public:
  explicit SessionImpl(ImapConfig cfg) : cfg_(std::move(cfg)) {}

  ImapResult<MailboxInfo> open() override;
  ImapResult<std::vector<ImapListItem>> list_since(std::int64_t since_ms) override;
  ImapResult<std::string> fetch_full(std::uint32_t uid) override { return fetch_one(uid, true); }
  ImapResult<std::string> fetch_header(std::uint32_t uid) override { return fetch_one(uid, false); }
  std::vector<ImapResult<std::string>> fetch_full_many(const std::vector<std::uint32_t>& uids) override;
  void logout() override;

 private:
  ImapResult<std::string> fetch_one(std::uint32_t uid, bool whole);

  ImapConfig cfg_;
  std::string mailbox_ = "INBOX";
  std::unique_ptr<Connection> conn_;
};

// Builds the connection in locals and stores it in `conn_` only as the last step, so a failure on
// the way leaves the session as it was. The roots and the server name are checked before anything
// goes out on the network.
ImapResult<MailboxInfo> SessionImpl::open() {
  const std::uint64_t t_secs = effective_timeout_secs(cfg_);
  // Capped at one day before the conversion, so a huge configured value cannot overflow the
  // multiplication: 100000 s becomes 86,400,000 ms.
  const std::chrono::milliseconds t(static_cast<std::int64_t>(std::min<std::uint64_t>(t_secs, 86'400) * 1000));

  auto ctx = make_tls_context(cfg_.extra_roots_pem);
  if (!ctx) return std::unexpected(ImapError{ImapErrorKind::Tls, ctx.error()});
  if (!is_valid_server_name(cfg_.host)) {
    return std::unexpected(ImapError{ImapErrorKind::Connect, "服务器地址写得不对：" + cfg_.host});
  }

  auto addrs = resolve_server(cfg_.host, cfg_.port, cfg_.stop_requested);
  if (!addrs) {
    // A stop during the lookup is reported like a time-out with no text, the same result a stop
    // during connecting gives through ConnectFailure::Kind::TimedOut.
    if (addrs.error() == ResolveFailure::Stopped) return std::unexpected(ImapError{ImapErrorKind::Timeout, {}});
    return std::unexpected(ImapError{ImapErrorKind::Connect, "找不到服务器 " + cfg_.host});
  }
  const std::string port = std::to_string(cfg_.port);

  auto fd = connect_any(*addrs, t, cfg_.stop_requested);
  if (!fd) {
    switch (fd.error().kind) {
      case ConnectFailure::Kind::NoAddress:
        return std::unexpected(ImapError{ImapErrorKind::Connect, "找不到服务器 " + cfg_.host});
      case ConnectFailure::Kind::TimedOut:
        return std::unexpected(ImapError{ImapErrorKind::Timeout, {}});
      case ConnectFailure::Kind::Failed:
        return std::unexpected(ImapError{ImapErrorKind::Connect, cfg_.host + ":" + port + " " + fd.error().text});
    }
  }
  set_socket_timeouts(*fd, t);
  auto tls = make_tls_stream(**ctx, *fd, cfg_.host, t, cfg_.stop_requested);
  if (!tls) return std::unexpected(ImapError{ImapErrorKind::Tls, tls.error()});

  auto conn = std::make_unique<Connection>();
  // The wire owns the guarded stream, which owns the TLS stream and its socket. The wire has no
  // other way to the network, so each command and answer passes the guard.
  conn->wire = std::make_unique<ImapWire>(std::make_unique<GuardedStream>(std::move(*tls), cfg_.command_log));
  ImapWire& wire = *conn->wire;

  // The TLS handshake runs on first use, which is this read. A rejected certificate therefore
  // shows up here as an I/O failure, and classify_imap_error has to recognise it by its text.
  if (auto g = wire.read_greeting(); !g) return std::unexpected(classify_imap_error(g.error()));

  {
    auto user = imap_quote(cfg_.user);
    auto pass = imap_quote(cfg_.app_password);
    if (!user || !pass) {
      if (pass) wipe_string(*pass);
      return std::unexpected(protocol("账号或密码里有换行或空字符，不能登录"));
    }
    std::string line = "LOGIN " + *user + " " + *pass;
    // The quoted password is wiped once it is part of `line`; secret_command then wipes `line`
    // itself, whether or not the write succeeds.
    wipe_string(*pass);
    auto r = wire.secret_command(line);
    if (!r) {
      const WireError& e = r.error();
      // A NO or BAD here is the server's verdict on the login, so it becomes Auth.
      // classify_imap_error does not know which command was sent and would call it Protocol.
      if (e.kind == WireError::Kind::No || e.kind == WireError::Kind::Bad) {
        return std::unexpected(ImapError{ImapErrorKind::Auth, e.text});
      }
      return std::unexpected(classify_imap_error(e));
    }
  }

  if (cfg_.send_id) {
    if (auto r = wire.command(R"(ID ("name" "quarvel" "version" "1.4"))"); !r) {
      return std::unexpected(classify_imap_error(r.error()));
    }
  }

  // EXAMINE opens the mailbox read-only, where SELECT would allow changes. The dereference needs
  // no check because "INBOX" has no character that imap_quote refuses.
  auto ex = wire.command("EXAMINE " + *imap_quote(mailbox_));
  if (!ex) return std::unexpected(classify_imap_error(ex.error()));
  MailboxInfo info;
  info.mailbox = mailbox_;
  // The access mode may come in the tagged OK or in an untagged one, so both flags start from the
  // tagged code and the loop below can only add to them.
  bool read_only = ex->ok_code == "READ-ONLY";
  bool read_write = ex->ok_code == "READ-WRITE";
  for (const std::string& u : ex->untagged) {
    const std::string up = ascii_upper(std::string_view(u).substr(0, 40));
    if (up.starts_with("OK [READ-ONLY]")) read_only = true;
    if (up.starts_with("OK [READ-WRITE]")) read_write = true;
    if (up.starts_with("OK [UIDVALIDITY ")) {
      // The length of "OK [UIDVALIDITY ", so `b` is the first digit. In "OK [UIDVALIDITY
      // 3857529045]" the bracket is at 26, which gives the 10 digits allowed at most. Ten digits
      // cannot overflow the 64-bit sum, and the range check afterwards drops values that do not
      // fit 32 bits.
      const std::size_t b = 16;
      const std::size_t e = u.find(']', b);
      std::uint64_t n = 0;
      bool ok = e != std::string::npos && e > b && e - b <= 10;
      for (std::size_t i = b; ok && i < e; ++i) {
        ok = is_ascii_digit(static_cast<unsigned char>(u[i]));
        n = n * 10 + static_cast<std::uint64_t>(u[i] - '0');
      }
      if (ok && n <= UINT32_MAX) info.uid_validity = static_cast<std::uint32_t>(n);
    }
    const std::size_t sp = u.find(' ');
    // Matches answers such as "23 EXISTS", where the number comes first: `sp` is 2 and the digits
    // before it are the message count.
    if (sp != std::string::npos && ascii_upper(std::string_view(u).substr(sp + 1)) == "EXISTS") {
      std::uint64_t n = 0;
      bool ok = sp > 0 && sp <= 10;
      for (std::size_t i = 0; ok && i < sp; ++i) {
        ok = is_ascii_digit(static_cast<unsigned char>(u[i]));
        n = n * 10 + static_cast<std::uint64_t>(u[i] - '0');
      }
      if (ok && n <= UINT32_MAX) info.exists = static_cast<std::uint32_t>(n);
    }
  }
  // A server that says both is not trusted to be read-only.
  if (!read_only || read_write) {
    (void)wire.command("LOGOUT");
    // Reached also when the server names no mode at all: read-only must be stated, not assumed.
    // The local `conn` is destroyed on return, so the session stays unopened.
    return std::unexpected(ImapError{ImapErrorKind::NotReadOnly, {}});
  }
  info.read_only = true;
  conn_ = std::move(conn);
  return info;
}

// Works in two steps: UID SEARCH finds candidates by day, one day too early on purpose, then UID
// FETCH reads their metadata in batches and the exact times are compared with `since_ms`. One
// failed batch fails the whole listing; no partial list is returned.
ImapResult<std::vector<ImapListItem>> SessionImpl::list_since(std::int64_t since_ms) {
  const std::string criterion = "SINCE " + imap_search_date(since_ms, std::time(nullptr));
  if (!conn_) return std::unexpected(protocol(kNotOpenedText));
  ImapWire& wire = *conn_->wire;
  auto found = wire.command("UID SEARCH " + criterion);
  if (!found) return std::unexpected(classify_imap_error(found.error()));
  std::vector<std::uint32_t> uids;
  for (const std::string& u : found->untagged) {
    // parse_search gives nothing for other untagged answers, which are skipped. Results spread
    // over several SEARCH lines are joined.
    if (auto nums = parse_search(u)) uids.insert(uids.end(), nums->begin(), nums->end());
  }
  // Sorting is needed for std::unique to find all repeats. Without it a repeated UID would count
  // twice against the limit and be fetched twice.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() > kMaxListedUids) {
    return std::unexpected(protocol(fill3("{}：这段时间有 {} 封，超过一次最多 {} 封", kReplyTooLargeText,
                                          std::to_string(uids.size()), std::to_string(kMaxListedUids))));
  }
  std::vector<ImapListItem> items;
  // With 450 UIDs this sends three commands, for 200, 200 and 50 of them.
  for (std::size_t at = 0; at < uids.size(); at += kUidsPerFetch) {
    std::string set;
    for (std::size_t i = at; i < std::min(uids.size(), at + kUidsPerFetch); ++i) {
      if (!set.empty()) set += ',';
      set += std::to_string(uids[i]);
    }
    auto r = wire.command("UID FETCH " + set + " (UID FLAGS INTERNALDATE RFC822.SIZE)");
    if (!r) return std::unexpected(classify_imap_error(r.error()));
    for (const std::string& u : r->untagged) {
      auto parsed = parse_fetch(u);
      if (!parsed) return std::unexpected(protocol(parsed.error()));
      // Skips answers that are not FETCH, and FETCH answers without a UID, which a server may send
      // by itself when flags change.
      if (!*parsed || !(*parsed)->uid) continue;
      const FetchItems& f = **parsed;
      ImapListItem item;
      item.uid = *f.uid;
      if (f.internal_date_ms) {
        // Drops the messages that only the extra day of the search let in.
        if (*f.internal_date_ms < since_ms) continue;
        item.received_ms = *f.internal_date_ms;
      } else {
        // Without a readable date the message is kept and dated `since_ms`, so it is listed rather
        // than lost.
        item.received_ms = since_ms;
      }
      item.size = f.size.value_or(0);
      item.flagged = std::any_of(f.flags.begin(), f.flags.end(),
                                 [](const std::string& fl) { return ascii_upper(fl) == "\\FLAGGED"; });
      items.push_back(item);
    }
  }
  // A server may answer a FETCH in any order, so the list is put in UID order here.
  std::stable_sort(items.begin(), items.end(), [](const ImapListItem& a, const ImapListItem& b) { return a.uid < b.uid; });
  return items;
}

// PEEK keeps the server from setting \Seen on the message. Answers for other UIDs are passed over,
// and the text is moved out of the parsed answer instead of being copied.
ImapResult<std::string> SessionImpl::fetch_one(std::uint32_t uid, bool whole) {
  if (!conn_) return std::unexpected(protocol(kNotOpenedText));
  const std::string id = std::to_string(uid);
  auto r = conn_->wire->command("UID FETCH " + id + (whole ? " (UID BODY.PEEK[])" : " (UID BODY.PEEK[HEADER])"));
  if (!r) return std::unexpected(classify_imap_error(r.error()));
  const std::string missing = "UID " + id + (whole ? " 没取到内容" : " 没取到信头");
  for (std::string& u : r->untagged) {
    auto parsed = parse_fetch(u);
    if (!parsed) return std::unexpected(protocol(parsed.error()));
    if (!*parsed || (*parsed)->uid != uid) continue;
    auto& sections = (*parsed)->sections;
    auto it = sections.find(whole ? "BODY[]" : "BODY[HEADER]");
    if (it == sections.end()) return std::unexpected(protocol(missing));
    return std::move(it->second);
  }
  return std::unexpected(protocol(missing));
}

// The result has one entry per requested UID, at the same position as in `uids`. A failure of the
// command as a whole is repeated in each entry.
std::vector<ImapResult<std::string>> SessionImpl::fetch_full_many(const std::vector<std::uint32_t>& uids) {
  if (uids.size() == 1) return {fetch_one(uids[0], true)};
  if (!conn_) return std::vector<ImapResult<std::string>>(uids.size(), std::unexpected(protocol(kNotOpenedText)));
  std::string set;
  for (std::uint32_t uid : uids) {
    if (!set.empty()) set += ',';
    set += std::to_string(uid);
  }
  auto r = conn_->wire->command("UID FETCH " + set + " (UID BODY.PEEK[])");
  if (!r) return std::vector<ImapResult<std::string>>(uids.size(), std::unexpected(classify_imap_error(r.error())));
  std::vector<ImapResult<std::string>> out;
  // Each entry starts as "not fetched", so a UID the server leaves out of its answers already
  // carries the right error.
  for (std::uint32_t uid : uids) {
    out.emplace_back(std::unexpected(protocol("UID " + std::to_string(uid) + " 没取到内容")));
  }
  for (std::string& u : r->untagged) {
    auto parsed = parse_fetch(u);
    // An answer that cannot be read belongs to no UID for sure: every UID
    // still missing carries its error.
    if (!parsed) {
      for (auto& o : out) {
        if (!o) o = std::unexpected(protocol(parsed.error()));
      }
      continue;
    }
    if (!*parsed || !(*parsed)->uid) continue;
    const auto at = std::find(uids.begin(), uids.end(), *(*parsed)->uid);
    if (at == uids.end()) continue;
    auto& slot = out[static_cast<std::size_t>(at - uids.begin())];
    // An entry that already has its text is kept; one that holds an error can still be filled by a
    // later answer.
    if (slot) continue;
    auto& sections = (*parsed)->sections;
    auto it = sections.find("BODY[]");
    if (it != sections.end()) slot = std::move(it->second);
  }
  return out;
}

void SessionImpl::logout() {
  // Taking the connection out first leaves the session unopened however LOGOUT ends, and makes a
  // second call do nothing. The socket closes when `conn` goes out of scope.
  std::unique_ptr<Connection> conn = std::move(conn_);
  if (!conn) return;
  auto r = conn->wire->command("LOGOUT");
  (void)r;  // a server that closes at once, or a failed send, changes nothing
}

}  // namespace

// The order of the tests matters: time-outs go by kind, then the text separates certificate
// trouble and guard refusals, and what remains of the I/O failures counts as a lost connection.
// NO, BAD and unreadable answers fall through to Protocol.
ImapError classify_imap_error(const WireError& e) {
  if (e.kind == WireError::Kind::Io) {
    if (e.io.kind == IoKind::WouldBlock || e.io.kind == IoKind::TimedOut) return {ImapErrorKind::Timeout, {}};
    const std::string& t = e.io.text;
    if (t.find("certificate") != std::string::npos || t.find("Certificate") != std::string::npos ||
        t.find("UnknownIssuer") != std::string::npos) {
      return {ImapErrorKind::Tls, t};
    }
    // Guard refusals arrive as I/O errors because the guard sits in the stream, but the connection
    // is not lost, so they must not be reported as Connect.
    if (t.find(kReadOnlyGuardText) != std::string::npos || t.find(kSizeGuardText) != std::string::npos) {
      return {ImapErrorKind::Protocol, t};
    }
    return {ImapErrorKind::Connect, t};
  }
  return {ImapErrorKind::Protocol, e.text};
}

std::string imap_search_date(std::int64_t since_ms, std::int64_t now_secs) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Dates the calendar below can write: years 1 to 9999.
  constexpr std::int64_t kMinSecs = -62'135'596'800;
  constexpr std::int64_t kMaxSecs = 253'402'300'799;
  // Rounds down, where plain division rounds towards zero: -1 ms becomes second -1, not 0.
  std::int64_t secs = since_ms / 1000 - ((since_ms % 1000) < 0 ? 1 : 0);
  // The lower bound includes the slack, so the date is still in year 1 after the subtraction
  // below.
  if (secs < kMinSecs + kSearchSlackSecs || secs > kMaxSecs) secs = now_secs;
  secs -= kSearchSlackSecs;
  using namespace std::chrono;
  // Rounds down to whole days as well. For `since_ms` 0, `secs` is now -86400, which is day -1 and
  // prints as "31-Dec-1969".
  const sys_days day{days{secs / 86400 - ((secs % 86400) < 0 ? 1 : 0)}};
  const year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u-%s-%04d", static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
  return buf;
}

ImapConfig::~ImapConfig() { wipe_string(app_password); }

// Host and user are trimmed, but the password is taken exactly as given, since blanks may be part
// of it.
ImapConfig new_imap_config(std::string_view host, std::uint16_t port, std::string_view user,
                           std::string_view app_password) {
  ImapConfig c;
  c.host = trim(host);
  c.user = trim(user);
  c.app_password = std::string(app_password);
  c.port = port;
  return c;
}

std::uint64_t effective_timeout_secs(const ImapConfig& cfg) { return std::max(cfg.timeout_secs, kMinTimeoutSecs); }

const char* imap_error_kind_name(ImapErrorKind kind) {
  switch (kind) {
    case ImapErrorKind::Auth: return "Auth";
    case ImapErrorKind::Connect: return "Connect";
    case ImapErrorKind::Tls: return "Tls";
    case ImapErrorKind::Timeout: return "Timeout";
    case ImapErrorKind::NotReadOnly: return "NotReadOnly";
    case ImapErrorKind::Protocol: return "Protocol";
  }
  // Reached only by a value outside the enumerators.
  return "Protocol";
}

// The base version returns an empty list whatever was asked, so callers can rely on one entry per
// UID only where it is overridden, as SessionImpl does.
std::vector<ImapResult<std::string>> ImapSession::fetch_full_many(const std::vector<std::uint32_t>&) { return {}; }

// Only stores the settings; nothing touches the network before open().
std::unique_ptr<ImapSession> new_imap_session(ImapConfig cfg) { return std::make_unique<SessionImpl>(std::move(cfg)); }

}  // namespace qv::mail
