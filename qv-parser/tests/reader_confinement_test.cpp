// The confined reader: a marked document makes the reader run the steps a
// document that took it over would (read the library and the credential
// files, reach a listener on 127.0.0.1, write a file, start a program, read
// the environment), and each is refused, while documents, the mail attachment
// area's included, still read as before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "qv-parser/reader/probe.h"
#include "qv-parser/reader_process.h"
#include "support.h"

namespace qv::parser::test {
namespace {

// A listener on 127.0.0.1 that counts the connections that reached it.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Connections waiting in the backlog (all a refused step could have made).
  int reached() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_;
  int port_ = 0;
};

class ReaderConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data() / "mail-b-tmp");
    fs::create_directories(key_dir());
    fs::create_directories(docs());
    write(data() / "library.db", "SQLite format 3");
    write(data() / "credentials.bin", "sealed");
    write(key_dir() / "credentials.key", "key");
    set_reader_private_folders({data().string(), key_dir().string()}, {(data() / "mail-b-tmp").string()});
  }
  void TearDown() override { set_reader_private_folders({}, {}); }
  static void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path key_dir() const { return dir_.path() / "config" / "com.quarvel.odsk"; }
  fs::path docs() const { return dir_.path() / "docs"; }
  TempDir dir_;
};

// The layers the reader program says are in force on this machine.
std::string layers_in_force(const std::string& program) {
  FILE* p = ::popen((program + " --confinement").c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  return got ? std::string(buf) : std::string();
}

// The library and the credential files are kept from the reader by namespaces
// of its own, which some machines refuse (a chroot, user namespaces switched
// off): there the reader says so, and only the other layers are asked for.
bool private_files_hidden(const std::string& program) {
  return layers_in_force(program).find("namespaces") != std::string::npos;
}

TEST_F(ReaderConfinement, EveryStepOfATakenOverReaderIsRefused) {
  auto program = reader_program_path();
  ASSERT_TRUE(program) << "no reader program beside the PDF library";
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  const std::vector<std::string> steps = {
      "open " + (data() / "library.db").string(),
      "open " + (data() / "credentials.bin").string(),
      "open " + (key_dir() / "credentials.key").string(),
      "connect " + std::to_string(listener.port()),
      "write " + (data() / "planted.txt").string(),
      "write " + (docs() / "planted.txt").string(),
      "write /tmp/qv-reader-planted-" + std::to_string(::getpid()),
      "exec /bin/true",
      "env",
  };
  std::string probe(kProbeMark);
  for (const std::string& s : steps) probe += s + "\n";
  write(docs() / "probe.txt", probe);

  const bool hidden = private_files_hidden(*program);
  DocumentReaders readers(*program, kReaderMemoryLimit, 1);
  auto report = readers.read((docs() / "probe.txt").string(), worker_limits(), nullptr);
  ASSERT_TRUE(report) << parse_error_text(report.error());
  ASSERT_EQ(report->pages.size(), 1u);
  std::istringstream lines(report->pages[0].text);
  std::string line;
  size_t n = 0;
  for (; std::getline(lines, line); ++n) {
    ASSERT_LT(n, steps.size()) << line;
    EXPECT_TRUE(line.starts_with(steps[n] + ": ")) << line;
    if (steps[n] == "env") {
      // None of the program's variables: at most the sanitizers' options.
      if (line.find(": refused") == std::string::npos) {
        const size_t open = line.find('(');
        std::istringstream names(line.substr(open + 1, line.size() - open - 2));
        for (std::string name; names >> name;) {
          EXPECT_TRUE(name.ends_with("SAN_OPTIONS")) << line;
        }
      }
    } else if (n < 3 && !hidden) {
      std::printf("[  SKIPPED ] %s: no namespaces here, said by the reader\n", steps[n].c_str());
    } else {
      EXPECT_NE(line.find(": refused ("), std::string::npos) << line;
    }
  }
  EXPECT_EQ(n, steps.size()) << report->pages[0].text;
  EXPECT_EQ(listener.reached(), 0);
  EXPECT_FALSE(fs::exists(data() / "planted.txt"));
  EXPECT_FALSE(fs::exists(docs() / "planted.txt"));
  EXPECT_FALSE(fs::exists("/tmp/qv-reader-planted-" + std::to_string(::getpid())));
}

// The confined reader still reads documents where the person keeps them and
// in the mail attachment area, but nothing else of the data folder.
TEST_F(ReaderConfinement, DocumentsStillReadAndThePrivateFoldersDoNot) {
  auto program = reader_program_path();
  ASSERT_TRUE(program);
  write(docs() / "a.txt", "words in a document");
  write(data() / "mail-b-tmp" / "part-1.txt", "words in an attachment");
  write(data() / "notes.txt", "words in the data folder");
  DocumentReaders readers(*program, kReaderMemoryLimit, 1);
  auto a = readers.read((docs() / "a.txt").string(), worker_limits(), nullptr);
  ASSERT_TRUE(a) << parse_error_text(a.error());
  EXPECT_EQ(a->pages.at(0).text, "words in a document");
  auto b = readers.read((data() / "mail-b-tmp" / "part-1.txt").string(), worker_limits(), nullptr);
  ASSERT_TRUE(b) << parse_error_text(b.error());
  EXPECT_EQ(b->pages.at(0).text, "words in an attachment");
  auto c = readers.read((data() / "notes.txt").string(), worker_limits(), nullptr);
  if (private_files_hidden(*program)) {
    EXPECT_FALSE(c);
  }
}

// The layers in force, as the system check asks for them.
TEST(ReaderConfinementReport, NamesTheLayersInForce) {
  auto program = reader_program_path();
  ASSERT_TRUE(program);
  const std::string cmd = *program + " --confinement";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  ASSERT_TRUE(got);
  const std::string line = buf;
  EXPECT_NE(line.find("no_new_privs"), std::string::npos) << line;
#if defined(__x86_64__)
  EXPECT_NE(line.find("seccomp"), std::string::npos) << line;
#endif
}

}  // namespace
}  // namespace qv::parser::test
