// Fixtures of the mail tests: temporary folders, a test certificate authority and
// server certificate made with the openssl program, a scripted TLS IMAP peer for
// the misbehaving servers, and a private Dovecot on 127.0.0.1.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace qv::mail::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a program with no standard input; its output goes to `log`. Returns the exit code.
int run_program(const std::vector<std::string>& argv, const fs::path& log, std::string* output = nullptr);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);

// The zone mark a saved file carries, read from the file itself (never through
// a link); "" when it has none.
std::string zone_mark_of(const fs::path& p);

// The moment as a message's Date header wants it ("Mon, 14 Dec 2026 15:30:00 +0000").
std::string date_header(int64_t secs);

// A certificate authority and a server certificate for 127.0.0.1 and localhost,
// made once per test program.
struct TestPki {
  fs::path dir;
  std::string ca_pem;
  fs::path server_cert;
  fs::path server_key;
};
const TestPki& test_pki();

// One accepted TLS connection of the scripted peer.
class ScriptedPeer;
class PeerConn {
 public:
  PeerConn(SSL* ssl, int fd, ScriptedPeer* owner) : ssl_(ssl), fd_(fd), owner_(owner) {}
  ~PeerConn();
  void send(std::string_view bytes);
  // The next line without its CR LF; nothing when the client closed or went quiet.
  std::optional<std::string> line();
  // Reads lines until a command arrives; answers nothing. Returns (tag, command upper-cased word..., whole line).
  struct Command {
    std::string tag;
    std::string line;  // after the tag
  };
  std::optional<Command> command();
  // Ends the connection without a TLS goodbye.
  void close();
  // Ends the connection with a TCP reset.
  void reset();

 private:
  SSL* ssl_;
  int fd_;
  ScriptedPeer* owner_;
  std::string buf_;
};

// A TLS server on 127.0.0.1 that runs a script for every connection it accepts
// and records every line the client sent.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConn&)>;
  explicit ScriptedPeer(Script script, bool tls_handshake = true);
  ~ScriptedPeer();
  std::uint16_t port() const { return port_; }
  // Lines received so far from all connections.
  std::vector<std::string> received();
  int connections() const { return connections_.load(); }
  void record(std::string line);

 private:
  void run();
  Script script_;
  bool tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// The usual opening of a well-behaved server: greeting, LOGIN OK, EXAMINE read-only
// with 3 messages. Returns false when the client stopped early.
bool serve_opening(PeerConn& c, const std::string& examine_code = "READ-ONLY");

// Dovecot started for one test: TLS with the test certificates, one passwd-file
// user, a maildir the test seeds before start.
class Dovecot {
 public:
  static constexpr const char* kUser = "tester@example.test";
  static constexpr const char* kPassword = "pa ss\"wörd";
  Dovecot();
  ~Dovecot();
  // The user's password from the next start on (kPassword until then).
  void set_password(std::string password) { password_ = std::move(password); }
  // Puts a message into the maildir's cur folder with the flags letters given
  // ("" unseen, "S" seen, "F" flagged) and the arrival time as file time.
  void seed(const std::string& raw, const std::string& flags, std::int64_t arrival_secs);
  // Starts the server; false (with the reason in `error`) when it cannot run here.
  bool start(std::string& error);
  std::uint16_t port() const { return port_; }
  // The server's own view: uid to flags (without \Recent), by doveadm, plus the
  // maildir file names. Compared before and after a session.
  std::string state();
  const fs::path& dir() const { return tmp_.path(); }
  // Every command line the server received in all sessions so far (its raw log).
  std::string commands_received();
  // Gives INBOX a new UIDVALIDITY, as a server does when it rebuilds a mailbox.
  bool set_uid_validity(std::uint32_t value);

 private:
  TempDir tmp_;
  fs::path maildir_;
  std::string password_ = kPassword;
  std::uint16_t port_ = 0;
  int pid_ = -1;
  int seq_ = 0;
};

}  // namespace qv::mail::test
