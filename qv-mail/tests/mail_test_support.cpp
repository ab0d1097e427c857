/*
 * Gives the mail tests their surroundings: temporary directories, child programs, a throwaway
 * certificate authority and two kinds of IMAP server. The certificates are made once, by running
 * openssl, and both servers present the same server certificate. ScriptedPeer accepts connections
 * on its own thread and hands each one to the test's script as a PeerConn, which reports the lines
 * it reads back to the peer under a mutex. Dovecot runs the real server on a Maildir in a
 * temporary directory: seed messages, start it, let the client work, then compare the mailbox
 * state or read the commands it received.
 */
#include "mail_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/err.h>

#include "qv-mail/zone_mark.h"

#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qv::mail::test {

// mkdtemp replaces the X's in place, so it needs a writable string, and the finished name is read
// back from it.
TempDir::TempDir() {
  std::string tpl = (fs::temp_directory_path() / "qv-mail-test-XXXXXX").string();
  if (!::mkdtemp(tpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tpl;
  // Dovecot's unprivileged processes must be able to reach inside.
  ::chmod(path_.c_str(), 0755);
}

// The error_code form keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixed "+0000" is right because gmtime_r yields UTC: 0 gives "Thu, 01 Jan 1970 00:00:00
// +0000" in the C locale.
std::string date_header(int64_t secs) {
  char date[64];
  const time_t t = secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return date;
}

// The stream is closed on return, so a program started next can read the bytes.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the attribute of the link itself if `p` is a symbolic link. The value carries no
// terminating null, hence the explicit length. A missing attribute, or one longer than the buffer,
// gives an empty string.
std::string zone_mark_of(const fs::path& p) {
  char buf[128];
  const ssize_t n = ::lgetxattr(p.c_str(), kZoneMarkAttribute, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Returns the exit code, or -1 if the program could not be started or was ended by a signal.
// `output` receives the whole log, and stays untouched when the start fails.
int run_program(const std::vector<std::string>& argv, const fs::path& log, std::string* output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Duplicating the descriptor gives both streams one file position, so errors land between the
  // normal output instead of overwriting it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the call; the list must end with a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait while the child is still running, so only other errors end it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = read_file(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Built on the first call and shared afterwards. openssl makes a self-signed CA, then a server key
// with a request, then signs the request with the CA. If a step throws, the next call tries again.
const TestPki& test_pki() {
  static const TestPki pki = [] {
    TestPki p;
    static TempDir dir;  // lives as long as the test program
    p.dir = dir.path();
    const fs::path log = p.dir / "openssl.log";
    const std::string d = p.dir.string();
    // Each run truncates the log, so the exception text holds only the output of the command that
    // failed.
    auto run = [&](std::vector<std::string> argv) {
      if (run_program(argv, log) != 0) throw std::runtime_error("openssl failed: " + read_file(log));
    };
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt",
         "-days", "3", "-subj", "/CN=Mail Test CA"});
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr",
         "-subj", "/CN=127.0.0.1"});
    write_file(p.dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/server.crt", "-days", "3", "-extfile", d + "/ext.cnf"});
    ::chmod((d + "/server.key").c_str(), 0644);
    p.ca_pem = read_file(p.dir / "ca.crt");
    p.server_cert = p.dir / "server.crt";
    p.server_key = p.dir / "server.key";
    return p;
  }();
  return pki;
}

// ---- scripted peer ----

PeerConn::~PeerConn() {
  // SSL_free neither closes the descriptor nor sends a TLS closing alert, so the socket is closed
  // separately and the client just sees the connection end.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// Does nothing after reset(). Write errors are ignored, because a client that hangs up in the
// middle of a script is part of some tests.
void PeerConn::send(std::string_view bytes) {
  if (fd_ < 0) return;
  if (!ssl_) {
    (void)!::write(fd_, bytes.data(), bytes.size());
    return;
  }
  std::size_t put = 0;
  while (!bytes.empty() && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1) bytes.remove_prefix(put);
}

// Blocks until a whole line has arrived and returns it without its line end. End of stream, an
// error or the receive timeout gives nullopt, and an unfinished line is not returned.
std::optional<std::string> PeerConn::line() {
  for (;;) {
    // The buffer is searched before reading, since one read may bring several lines; the rest
    // stays for the next call.
    const std::size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string l = buf_.substr(0, lf);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      buf_.erase(0, lf + 1);
      if (owner_) owner_->record(l);
      return l;
    }
    char chunk[4096];
    std::size_t got = 0;
    if (fd_ < 0) return std::nullopt;
    if (ssl_) {
      if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) return std::nullopt;
    } else {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      got = static_cast<std::size_t>(n);
    }
    buf_.append(chunk, got);
  }
}

// Splits at the first blank only: "a1 UID FETCH 1" becomes "a1" and "UID FETCH 1". A line without
// a blank is all tag.
std::optional<PeerConn::Command> PeerConn::command() {
  auto l = line();
  if (!l) return std::nullopt;
  const std::size_t sp = l->find(' ');
  if (sp == std::string::npos) return Command{*l, ""};
  return Command{l->substr(0, sp), l->substr(sp + 1)};
}

// Ends the connection in both directions but keeps the descriptor until the destructor, so its
// number cannot be reused while the script still holds this object.
void PeerConn::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void PeerConn::reset() {
  // Lingering switched on with a time of zero makes close send a TCP reset instead of an orderly
  // end.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  SSL_free(ssl_);
  ssl_ = nullptr;
  ::close(fd_);
  // Tells the destructor, send() and line() that there is no socket left.
  fd_ = -1;
}

// The socket is listening before the constructor returns, so a test may connect at once; the
// backlog holds the client until the thread accepts it.
ScriptedPeer::ScriptedPeer(Script script, bool tls_handshake) : script_(std::move(script)), tls_(tls_handshake) {
  const TestPki& pki = test_pki();
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx_, pki.server_cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key.c_str(), SSL_FILETYPE_PEM);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // sin_port stays 0, so the kernel picks a free port, which getsockname then reports.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 8);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because run() uses the socket and the TLS context set up above.
  thread_ = std::thread([this] { run(); });
}

// The thread must be joined before the socket and context it uses are released. A script still
// running has to finish first.
ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

std::vector<std::string> ScriptedPeer::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// Called on the peer's thread by PeerConn::line while the test may be calling received(), hence
// the lock in both.
void ScriptedPeer::record(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(std::move(line));
}

// Serves one connection at a time; a second client waits until the current script returns.
void ScriptedPeer::run() {
  // The client may go away while the script still writes.
  sigset_t set;
  // With SIGPIPE blocked in this thread, writing to a closed connection returns an error instead
  // of ending the test program.
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at `stop_` regularly even if no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that rejects the certificate counts as well.
    ++connections_;
    // After 20 seconds of silence a read fails, so a stuck client cannot hold up the script, and
    // with it the destructor, forever.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        // OpenSSL's error queue belongs to the thread, so errors left here would show up in the
        // next connection.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
    }
    // `conn` takes over `ssl` and `fd` and ends with this pass of the loop, so returning from the
    // script hangs up.
    PeerConn conn(ssl, fd, this);
    script_(conn);
  }
}

// Answers the first two commands with their own tags without checking what they are. An
// `examine_code` of "READ-ONLY" gives "OK [READ-ONLY] Examine completed". Returns false if the
// client leaves early.
bool serve_opening(PeerConn& c, const std::string& examine_code) {
  c.send("* OK [CAPABILITY IMAP4rev1] scripted peer ready\r\n");
  auto login = c.command();
  if (!login) return false;
  c.send(login->tag + " OK Logged in\r\n");
  auto ex = c.command();
  if (!ex) return false;
  c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 77] UIDs valid\r\n");
  c.send(ex->tag + " OK " + (examine_code.empty() ? "" : "[" + examine_code + "] ") + "Examine completed\r\n");
  return true;
}

// ---- Dovecot ----

namespace {
// The configuration needs a number before the server starts. Binding to port 0 lets the kernel
// choose one, and closing a socket that never listened frees it at once.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A uid without an account entry gives an empty name.
std::string user_name(uid_t uid) {
  passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "";
}
}  // namespace

// The path follows the "home/%u" pattern that start() configures. Dovecot writes raw logs only
// into a directory that already exists, so it is made here.
Dovecot::Dovecot() {
  maildir_ = tmp_.path() / "home" / kUser / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir_ / sub);
  fs::create_directories(tmp_.path() / "home" / kUser / "rawlog");
}

// Waits up to 100 times 50 ms, about 5 seconds, for an orderly end before killing the process. The
// server is gone before its directory is removed.
Dovecot::~Dovecot() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
}

// Builds a Maildir name whose part after ":2," holds the flags: with seq_ 1 and flags "S" it is
// "1700000001.M1P1.qvtest:2,S". The growing number keeps names unique.
void Dovecot::seed(const std::string& raw, const std::string& flags, std::int64_t arrival_secs) {
  ++seq_;
  const std::string name = std::to_string(1700000000 + seq_) + ".M" + std::to_string(seq_) + "P1.qvtest:2," + flags;
  const fs::path p = maildir_ / "cur" / name;
  write_file(p, raw);
  // Dovecot takes a Maildir message's arrival date from the file's modification time.
  timeval tv[2] = {{static_cast<time_t>(arrival_secs), 0}, {static_cast<time_t>(arrival_secs), 0}};
  ::utimes(p.c_str(), tv);
}

// Returns true only once the port accepts connections. Otherwise `error` says why, so a test can
// tell a missing installation from a failed start.
bool Dovecot::start(std::string& error) {
  if (::access("/usr/sbin/dovecot", X_OK) != 0) {
    error = "dovecot is not installed";
    return false;
  }
  const TestPki& pki = test_pki();
  const fs::path d = tmp_.path();
  fs::create_directories(d / "run");
  fs::create_directories(d / "state");
  // As root the mail processes run as nobody (Dovecot refuses mail access as
  // root); otherwise everything runs as the current user.
  uid_t mail_uid = ::getuid();
  gid_t mail_gid = ::getgid();
  std::string login_user = user_name(::getuid());
  std::string internal_user = login_user;
  if (::geteuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) {
      error = "no user nobody";
      return false;
    }
    mail_uid = nobody->pw_uid;
    mail_gid = nobody->pw_gid;
    login_user = ::getpwnam("dovenull") ? "dovenull" : "nobody";
    internal_user = ::getpwnam("dovecot") ? "dovecot" : "nobody";
    // What was seeded so far belongs to root and must be handed to the mail user. The iterator
    // does not visit "home" itself, so that is changed separately below.
    for (auto& e : fs::recursive_directory_iterator(d / "home")) {
      if (::chown(e.path().c_str(), mail_uid, mail_gid) != 0) {
      }
    }
    if (::chown((d / "home").c_str(), mail_uid, mail_gid) != 0) {
    }
  }
  write_file(d / "passwd", std::string(kUser) + ":{PLAIN}" + password_ + "::::::\n");
  port_ = free_port();
  std::string conf;
  conf += "base_dir = " + (d / "run").string() + "\n";
  conf += "state_dir = " + (d / "state").string() + "\n";
  conf += "log_path = " + (d / "dovecot.log").string() + "\n";
  conf += "protocols = imap\nlisten = 127.0.0.1\nssl = required\n";
  // The "<" makes Dovecot read the value from the file instead of taking the path as the value.
  conf += "ssl_cert = <" + pki.server_cert.string() + "\n";
  conf += "ssl_key = <" + pki.server_key.string() + "\n";
  conf += "auth_mechanisms = plain\n";
  conf += "default_login_user = " + login_user + "\n";
  conf += "default_internal_user = " + internal_user + "\n";
  // Lowers Dovecot's limits so that accounts with small ids may own mail.
  conf += "first_valid_uid = 1\nfirst_valid_gid = 1\n";
  conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + (d / "passwd").string() + "\n}\n";
  conf += "userdb {\n  driver = static\n  args = uid=" + std::to_string(mail_uid) + " gid=" + std::to_string(mail_gid) +
          " home=" + (d / "home").string() + "/%u\n}\n";
  conf += "mail_location = maildir:~/Maildir\n";
  // Records the traffic of each session, which commands_received() reads back.
  conf += "rawlog_dir = " + (d / "home").string() + "/%u/rawlog\n";
  // Port 0 switches the plain listener off, leaving TLS on `port_` as the only way in.
  conf += "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n    port = " +
          std::to_string(port_) + "\n    ssl = yes\n  }\n}\n";
  write_file(d / "dovecot.conf", conf);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (d / "dovecot.out").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const std::string cfg = (d / "dovecot.conf").string();
  // -F keeps Dovecot in the foreground, so the spawned pid is the server itself and can be waited
  // for and signalled.
  const char* argv[] = {"/usr/sbin/dovecot", "-F", "-c", cfg.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    error = "cannot start dovecot";
    return false;
  }
  pid_ = pid;
  // Polls for up to 200 times 50 ms, about 10 seconds, and gives up early if the process has
  // ended.
  for (int i = 0; i < 200; ++i) {
    if (port_open(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped, so the destructor must not signal this pid.
      pid_ = -1;
      error = "dovecot ended: " + read_file(out) + read_file(d / "dovecot.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error = "dovecot did not listen: " + read_file(d / "dovecot.log");
  return false;
}

// The ".in" files hold what clients sent. Directory order is unspecified, so they are sorted by
// name before being joined.
std::string Dovecot::commands_received() {
  std::string all;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(tmp_.path() / "home" / kUser / "rawlog")) {
    if (e.path().extension() == ".in") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) all += read_file(f);
  return all;
}

// Changes the value through doveadm with the server's own configuration. A new UIDVALIDITY tells
// clients that the UIDs they remember no longer hold.
bool Dovecot::set_uid_validity(std::uint32_t value) {
  const fs::path d = tmp_.path();
  return run_program({"doveadm", "-c", (d / "dovecot.conf").string(), "mailbox", "update", "-u", kUser,
                      "--uid-validity", std::to_string(value), "INBOX"},
                     d / "doveadm.log") == 0;
}

// Gives a text that can be compared before and after a client's visit to show that nothing in the
// mailbox changed.
std::string Dovecot::state() {
  const fs::path d = tmp_.path();
  std::string out;
  const int rc = run_program({"doveadm", "-c", (d / "dovecot.conf").string(), "fetch", "-u", kUser, "uid flags guid",
                              "mailbox", "INBOX", "all"},
                             d / "doveadm.log", &out);
  // The exit code is part of the text, so a failing doveadm does not look like an empty mailbox.
  std::string view = "rc=" + std::to_string(rc) + "\n";
  std::istringstream lines(out);
  std::string l;
  while (std::getline(lines, l)) {
    // \Recent belongs to whichever session looks first, not to the message.
    std::size_t at;
    while ((at = l.find("\\Recent")) != std::string::npos) l.erase(at, 7);
    view += l + "\n";
  }
  // The file names carry the flags, and the directory shows whether a message moved from "new" to
  // "cur", so changes on disk appear as well. Sorting makes two snapshots comparable.
  for (const char* sub : {"cur", "new", "tmp"}) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(maildir_ / sub)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (auto& n : names) view += std::string(sub) + "/" + n + "\n";
  }
  return view;
}

}  // namespace qv::mail::test
