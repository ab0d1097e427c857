// The IMAP protocol client of a session: tags and writes command lines, reads
// whole responses (literals included) through an 8192-byte buffer, and parses the
// few answers a read-only session needs (EXAMINE data, SEARCH, FETCH items). It
// writes each command line whole in one write, so the guard below sees it whole.
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-mail/imap_guard.h"

namespace qv::mail {

// A failure of the protocol client: an I/O failure (guard and budget included),
// a NO or BAD answer, or any other trouble (unexpected or unreadable answer).
struct WireError {
  enum class Kind { Io, No, Bad, Other } kind = Kind::Other;
  IoError io;
  std::string text;
};

template <typename T>
using WireResult = std::expected<T, WireError>;

// The answer to one command: the untagged responses in order (raw bytes without
// the leading "* ", literals inlined) and the tagged OK's response code, if any.
struct WireAnswer {
  std::vector<std::string> untagged;
  std::string ok_code;  // e.g. "READ-ONLY", upper case, without brackets
};

// One FETCH response's items.
struct FetchItems {
  std::optional<std::uint32_t> uid;
  std::vector<std::string> flags;
  std::optional<std::int64_t> internal_date_ms;
  std::optional<std::uint32_t> size;
  // Section key in upper case ("BODY[]", "BODY[HEADER]") to its bytes; NIL is left out.
  std::map<std::string, std::string> sections;
};

// Read buffer size: one page of answer bytes per read of the stream below.
inline constexpr std::size_t kWireBufferBytes = 8192;

class ImapWire {
 public:
  explicit ImapWire(std::unique_ptr<ByteStream> stream);
  // Reads the greeting; a BYE or anything but OK/PREAUTH fails.
  WireResult<void> read_greeting();
  // Sends "<tag> <command>\r\n" and reads until the tagged answer; NO and BAD fail.
  WireResult<WireAnswer> command(std::string_view command);
  // Like command(), but the line is wiped from memory after sending (it holds a secret).
  WireResult<WireAnswer> secret_command(std::string& command);
  ByteStream& stream() { return *stream_; }

 private:
  WireResult<std::string> read_response();
  IoResult<std::string> read_line();
  IoResult<void> read_exact(std::string& out, std::uint64_t n);
  IoResult<void> fill();
  WireResult<WireAnswer> finish(const std::string& tag);

  std::unique_ptr<ByteStream> stream_;
  std::uint64_t next_tag_ = 1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Parses "n FETCH (...)" (without "* "); nothing when it is not a FETCH response.
// A FETCH response that cannot be read gives an error text.
std::expected<std::optional<FetchItems>, std::string> parse_fetch(std::string_view untagged);
// The numbers of "SEARCH n n n"; nothing when it is not a SEARCH response.
std::optional<std::vector<std::uint32_t>> parse_search(std::string_view untagged);
// An IMAP date-time "dd-Mon-yyyy hh:mm:ss +zzzz" as Unix milliseconds.
std::optional<std::int64_t> parse_internal_date(std::string_view text);
// Quotes a text as an IMAP quoted string; nothing when it holds CR, LF or NUL.
std::optional<std::string> imap_quote(std::string_view text);

}  // namespace qv::mail
