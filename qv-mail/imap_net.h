// The network under an IMAP session: the TLS settings (the system's public roots
// plus the caller's extra roots), server-name checks, resolving and connecting
// with bounded time-outs, and the TLS byte stream. Failures carry the texts the
// session passes on to its caller. One stream is used by one thread at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-mail/imap.h"
#include "qv-mail/imap_guard.h"

namespace qv::mail {

// True when the host is an IP address literal or a well-formed DNS name.
bool is_valid_server_name(std::string_view host);

// One resolved socket address.
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Why a server's name gave no address: the resolver found none (or failed),
// or the program closed during the lookup.
enum class ResolveFailure { NotFound, Stopped };

// The socket addresses of `host` at `port`. An address literal is read at once;
// a name goes to the system resolver (whose own time-outs bound it) on the
// resolver's helper thread while this thread looks at `stop` every
// kStopPollMs. A lookup given up on is left to end by itself.
std::expected<std::vector<SocketAddress>, ResolveFailure> resolve_server(const std::string& host, std::uint16_t port,
                                                                         const std::function<bool()>& stop = {});

// Why no connection was made: no address tried, the last attempt timed out, or
// the last attempt failed with a description.
struct ConnectFailure {
  enum class Kind { NoAddress, TimedOut, Failed } kind = Kind::NoAddress;
  std::string text;
};

// Tries the addresses in order, each with `timeout`; the first connection made is
// returned as a blocking socket with close-on-exec set. Once `stop` says true
// (looked at every kStopPollMs) no further wait is made: the attempt ends as
// timed out.
std::expected<int, ConnectFailure> connect_any(const std::vector<SocketAddress>& addrs,
                                               std::chrono::milliseconds timeout,
                                               const std::function<bool()>& stop = {});

// TLS client settings: trusted roots and verification. Opaque.
class TlsContext;
struct TlsContextDeleter {
  void operator()(TlsContext* ctx) const;
};
using TlsContextPtr = std::unique_ptr<TlsContext, TlsContextDeleter>;

// Builds the settings from the system roots and the optional PEM text; a PEM
// text that cannot be read or a refused certificate gives the TLS library's text.
std::expected<TlsContextPtr, std::string> make_tls_context(const std::optional<std::string>& extra_roots_pem);

// A TLS client stream over a connected socket; the handshake runs on first use.
// Owns the socket, which it switches to non-blocking. Each wait for the peer
// (handshake, read, write) ends after `timeout` without progress, or as soon
// as `stop` says true (looked at every kStopPollMs), with IoKind::TimedOut.
// Destroying it closes the socket without sending anything.
std::expected<std::unique_ptr<ByteStream>, std::string> make_tls_stream(const TlsContext& ctx, int fd,
                                                                        const std::string& host,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::function<bool()> stop = {});

// Sets the read and write time-outs of a socket; failures are ignored.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

}  // namespace qv::mail
