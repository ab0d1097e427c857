// Commands that wait on a server end as the program closes: each waits on a
// loopback server that takes the connection and never says a word, the stop
// flag is set, and the command answers long before its own time-out would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/json_read.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/commands/dispatch.h"
#include "qv-core/core/core.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1: it takes each connection and never reads or
// sends a byte.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (int fd : taken_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits for the next connection, at most `limit`, and keeps it open:
  // whoever made it now waits on this server.
  bool take_connection(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    taken_.push_back(fd);
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<int> taken_;
  std::uint16_t port_ = 0;
};

TEST(NetworkClose, CommandsWaitingOnASilentServerEndAtTheClose) {
  SilentServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* cmd;
    std::string args;
  };
  const Case cases[] = {
      // The session's own time-out is 30 s.
      {"mail.test", R"({"kind":"imap","address":"a@example.test","password":"abcdefghijklmnop",)"
                    R"("host":"127.0.0.1","port":)" + port + "}"},
      // The feed allows 5 s to connect and 20 s between bytes.
      {"update.check", R"({"manual":true})"},
  };
  // This test build honours the feed address switch.
  setenv("QV_UPDATE_URL", ("https://127.0.0.1:" + port + "/feed.json").c_str(), 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cmd);
    testing::ScratchDir dir;
    auto services = assemble_core_services();
    auto opened = open_core(dir.path(), services);
    ASSERT_TRUE(opened.has_value()) << opened.error().msg;
    std::shared_ptr<CoreState> core = *opened;
    auto args = json_value_from_str(k.args);
    ASSERT_TRUE(args.has_value());
    std::promise<CommandReply> reply;
    auto answered = reply.get_future();
    std::thread caller([&] { reply.set_value(dispatch_command(core, services->command, k.cmd, *args)); });
    // The stop comes once the command waits on the server; the shortest
    // time-out that would end it otherwise is 20 s.
    EXPECT_TRUE(server.take_connection(60s)) << "the command never reached the server";
    core->stop = true;
    const bool ended = answered.wait_for(10s) == std::future_status::ready;
    caller.join();
    EXPECT_TRUE(ended);
  }
  unsetenv("QV_UPDATE_URL");
}

}  // namespace
}  // namespace qv
