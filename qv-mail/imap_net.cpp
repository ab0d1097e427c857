// TLS over TCP with OpenSSL. Verification is always on: the peer's chain must end
// in a trusted root and its certificate must name the host (or IP) asked for.
#include "qv-mail/imap_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "qv-mail/text.h"

namespace qv::mail {

// Turns a host name and port into a verified TLS byte stream in which no wait ignores a closing
// program. resolve_server yields the addresses that connect_any tries in turn, and the connected
// socket goes to make_tls_stream together with a context from make_tls_context. The handshake is
// not done there: TlsStream runs it on the first read or write, so certificate errors surface at
// that point. Socket waits, for connecting as well as for TLS, go through wait_socket, which polls
// in short slices and asks the stop callback between them; name lookups do the same with the
// resolver's own wait.
class TlsContext {
 public:
  SSL_CTX* ctx = nullptr;
};

void TlsContextDeleter::operator()(TlsContext* c) const {
  if (c) SSL_CTX_free(c->ctx);
  delete c;
}

namespace {

// Lowest protocol accepted: older versions have known weaknesses.
constexpr int kMinTlsVersion = TLS1_2_VERSION;

// Takes the oldest entry of this thread's OpenSSL error queue, normally the root cause, and
// empties the rest so that a later call cannot report a stale error. The fallback serves when the
// queue is empty.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Writing to a socket the peer closed raises SIGPIPE, which would end the whole
// program; block it on this thread around TLS writes and drop a pending one.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending here was raised before this block, so it belongs to someone else
    // and the destructor must leave it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // The zero time-out makes this take the pending signal without waiting. It has to happen
        // before the old mask returns, since unblocking a pending SIGPIPE would deliver it and end
        // the program.
        timespec zero{0, 0};
        sigtimedwait(&set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

// Sorts an errno value into the kinds a caller can tell apart. EPIPE arrives here as an ordinary
// error because SigpipeBlock holds back the signal that would come with it.
IoError errno_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return {IoKind::WouldBlock, std::strerror(err)};
  if (err == ETIMEDOUT) return {IoKind::TimedOut, std::strerror(err)};
  if (err == ECONNRESET || err == EPIPE || err == ECONNABORTED) return {IoKind::ConnectionReset, std::strerror(err)};
  return {IoKind::Other, std::strerror(err)};
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

enum class Wait { Ready, TimedOut, Stopped, Failed };

// Waits until the socket is ready for `events`, at most `timeout`, in slices of
// kStopPollMs so that a closing program is noticed. Failed leaves errno set.
Wait wait_socket(int fd, short events, std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so slices and interrupted polls do not lengthen the wait. A 30 s
  // time-out is spent in about 120 slices of 250 ms.
  const auto deadline = clock::now() + timeout;
  for (;;) {
    // Asked before the clock and before the first poll, so a stop that is already set wins even
    // when the socket is ready.
    if (stop && stop()) return Wait::Stopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    const auto slice = std::min<std::int64_t>(left.count(), kStopPollMs);
    pollfd p{fd, events, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(slice));
    if (pr > 0) return Wait::Ready;  // errors and hang-ups show in the next call
    // A slice that ran out (0) or a signal (EINTR) only leads to another round, where the stop and
    // the deadline are looked at again.
    if (pr < 0 && errno != EINTR) return Wait::Failed;
  }
}

// Owns the SSL object and the socket. Since the socket is non-blocking, each TLS call may stop
// halfway; read, write_all and handshake therefore share one loop: call, let wait_or_fail wait,
// call again. The time-out applies to each single wait, not to the whole operation, so a slow but
// steady peer can take longer in total.
class TlsStream final : public ByteStream {
 public:
  TlsStream(SSL* ssl, int fd, std::chrono::milliseconds timeout, std::function<bool()> stop)
      : ssl_(ssl), fd_(fd), timeout_(timeout), stop_(std::move(stop)) {}
  ~TlsStream() override {
    // Closing without close_notify: nothing more is ever sent on teardown.
    SSL_free(ssl_);
    ::close(fd_);
  }

  // Returns as soon as some bytes are there, possibly fewer than `n`. A peer that closes the
  // connection shows up as an UnexpectedEof failure; the result 0 comes only from asking for 0
  // bytes.
  IoResult<std::size_t> read(char* buf, std::size_t n) override {
    if (auto hs = handshake(); !hs) return std::unexpected(hs.error());
    if (n == 0) return 0;
    SigpipeBlock block;  // reading may answer the peer (alerts, key updates)
    for (;;) {
      std::size_t got = 0;
      // OpenSSL may report a system failure without setting errno. Clearing it first lets
      // failure() read a remaining 0 as a connection that simply ended.
      errno = 0;
      const int rc = SSL_read_ex(ssl_, buf, n, &got);
      if (rc == 1) return got;
      if (auto w = wait_or_fail(rc); !w) return std::unexpected(w.error());
    }
  }

  IoResult<void> write_all(std::string_view bytes) override {
    if (auto hs = handshake(); !hs) return hs;
    SigpipeBlock block;
    while (!bytes.empty()) {
      std::size_t put = 0;
      errno = 0;
      const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put);
      if (rc == 1) {
        bytes.remove_prefix(put);
        continue;
      }
      // A write held back for want of room is repeated with the same bytes.
      if (auto w = wait_or_fail(rc); !w) return std::unexpected(w.error());
    }
    return {};
  }

 private:
  // Runs once, on the first read or write, and returns at once after it has succeeded.
  // wait_or_fail may ask for either direction, because a handshake both sends and receives.
  IoResult<void> handshake() {
    if (done_) return {};
    SigpipeBlock block;
    for (;;) {
      errno = 0;
      const int rc = SSL_connect(ssl_);
      if (rc == 1) {
        done_ = true;
        return {};
      }
      auto w = wait_or_fail(rc);
      if (w) continue;
      IoError err = w.error();
      // A rejected certificate otherwise appears only as a general TLS failure. The verification
      // result names the real reason, such as an expired certificate or a host name mismatch, so
      // it replaces the text and the kind.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        err.kind = IoKind::Other;
        err.text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      }
      return std::unexpected(err);
    }
  }

  // After a TLS call that did not complete: waits for the socket when the call
  // only lacked data or room (success means: call it again), fails otherwise.
  IoResult<void> wait_or_fail(int rc) {
    // Saved first, because the calls that follow may change errno.
    const int saved = errno;
    const int kind = SSL_get_error(ssl_, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return std::unexpected(failure(kind, saved));
    // SSL_get_error also looks at the thread's error queue, so an entry left there could make the
    // repeated call look like a failure.
    ERR_clear_error();
    switch (wait_socket(fd_, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout_, stop_)) {
      case Wait::Ready: return {};
      case Wait::TimedOut: return std::unexpected(IoError{IoKind::TimedOut, "timed out"});
      // The program is closing: the wait ends as one that ran out of time.
      case Wait::Stopped: return std::unexpected(IoError{IoKind::TimedOut, "stopped"});
      case Wait::Failed: return std::unexpected(errno_error(errno));
    }
    return std::unexpected(IoError{IoKind::Other, "TLS failure"});
  }

  // Maps a TLS call that cannot be repeated to an IoError. `saved` is the errno right after that
  // call, and each path leaves the error queue empty.
  IoError failure(int kind, int saved) {
    // The peer ended the TLS session in order, with close_notify.
    if (kind == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return {IoKind::UnexpectedEof, "服务器关闭了连接"};
    }
    if (kind == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      if (saved == 0) return {IoKind::UnexpectedEof, "服务器断开了连接"};
      return errno_error(saved);
    }
    // Only peeked at, so that the entry is still queued for openssl_error_text below. This reason
    // means the peer dropped the connection without close_notify, which is reported like any other
    // lost connection.
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return {IoKind::UnexpectedEof, "服务器断开了连接"};
    }
    if (saved == EAGAIN || saved == EWOULDBLOCK) {
      ERR_clear_error();
      return {IoKind::WouldBlock, std::strerror(saved)};
    }
    return {IoKind::Other, openssl_error_text("TLS failure")};
  }

  SSL* ssl_;
  int fd_;
  std::chrono::milliseconds timeout_;
  std::function<bool()> stop_;
  bool done_ = false;
};

}  // namespace

// Accepts an IP address or a DNS name of at most 253 characters with labels of 1 to 63 letters,
// digits, '-' or '_', where no label starts or ends with '-'. One trailing dot is allowed. Names
// outside ASCII are refused.
bool is_valid_server_name(std::string_view host) {
  const std::string h(host);
  if (is_ip_literal(h)) return true;
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // `<=` lets an empty last label be seen: "a.." loses one dot and becomes "a.", whose second
  // label starts at 2, equal to the size, and is refused as empty. For "a.b" the start goes 0, 2,
  // 4 and the loop ends.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = is_ascii_letter(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c)) ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

namespace {

// One name lookup handed to the resolver. It lives on the heap because a lookup
// the resolver has already started cannot be withdrawn: when the program closes
// during one, it is left to the resolver, which still writes into it.
struct NameLookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  // Points into `host`, `port` and `hints` above, so those must stay unchanged and alive until the
  // resolver is done.
  gaicb request{};
};

// Copies the addresses out of the resolver's list, in its order, so the caller can free the list
// straight away.
std::vector<SocketAddress> addresses_of(const addrinfo* res) {
  std::vector<SocketAddress> addrs;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    SocketAddress sa;
    std::memcpy(&sa.addr, a->ai_addr, a->ai_addrlen);
    sa.len = a->ai_addrlen;
    addrs.push_back(sa);
  }
  return addrs;
}

}  // namespace

std::expected<std::vector<SocketAddress>, ResolveFailure> resolve_server(const std::string& host, std::uint16_t port,
                                                                         const std::function<bool()>& stop) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (is_ip_literal(host)) {
    // Numeric flags keep getaddrinfo from asking any name server, so this call does not need to
    // watch the stop.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return std::unexpected(ResolveFailure::NotFound);
    auto addrs = addresses_of(res);
    ::freeaddrinfo(res);
    return addrs;
  }
  auto lookup = std::make_unique<NameLookup>();
  lookup->host = host;
  lookup->port = service;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return std::unexpected(ResolveFailure::NotFound);
  for (;;) {
    const int state = ::gai_error(&lookup->request);
    if (state == 0) break;
    // Every other lookup error, temporary ones included, is reported as NotFound.
    if (state != EAI_INPROGRESS) return std::unexpected(ResolveFailure::NotFound);
    if (stop && stop()) {
      // Three outcomes: cancelled, and the request is freed with `lookup`; already finished, and a
      // successful result list must be freed here; or still running, and the memory must be given
      // up, because freeing it would let the resolver write into released storage.
      const int cancelled = ::gai_cancel(&lookup->request);
      if (cancelled == EAI_ALLDONE && ::gai_error(&lookup->request) == 0) ::freeaddrinfo(lookup->request.ar_result);
      if (cancelled == EAI_NOTCANCELED) (void)lookup.release();  // the resolver still owns it
      return std::unexpected(ResolveFailure::Stopped);
    }
    // The nanosecond field must stay below one second: 250 ms gives 250,000,000. A kStopPollMs of
    // 1000 or more would need the seconds field too.
    const timespec slice{0, static_cast<long>(kStopPollMs) * 1'000'000L};
    const gaicb* const waiting[1] = {&lookup->request};
    (void)::gai_suspend(waiting, 1, &slice);
  }
  auto addrs = addresses_of(lookup->request.ar_result);
  ::freeaddrinfo(lookup->request.ar_result);
  return addrs;
}

// Tries the addresses in order and returns the first connected socket, which the caller then owns.
// Each address gets the full time-out, so three silent ones at 30 s take about 90 s. When all
// fail, the last failure is the one reported.
std::expected<int, ConnectFailure> connect_any(const std::vector<SocketAddress>& addrs,
                                               std::chrono::milliseconds timeout,
                                               const std::function<bool()>& stop) {
  ConnectFailure last;
  for (const SocketAddress& a : addrs) {
    const int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = {ConnectFailure::Kind::Failed, std::strerror(errno)};
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    int err = rc == 0 ? 0 : errno;
    bool stopped = false;
    if (rc != 0 && err == EINPROGRESS) {
      switch (wait_socket(fd, POLLOUT, timeout, stop)) {
        case Wait::Ready: {
          // Ready only means the attempt is over. SO_ERROR tells how it ended: 0 for connected,
          // otherwise the errno of the failure.
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
        case Wait::Stopped:
          stopped = true;
          err = ETIMEDOUT;
          break;
        case Wait::TimedOut: err = ETIMEDOUT; break;
        case Wait::Failed: err = errno; break;
      }
    }
    if (err == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    if (err == ETIMEDOUT) {
      last = {ConnectFailure::Kind::TimedOut, std::strerror(err)};
    } else {
      last = {ConnectFailure::Kind::Failed, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
    }
    // Without this check a closing program would go on to the next address. The stop is reported
    // as a time-out, as in TlsStream.
    if (stopped || (stop && stop())) return std::unexpected(ConnectFailure{ConnectFailure::Kind::TimedOut, "stopped"});
  }
  return std::unexpected(last);
}

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The rest below a second, in microseconds: 2500 ms becomes 2 s and 500,000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<TlsContextPtr, std::string> make_tls_context(const std::optional<std::string>& extra_roots_pem) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return std::unexpected(openssl_error_text("cannot create TLS client configuration"));
  TlsContextPtr ctx(new TlsContext{raw});
  SSL_CTX_set_min_proto_version(raw, kMinTlsVersion);
  // With no callback, OpenSSL's own verdict stands: a chain that does not verify ends the
  // handshake.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Failing to load the system's roots is not an error here; verification stays on, so servers are
  // then accepted only through the extra roots. Those are added to the system's roots and do not
  // replace them.
  if (SSL_CTX_set_default_verify_paths(raw) != 1) ERR_clear_error();
  if (extra_roots_pem) {
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    BIO* bio = BIO_new_mem_buf(extra_roots_pem->data(), static_cast<int>(extra_roots_pem->size()));
    if (!bio) return std::unexpected(openssl_error_text("cannot read extra root certificates"));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
        const unsigned long e = ERR_peek_last_error();
        // The PEM reader reports the end of the text as "no start line". Text without any section
        // therefore adds no roots and still succeeds, while a damaged section fails the whole
        // call.
        if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;  // no further section
        }
        BIO_free(bio);
        return std::unexpected(openssl_error_text("cannot read extra root certificates"));
      }
      std::string section = name;
      std::string failure;
      // Sections of other types, such as a key, are skipped.
      if (section == "CERTIFICATE") {
        // d2i_X509 moves the pointer it is given, so a copy is passed and `data` stays valid for
        // OPENSSL_free.
        const unsigned char* p = data;
        X509* cert = d2i_X509(nullptr, &p, len);
        if (!cert) {
          failure = openssl_error_text("invalid certificate in extra roots");
        } else {
          if (X509_STORE_add_cert(store, cert) != 1) failure = openssl_error_text("certificate refused by the root store");
          // The store keeps its own reference to the certificate; this drops only ours.
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (!failure.empty()) {
        BIO_free(bio);
        return std::unexpected(failure);
      }
    }
    BIO_free(bio);
  }
  return ctx;
}

// Takes over `fd` in every case: it is closed on failure and otherwise belongs to the stream.
// Nothing is sent yet. The SSL object holds its own reference to the SSL_CTX, so the stream may
// outlive `ctx`.
std::expected<std::unique_ptr<ByteStream>, std::string> make_tls_stream(const TlsContext& ctx, int fd,
                                                                        const std::string& host,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::function<bool()> stop) {
  ERR_clear_error();
  // Every wait is a poll of its own (bounded, watching the stop), never a
  // blocking call.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  SSL* ssl = SSL_new(ctx.ctx);
  if (!ssl) {
    ::close(fd);
    return std::unexpected(openssl_error_text("cannot create TLS client connection"));
  }
  bool ok = SSL_set_fd(ssl, fd) == 1;
  if (ok && is_ip_literal(host)) {
    // An address is matched against the certificate's IP entries, and no server name is sent, as
    // the SNI extension carries only DNS names.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else if (ok) {
    // Two separate jobs: the first call tells the server which certificate to present, the second
    // makes verification demand that the certificate names this host. Without the second, any
    // certificate from a trusted root would pass.
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    std::string text = openssl_error_text("cannot set up TLS client connection");
    SSL_free(ssl);
    ::close(fd);
    return std::unexpected(text);
  }
  return std::unique_ptr<ByteStream>(new TlsStream(ssl, fd, timeout, std::move(stop)));
}

}  // namespace qv::mail
