// The read-only IMAP session: the only way the system talks to a mail server.
// One session examines one mailbox ("INBOX") over TLS; every command it sends
// passes the read-only guard (imap_guard.h) and every answer is held to the reply
// budget. A session is used by one thread at a time and has no lock of its own;
// only the optional command log is shared, behind its own mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::mail {

// Lines describing what a session sent, shared with the session's owner.
// Never holds a user name or password.
struct CommandLog {
  std::mutex mu;
  std::vector<std::string> lines;

  void append(std::vector<std::string> more);
  std::vector<std::string> snapshot();
};

// Settings of one session. The app password is wiped from memory when the
// settings are destroyed.
struct ImapConfig {
  std::string host;
  std::string user;
  std::string app_password;
  std::uint16_t port = 0;
  std::uint64_t timeout_secs = 30;
  std::optional<std::string> extra_roots_pem;
  std::shared_ptr<CommandLog> command_log;
  bool send_id = false;
  // True once the program is closing. Every network wait of the session (the
  // connection, the TLS handshake, each read and write) looks at it at least
  // every kStopPollMs and then gives up as a time-out, so a closing program
  // never waits out a silent server. Empty: only the time-out ends a wait.
  std::function<bool()> stop_requested;

  ImapConfig() = default;
  ImapConfig(const ImapConfig&) = default;
  ImapConfig(ImapConfig&&) = default;
  ImapConfig& operator=(const ImapConfig&) = default;
  ImapConfig& operator=(ImapConfig&&) = default;
  ~ImapConfig();
};

// Settings with host and user trimmed, the password unchanged, defaults elsewhere.
ImapConfig new_imap_config(std::string_view host, std::uint16_t port, std::string_view user,
                           std::string_view app_password);

// Shortest time-out in seconds for connecting, reading and writing: a slow
// server must not be cut off by a time-out set too small.
inline constexpr std::uint64_t kMinTimeoutSecs = 5;
// Longest a network wait of a session goes without looking at `stop_requested`.
inline constexpr int kStopPollMs = 250;
// The time-out in seconds a session really uses for its settings.
std::uint64_t effective_timeout_secs(const ImapConfig& cfg);

struct MailboxInfo {
  std::string mailbox;
  std::uint32_t uid_validity = 0;
  std::uint32_t exists = 0;
  bool read_only = false;
};

struct ImapListItem {
  std::int64_t received_ms = 0;
  std::uint32_t uid = 0;
  std::uint32_t size = 0;
  bool flagged = false;
};

// Kinds in the order the mail account code maps them to its messages.
enum class ImapErrorKind { Auth, Connect, Tls, Timeout, NotReadOnly, Protocol };

struct ImapError {
  ImapErrorKind kind = ImapErrorKind::Protocol;
  std::string text;  // empty for Timeout and NotReadOnly
};

// Name of a kind ("Auth", "Connect", ...), for logs and tests.
const char* imap_error_kind_name(ImapErrorKind kind);

template <typename T>
using ImapResult = std::expected<T, ImapError>;

// Text of every operation called before `open` or after `logout`.
inline constexpr const char* kNotOpenedText = "还没有打开邮箱";

// A read-only session on one mailbox. Operations in their fixed order.
class ImapSession {
 public:
  virtual ~ImapSession() = default;
  // Connects, logs in and examines the mailbox read-only; replaces an earlier
  // connection only on success.
  virtual ImapResult<MailboxInfo> open() = 0;
  // Messages received at or after `since_ms` (and those without a date), by UID.
  virtual ImapResult<std::vector<ImapListItem>> list_since(std::int64_t since_ms) = 0;
  // The whole message, fetched without marking it read.
  virtual ImapResult<std::string> fetch_full(std::uint32_t uid) = 0;
  // Whole messages of several UIDs in one exchange, each fetched without
  // marking it read: one result per UID, in the order asked. A failed exchange
  // gives its error for every UID. Nothing at all from a session that fetches
  // one message at a time (the default).
  virtual std::vector<ImapResult<std::string>> fetch_full_many(const std::vector<std::uint32_t>& uids);
  // The header section of the message, fetched without marking it read.
  virtual ImapResult<std::string> fetch_header(std::uint32_t uid) = 0;
  // Says goodbye and closes; never fails; the session can be opened again.
  virtual void logout() = 0;
};

// An unconnected session on "INBOX" that owns the settings.
std::unique_ptr<ImapSession> new_imap_session(ImapConfig cfg);

}  // namespace qv::mail
