// Documents read in the reader process: the same outcome as in this process,
// and every limit stops a reading that one library call would otherwise hold
// for minutes: the time limit, the memory limit, a stop flag, a reader that
// dies. After each, the next document is read by a fresh reader.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "qv-parser/reader_process.h"
#include "qv-parser/reader_wire.h"
#include "qv-parser/tests/held_read_drive.h"
#include "qv-parser/tests/hostile_pdf.h"
#include "support.h"

namespace qv::parser::test {
namespace {

using namespace std::chrono_literals;

// Tells once a reader has read a document: only the reader opens it, reads
// it whole and closes it before it parses. Watched from before the reading
// starts, so no reading is missed.
class DocumentReadWatch {
 public:
  explicit DocumentReadWatch(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE);
  }
  ~DocumentReadWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  DocumentReadWatch(const DocumentReadWatch&) = delete;
  DocumentReadWatch& operator=(const DocumentReadWatch&) = delete;
  // Waits until the document has been read, at most `limit`.
  bool wait_read(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_;
};

std::string outcome(const ParseResult<ParsedDocument>& r) {
  if (!r) return "error: " + parse_error_text(r.error());
  std::string all = r->title.value_or("") + "|" + r->author.value_or("") + "|" + r->text_encoding.value_or("") + "|" +
                    (r->needs_ocr ? "ocr" : "text") + (r->truncated ? " cut" : "") + "|" +
                    std::to_string(r->page_count);
  for (const auto& p : r->pages) all += "\x1e" + std::to_string(p.page) + ":" + p.text;
  return all;
}

TEST(ReaderProcess, ReadsWhatThisProcessReads) {
  auto program = reader_program_path();
  ASSERT_TRUE(program) << "no reader program beside the PDF library";
  DocumentReaders readers(*program, kReaderMemoryLimit, 1);
  TempDir dir;
  ParseLimits cut = worker_limits();
  cut.max_chars = 9;
  struct Case {
    const char* name;
    std::string file;
    ParseLimits limits;
  } cases[] = {
      {"pdf", dir.file("a.pdf", make_pdf({{"First page", "第二 页"}, "Title", "Author", false})), worker_limits()},
      {"pdf cut", dir.file("b.pdf", make_pdf({{"First page", "Second page"}, "", "", false})), cut},
      {"text", dir.file("c.txt", "plain text\r\nline two"), worker_limits()},
      {"damaged", dir.file("d.pdf", "%PDF-1.4 nothing else"), worker_limits()},
      {"not there", (dir.path() / "gone.pdf").string(), worker_limits()},
      {"unsupported", dir.file("e.bin", "x"), worker_limits()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(readers.read(c.file, c.limits)), outcome(parse_file(c.file, c.limits)));
  }
  // One reader served them all.
  EXPECT_EQ(readers.started(), 1u);
}

// The readers of the workers reading at once share the page helper threads
// the machine allows one process, and each reader is started with its share.
TEST(ReaderProcess, EachReaderRunsItsShareOfThePageHelpers) {
  struct Share {
    unsigned readers, machine_share, each;
  } shares[] = {{1, 4, 4}, {2, 4, 2}, {3, 4, 1}, {4, 4, 1}, {4, 1, 1}, {2, 8, 4}, {0, 4, 4}};
  for (const Share& c : shares) {
    EXPECT_EQ(page_helpers_per_reader(c.readers, c.machine_share), c.each)
        << c.readers << " readers, " << c.machine_share << " helpers in all";
  }

  auto program = reader_program_path();
  ASSERT_TRUE(program);
  TempDir dir;
  const std::string doc = dir.file("a.txt", "some text");
  DocumentReaders readers(*program, kReaderMemoryLimit, 3);
  // What a reader was started with: its arguments after the program.
  auto started_with = [&] {
    auto live = readers.live_processes();
    if (live.size() != 1) return std::string("readers alive: ") + std::to_string(live.size());
    std::string args = read_all("/proc/" + std::to_string(live[0]) + "/cmdline");
    std::ranges::replace(args, '\0', ' ');
    return args.substr(args.find(' ') + 1);
  };
  ASSERT_TRUE(readers.read(doc, worker_limits()));
  EXPECT_EQ(started_with(), "--serve " + std::to_string(kReaderMemoryLimit) + " 3 ");
  // A new share is for the readers started after it.
  readers.set_page_helpers(1);
  ASSERT_TRUE(readers.read(doc, worker_limits()));
  EXPECT_EQ(started_with(), "--serve " + std::to_string(kReaderMemoryLimit) + " 3 ");
  readers.end_idle();
  ASSERT_TRUE(readers.read(doc, worker_limits()));
  EXPECT_EQ(started_with(), "--serve " + std::to_string(kReaderMemoryLimit) + " 1 ");
}

// A document gets its reader's page helpers only while no other document is
// being read: with every worker busy, helpers cost processor time and gain no
// time. Stand-in readers note what each request allowed; the first holds its
// document until the test lets it go.
TEST(ReaderProcess, PageHelpersOnlyForADocumentReadAlone) {
  TempDir dir;
  const std::string doc = dir.file("a.txt", "some text");
  const std::string log = (dir.path() / "requests").string();
  const std::string held = (dir.path() / "held").string();
  const std::string first = (dir.path() / "first").string();
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  const std::string program = dir.file("reader.py",
                                        "#!/usr/bin/env python3\n"
                                        "import os, struct, sys\n"
                                        "n = struct.unpack('<I', sys.stdin.buffer.read(4))[0]\n"
                                        "body = sys.stdin.buffer.read(n)\n"
                                        "with open('" + log + "', 'a') as f: f.write('%d\\n' % body[-1])\n"
                                        "try:\n"
                                        "    os.close(os.open('" + first + "', os.O_CREAT | os.O_EXCL))\n"
                                        "    open('" + held + "').read()\n"
                                        "except FileExistsError:\n"
                                        "    pass\n"
                                        "sys.exit(3)\n");
  fs::permissions(program, fs::perms::owner_all);
  DocumentReaders readers(program, kReaderMemoryLimit, 2);
  auto requests = [&] { return read_all(log); };

  std::thread alone([&] { (void)readers.read(doc, worker_limits()); });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (requests().empty() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(requests(), "1\n") << "the first document, read alone";
  (void)readers.read(doc, worker_limits());
  EXPECT_EQ(requests(), "1\n0\n") << "a second one while the first is read";
  { std::ofstream let_go(held); }
  alone.join();
  (void)readers.read(doc, worker_limits());
  EXPECT_EQ(requests(), "1\n0\n1\n") << "alone again";
}

// A memory limit a reader starts and reads a small file well within.
constexpr uint64_t kBombMemoryLimit = 256ull << 20;

// A reader ended for a limit, a stop or a fault of its own fails only that
// document, with the limit's own text; the next document gets a new reader.
TEST(ReaderProcess, AHostileDocumentEndsItsReaderAndTheNextIsRead) {
  auto program = reader_program_path();
  ASSERT_TRUE(program);
  TempDir dir;
  const std::string bomb = dir.file("bomb.pdf", make_nested_forms_pdf());
  ASSERT_LT(read_all(bomb).size(), 4096u);
  const std::string small = dir.file("small.pdf", make_pdf({{"a small file beside it"}, "", "", false}));

  enum class Ending { TimeLimit, MemoryLimit, Stopped, Crashed };
  struct Case {
    const char* name;
    Ending ending;
    uint64_t memory_limit;
    ParseError want;
  } cases[] = {
      // Ended by this side (the page holds the reader in one library call), and
      // named with the time limit in seconds as the reader's own clock would.
      {"time limit", Ending::TimeLimit, kReaderMemoryLimit, ParseError::budget(1, std::string(kResTime))},
      // Well above what a reader needs to start and to read a small file, so
      // it is the document's own growth that passes it.
      {"memory limit", Ending::MemoryLimit, kBombMemoryLimit, ParseError::budget(kBombMemoryLimit, std::string(kResMemory))},
      {"stop flag", Ending::Stopped, kReaderMemoryLimit, ParseError::io(std::string(kReaderStoppedText))},
      // Ended from outside twice: the reader at work, then the fresh one the
      // document is read again in.
      {"reader dies twice", Ending::Crashed, kReaderMemoryLimit, ParseError::corrupt("读取程序意外结束（信号 9）")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentReaders readers(*program, c.memory_limit, 1);
    ParseLimits limits = worker_limits();
    limits.timeout = c.ending == Ending::TimeLimit ? 1s : 600s;
    std::atomic<bool> stop{false};
    DocumentReadWatch read_watch(bomb);
    auto reading = std::async(std::launch::async, [&] { return readers.read(bomb, limits, &stop); });
    if (c.ending == Ending::Stopped || c.ending == Ending::Crashed) {
      // Once the reader is at work on the document, stop it or end it from outside.
      ASSERT_TRUE(read_watch.wait_read(60s)) << "the reader never read the document";
      ASSERT_TRUE(reading.wait_for(0s) == std::future_status::timeout);
      if (c.ending == Ending::Stopped) {
        stop.store(true);
      } else {
        auto live = readers.live_processes();
        ASSERT_EQ(live.size(), 1u);
        ::kill(live[0], SIGKILL);
        // The document goes to a fresh reader, which is ended as well.
        std::vector<pid_t> fresh;
        for (int i = 0; i < 2000 && reading.wait_for(0s) == std::future_status::timeout; ++i) {
          fresh = readers.live_processes();
          if (fresh.size() == 1 && fresh[0] != live[0]) break;
          std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(fresh.size() == 1 && fresh[0] != live[0]) << "the document was not read again";
        ::kill(fresh[0], SIGKILL);
      }
    }
    ASSERT_TRUE(reading.wait_for(120s) == std::future_status::ready) << "the reading was not ended";
    auto r = reading.get();
    ASSERT_FALSE(r) << outcome(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_TRUE(readers.live_processes().empty());

    // The next document is read by a fresh reader.
    const uint64_t before = readers.started();
    auto next = readers.read(small, worker_limits());
    ASSERT_TRUE(next) << outcome(next);
    EXPECT_EQ(next->pages[0].text, "a small file beside it");
    EXPECT_EQ(readers.started(), before + 1);
  }
}

// The program's last step ends every reader, the one at work as well as the
// idle one, and none starts after it: a reader left to end when its
// connection closes stays as long as a thread of a stopped program keeps that
// connection open.
TEST(ReaderProcess, EndAllEndsBusyAndIdleReadersAndNoneStartsAfter) {
  auto program = reader_program_path();
  ASSERT_TRUE(program);
  TempDir dir;
  const std::string bomb = dir.file("bomb.pdf", make_nested_forms_pdf());
  const std::string small = dir.file("small.txt", "a small file");
  DocumentReaders readers(*program, kReaderMemoryLimit, 1);
  ParseLimits long_limits = worker_limits();
  long_limits.timeout = 600s;
  // One reader at work on a page that holds it, one idle beside it.
  auto reading = std::async(std::launch::async, [&] { return readers.read(bomb, long_limits); });
  for (int i = 0; i < 12000 && readers.live_processes().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(readers.read(small, worker_limits()));
  const std::vector<pid_t> live = readers.live_processes();
  ASSERT_EQ(live.size(), 2u);

  readers.end_all();
  for (pid_t pid : live) EXPECT_NE(::kill(pid, 0), 0) << "reader " << pid << " is still there";
  ASSERT_TRUE(reading.wait_for(30s) == std::future_status::ready) << "the reading was not ended";
  EXPECT_FALSE(reading.get());
  const uint64_t started = readers.started();
  EXPECT_FALSE(readers.read(small, worker_limits()));
  EXPECT_EQ(readers.started(), started);
  EXPECT_TRUE(readers.live_processes().empty());
}

// A reader whose program is gone ends, even in the middle of a document that
// would hold it for minutes: a go-between process starts it on a connection,
// sends it the document and ends at once (its death signal, had the reader
// used one, would follow this test's thread, which lives on). This process
// takes the orphaned reader as its child to see it end.
TEST(ReaderProcess, AReaderWhoseProgramIsGoneEndsInTheMiddleOfADocument) {
  auto program = reader_program_path();
  ASSERT_TRUE(program);
  TempDir dir;
  const std::string bomb = dir.file("bomb.pdf", make_nested_forms_pdf());
  ParseLimits limits = worker_limits();
  limits.timeout = 600s;
  const std::string request = frame(encode_request(ReadRequest{bomb, limits}));
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t between = ::fork();
  ASSERT_GE(between, 0);
  if (between == 0) {
    int conn[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, conn) != 0) ::_exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, conn[1], 0);
    posix_spawn_file_actions_adddup2(&fa, conn[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string serve = "--serve", memory = std::to_string(kReaderMemoryLimit), helpers = "1";
    char* argv[] = {program->data(), serve.data(), memory.data(), helpers.data(), nullptr};
    pid_t reader = -1;
    if (::posix_spawn(&reader, program->c_str(), &fa, nullptr, argv, environ) != 0) ::_exit(1);
    if (::write(conn[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(1);
    if (::write(report[1], &reader, sizeof reader) != sizeof reader) ::_exit(1);
    ::_exit(0);  // the reader's end of the connection stays open: only this end goes
  }
  ::close(report[1]);
  pid_t reader = -1;
  ASSERT_EQ(::read(report[0], &reader, sizeof reader), static_cast<ssize_t>(sizeof reader));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(between, &status, 0), between);
  auto ended = std::async(std::launch::async, [reader] {
    int st = 0;
    return ::waitpid(reader, &st, 0) == reader && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  });
  const bool in_time = ended.wait_for(120s) == std::future_status::ready;
  if (!in_time) ::kill(reader, SIGKILL);
  EXPECT_TRUE(in_time) << "the reader outlived its program";
  EXPECT_TRUE(ended.get());
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A reader killed from outside while it reads (as the system's out-of-memory
// killer ends the largest process) says nothing about the document: a fresh
// reader reads it once more. Here the first reader is held in a long page
// while the document's file is replaced by a sound one, so the second reading
// shows by its text.
TEST(ReaderProcess, AReaderKilledFromOutsideHasTheDocumentReadAgainInAFreshOne) {
  auto program = reader_program_path();
  ASSERT_TRUE(program);
  TempDir dir;
  const std::string sound = dir.file("sound.pdf", make_pdf({{"the sound report"}, "", "", false}));
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string doc = dir.file("report.pdf", make_nested_forms_pdf());
    DocumentReaders readers(*program, kReaderMemoryLimit, 1);
    ParseLimits limits = worker_limits();
    limits.timeout = 600s;
    DocumentReadWatch read_watch(doc);
    auto reading = std::async(std::launch::async, [&] { return readers.read(doc, limits); });
    // The reader has read the hostile document and is at work on it.
    ASSERT_TRUE(read_watch.wait_read(60s)) << "the reader never read the document";
    ASSERT_TRUE(reading.wait_for(0s) == std::future_status::timeout);
    auto live = readers.live_processes();
    ASSERT_EQ(live.size(), 1u);
    fs::copy_file(sound, doc + ".new");
    fs::rename(doc + ".new", doc);
    ::kill(live[0], signal);
    ASSERT_TRUE(reading.wait_for(120s) == std::future_status::ready);
    auto r = reading.get();
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(r->pages[0].text, "the sound report");
    EXPECT_EQ(readers.started(), 2u);
  }
}

// A reader that ends without answering fails the document with how it ended;
// a reader whose allocation was refused, with the memory limit. Only a reader
// ended from outside has the document read again; one that crashed on it by
// itself is not started a second time.
TEST(ReaderProcess, AReaderEndedWithoutAnAnswerIsToldByHowItEnded) {
  TempDir dir;
  const std::string doc = dir.file("a.txt", "some text");
  struct Case {
    const char* name;
    std::string ending;
    ParseError want;
    uint64_t readers_started;
  } cases[] = {
      {"allocation refused", "exit " + std::to_string(kReaderExitMemory),
       ParseError::budget(kReaderMemoryLimit, std::string(kResMemory)), 1},
      {"other exit status", "exit 3", ParseError::corrupt("读取程序意外结束（退出码 3）"), 1},
      {"killed", "kill -KILL $$", ParseError::corrupt("读取程序意外结束（信号 9）"), 2},
      {"terminated", "kill -TERM $$", ParseError::corrupt("读取程序意外结束（信号 15）"), 2},
      {"bad access of its own", "kill -SEGV $$", ParseError::corrupt("读取程序意外结束（信号 11）"), 1},
      {"abort of its own", "kill -ABRT $$", ParseError::corrupt("读取程序意外结束（信号 6）"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stand-in reader: it takes the start of the request (so the request
    // was all sent), then ends as the case says, leaving no core file.
    const std::string program =
        dir.file("reader.sh", "#!/bin/sh\nulimit -c 0\nhead -c 4 >/dev/null\n" + c.ending + "\n");
    fs::permissions(program, fs::perms::owner_all);
    DocumentReaders readers(program, kReaderMemoryLimit, 1);
    auto r = readers.read(doc, worker_limits());
    ASSERT_FALSE(r) << outcome(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(readers.started(), c.readers_started);
    EXPECT_TRUE(readers.live_processes().empty());
  }
}

// Which signals a reader may be ended by from outside, and which it raises
// itself on a document it cannot read.
TEST(ReaderProcess, OnlyASignalFromOutsideEarnsTheDocumentASecondReading) {
  for (int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    EXPECT_TRUE(signal_from_outside(signal)) << strsignal(signal);
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGPIPE, SIGXCPU, SIGXFSZ})
    EXPECT_FALSE(signal_from_outside(signal)) << strsignal(signal);
}

// A reader the kernel holds in a read its drive took and never answers
// survives SIGKILL for as long as the drive hangs. Ending its reading (the
// stop, the drive found not answering, the program's end) must not wait for
// it: the worker behind the reading has a stop to keep. The reader is still
// counted as ours, and reaped once the drive goes.
TEST(ReaderProcess, AReaderHeldByItsDriveIsLetGoAtOnceAndReapedOnceTheDriveGoes) {
  auto program = reader_program_path();
  ASSERT_TRUE(program);
  enum class Ending { Stop, GiveUp, EndAll };
  const struct {
    const char* name;
    Ending ending;
    std::string_view error;
  } cases[] = {
      {"stop flag", Ending::Stop, kReaderStoppedText},
      {"drive found not answering", Ending::GiveUp, kReaderGaveUpText},
      {"the program's end", Ending::EndAll, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HeldReadDrive drive(dir.path() / "mnt");
    if (!drive.usable()) GTEST_SKIP() << drive.why_not();
    DocumentReaders readers(*program, kReaderMemoryLimit, 1);
    std::atomic<bool> stop{false}, give_up{false};
    auto reading = std::async(std::launch::async, [&] {
      const ReadsGiveUpWhen when([&] { return give_up.load(); });
      return readers.read(drive.file(), worker_limits(), &stop);
    });
    for (int i = 0; i < 3000 && drive.held_reads() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(drive.held_reads(), 0) << "the reader never reached the drive";
    const std::vector<pid_t> held = readers.live_processes();
    ASSERT_EQ(held.size(), 1u);

    switch (c.ending) {
      case Ending::Stop: stop = true; break;
      case Ending::GiveUp: give_up = true; break;
      case Ending::EndAll: readers.end_all(); break;
    }
    ASSERT_TRUE(reading.wait_for(30s) == std::future_status::ready);
    const auto r = reading.get();
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text, c.error);
    }
    // The held reader was let go once its kill stayed untaken, not waited
    // for up to the reap limit; the reading's time is no test of it.
    EXPECT_EQ(readers.let_go_held(), 1u);
    EXPECT_EQ(::kill(held[0], 0), 0) << "the reader was expected to be held by the drive";
    EXPECT_EQ(readers.live_processes(), held);

    drive.close();
    bool reaped = false;
    for (int i = 0; i < 1000 && !reaped; ++i) {
      reaped = readers.live_processes().empty();
      if (!reaped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reaped) << "the reader was not reaped once its drive went";
    EXPECT_NE(::kill(held[0], 0), 0);
  }
}

}  // namespace
}  // namespace qv::parser::test
