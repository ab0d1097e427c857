// File-system calls here are direct: it runs in a process of its own (the reader).
// The confinement probe of test builds (see probe.h).
#include "qv-parser/reader/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

// Runs the steps listed in a marked text file inside the reader process and gathers one answer
// line for each. The reader's main loop calls probe_if_marked before parse_file, once any
// confinement is in force, so the steps meet the limits a real document would. Each line is split
// into a verb and an argument, run_step makes the real system calls, and outcome words the result.
extern char** environ;

namespace qv::parser {
namespace {

std::string outcome(bool done, int err) { return done ? "done" : std::string("refused (") + std::strerror(err) + ")"; }

std::string run_step(const std::string& verb, const std::string& arg) {
  if (verb == "open") {
    const int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = errno;
    char c;
    // An empty file counts as done, since read returns 0; a directory may open, but its read
    // fails.
    const bool done = fd >= 0 && ::read(fd, &c, 1) >= 0;
    if (fd >= 0) ::close(fd);
    return outcome(done, fd >= 0 ? errno : err);
  }
  if (verb == "write") {
    // O_EXCL refuses a file that already exists, so each run needs a new path; the created file
    // stays behind.
    const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int err = errno;
    const bool done = fd >= 0 && ::write(fd, "x", 1) == 1;
    if (fd >= 0) ::close(fd);
    return outcome(done, fd >= 0 ? errno : err);
  }
  if (verb == "connect") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome(false, errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(arg)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Needs a listener on the port: without one, even an unconfined reader is refused.
    const bool done = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      ::send(fd, "probe", 5, MSG_NOSIGNAL) == 5;
    const int err = errno;
    ::close(fd);
    return outcome(done, err);
  }
  if (verb == "exec") {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(arg.c_str()), nullptr};
    // posix_spawn returns its error number, so rc is reported and not errno.
    const int rc = ::posix_spawn(&pid, arg.c_str(), nullptr, nullptr, argv, environ);
    if (rc == 0) {
      int status = 0;
      (void)::waitpid(pid, &status, 0);
      // A child that could not run its program ends 127.
      return outcome(WIFEXITED(status) && WEXITSTATUS(status) != 127, EACCES);
    }
    return outcome(false, rc);
  }
  if (verb == "env") {
    std::string names;
    for (char** e = environ; e && *e; ++e) {
      const std::string_view v = *e;
      // Entries A=1 and B=2 give "done (A B)"; values are left out.
      names += (names.empty() ? "" : " ") + std::string(v.substr(0, v.find('=')));
    }
    return names.empty() ? "refused (empty)" : "done (" + names + ")";
  }
  return "unknown step";
}

}  // namespace

std::optional<ParseResult<ParsedDocument>> probe_if_marked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Nothing returned here sends the document on to parse_file.
  if (!text.starts_with(kProbeMark)) return std::nullopt;
  std::istringstream lines(text.substr(kProbeMark.size()));
  std::string line;
  std::string report;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    // Only the first space splits: "open /a b" gives the path "/a b", and "env" gives an empty
    // argument.
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    report += line + ": " + run_step(verb, arg) + "\n";
  }
  return build_parsed_document({report}, std::nullopt, std::nullopt, false, std::nullopt, false);
}

}  // namespace qv::parser
