// What the single-instance listener tells a later start while a stop signal
// has been sent to the program but its signal thread has not yet taken it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <chrono>

#include "qv-core/platform/platform_instance.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The socket named in the data folder's lock by its holder.
fs::path socket_of(const fs::path& data) {
  std::ifstream in(data / "instance.lock");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("sock=", 0) == 0) return line.substr(5);
  return {};
}

// Asks the holder as a later start does; its answer's first line.
std::string ask(const fs::path& sock) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A name beginning with "@" is in the abstract namespace.
  const std::string name = sock.string();
  std::strncpy(addr.sun_path, name.c_str(), sizeof addr.sun_path - 1);
  socklen_t len = sizeof addr;
  if (!name.empty() && name[0] == '@') {
    addr.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  }
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && write(fd, "ping\n", 5) == 5) {
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got.substr(0, got.find('\n'));
}

// A program that serves and has a stop signal on its way is closing: a start
// told "ok" then would raise a window that is about to go, and nothing would
// stay open. Each row: the signal, or none.
TEST(InstanceAnswer, AServingProgramWithAStopSignalNotYetTakenSaysItIsClosing) {
  struct Row {
    int signal;  // 0: none sent
    const char* answer;
  };
  for (const Row row : {Row{0, "ok"}, Row{SIGTERM, "closing"}, Row{SIGINT, "closing"}}) {
    SCOPED_TRACE(row.signal);
    testing::ScratchDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path runtime = dir.path() / "run";
    fs::create_directories(data);
    fs::create_directories(runtime);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // As the program does from its first line: stop signals blocked in
      // every thread, here before the listener's thread starts.
      sigset_t stops;
      sigemptyset(&stops);
      sigaddset(&stops, SIGTERM);
      sigaddset(&stops, SIGINT);
      sigprocmask(SIG_BLOCK, &stops, nullptr);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      if (claim_single_instance(data, false, std::chrono::milliseconds(0)) != InstanceClaim::first) _exit(3);
      mark_instance_serving();
      if (row.signal != 0) kill(getpid(), row.signal);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(4);
      if (read(done[0], &c, 1) < 0) _exit(5);
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the first did not claim the data folder";
    EXPECT_EQ(ask(socket_of(data)), row.answer);
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(ready[0]);
    close(done[1]);
  }
}

}  // namespace
}  // namespace qv
