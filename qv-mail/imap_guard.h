// The read-only guard and the reply budget of an IMAP session. GuardedStream sits
// between the TLS stream and the IMAP client: its write side lets a command line
// through only when it cannot change a mailbox (no SELECT, STORE, COPY, MOVE,
// EXPUNGE, APPEND, CREATE, DELETE, nor a fetch that marks a message read), and its
// read side bounds how many bytes a server may answer to one command. Refusals are
// I/O failures whose texts start with the shared prefixes below, which the session
// recognises when it classifies failures. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv-mail/imap.h"

namespace qv::mail {

// Prefix of every refusal of a mailbox-changing command.
inline constexpr std::string_view kReadOnlyGuardText = "览匣只读保护";
// Prefix of every failure caused by an answer larger than the budget.
inline constexpr std::string_view kSizeGuardText = "览匣大小保护";
// The full text of a reply over the size limit.
inline constexpr std::string_view kReplyTooLargeText = "览匣大小保护：服务器回复超过上限";
// Bytes one command and its whole answer may use: far above any message the
// account code fetches whole (30 MiB), small enough to bound memory per answer.
inline constexpr std::uint64_t kReplyBudgetBytes = 41'943'040;
// Characters of a command's arguments kept in a log line or refusal reason.
inline constexpr std::size_t kGuardLogChars = 120;

enum class IoKind { WouldBlock, TimedOut, PermissionDenied, InvalidData, ConnectionReset, UnexpectedEof, Other };

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// A byte stream below the IMAP client (TLS in production, memory in tests).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most `n` bytes; 0 means the peer closed the stream.
  virtual IoResult<std::size_t> read(char* buf, std::size_t n) = 0;
  // Writes every byte or fails.
  virtual IoResult<void> write_all(std::string_view bytes) = 0;
};

struct GuardCheck {
  enum class Verdict { NotCommand, Allowed, Refused };
  Verdict verdict = Verdict::NotCommand;
  std::string text;  // the log line when allowed, the reason when refused
};

// Decides whether one command line may reach the server.
GuardCheck check_read_only_command(std::string_view line);

// The guard and the budget over an inner stream. Owns the inner stream.
class GuardedStream final : public ByteStream {
 public:
  GuardedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<CommandLog> log);
  // Refuses the whole write when any line in it is refused; otherwise logs the
  // allowed lines, refills the budget when a command is among them, and sends.
  // The bytes of a literal an allowed command announced pass as its data.
  IoResult<void> write_all(std::string_view bytes) override;
  // Fails once the budget is used up; reads never more than what is left.
  IoResult<std::size_t> read(char* buf, std::size_t n) override;
  std::uint64_t budget_left() const { return budget_; }
  ByteStream& inner() { return *inner_; }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<CommandLog> log_;
  std::uint64_t budget_ = kReplyBudgetBytes;
  // Bytes still to come of a literal an allowed command announced, and the text
  // of that command so far, which the line after the literal continues.
  std::uint64_t literal_left_ = 0;
  std::string literal_command_;
};

}  // namespace qv::mail
