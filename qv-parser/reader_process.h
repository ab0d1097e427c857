// Documents read in a reader process of our own, so that the limits of a parse
// can always stop it. One call into the PDF library can run for minutes and
// take gigabytes on a hostile file, and nothing inside the process can
// interrupt it; a separate process can be ended. The reader program
// ("qv-doc-reader", placed beside the PDF library) stays running between
// documents; the program ends it when a document passes its time or memory
// limit, or when the caller's stop flag is set, and starts a fresh one for the
// next document.
//
// Thread-safety: DocumentReaders::read may be called from many threads at once;
// each call uses a reader process of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv-parser/parser.h"

namespace qv::parser {

// File name of the reader program, looked for where the PDF library is.
inline constexpr std::string_view kReaderProgramName = "qv-doc-reader";
// Resident memory one reader may use for one document. A 200 MiB file, the
// largest accepted, is read in a few hundred megabytes; a document that needs
// more is a hostile one, and four workers' readers stay within a few gigabytes.
inline constexpr uint64_t kReaderMemoryLimit = 1ull << 30;
// Time the reader is given beyond the parse's own limit before it is ended:
// the reader stops itself at the limit between library calls, and is ended
// only when one call outlasts it.
inline constexpr std::chrono::milliseconds kReaderGrace{1500};

// Page helper threads each of `readers` readers at work at once may run, so
// that together they keep to `machine_share` (default_page_helper_limit() for
// this machine): at least one each.
unsigned page_helpers_per_reader(unsigned readers, unsigned machine_share);

// What a reader process may use and how its end is told.
class DocumentReaders {
 public:
  // `page_helpers`: the page helper threads each reader may run.
  DocumentReaders(std::string program, uint64_t memory_limit, unsigned page_helpers);
  ~DocumentReaders();
  DocumentReaders(const DocumentReaders&) = delete;
  DocumentReaders& operator=(const DocumentReaders&) = delete;

  // Reads `path` with `limits` in a reader process. A reader ended for the time
  // limit gives BudgetExceeded "解析时间", for the memory limit BudgetExceeded
  // "解析内存" (limit in bytes); a reader that exits on its own gives Corrupt.
  // A reader ended from outside by a signal this side did not send (the
  // system's out-of-memory killer, a person; see signal_from_outside) has the
  // document read once more in a fresh reader; Corrupt only when that one is
  // ended too. A reader's own fault (a crash on the document) is Corrupt at once.
  // When `stop` is set meanwhile the reader is ended and the call fails with Io
  // "软件正在关闭" within about 100 ms. A document read while another is being
  // read through these readers is read without page helper threads.
  ParseResult<ParsedDocument> read(const std::string& path, const ParseLimits& limits,
                                   const std::atomic<bool>* stop = nullptr);

  // Ends the idle readers (a busy one stays with its caller); the next read
  // starts a fresh one.
  void end_idle();

  // Ends every reader, busy ones too: the program's last step, after which
  // no read may start. A reader is not left to end when its connection
  // closes, since a process whose thread waits on a hung drive keeps that
  // connection open however it ends; one the kernel holds past SIGKILL is
  // not waited for. A reading under way, and reads asked for afterwards,
  // fail with Io.
  void end_all();

  // The page helper threads of readers started from now on: the program sets
  // its workers' share when it starts them.
  void set_page_helpers(unsigned page_helpers) { page_helpers_.store(page_helpers); }

  // Reaps the readers let go while their drive held them that have ended
  // since (their drive answered or went); the number still held. Cheap; the
  // program asks at its regular passes, so an idle library keeps none.
  size_t reap_let_go();

  // Reader processes started so far, and those alive now (idle, busy, or
  // killed and still held by a drive that does not answer).
  uint64_t started() const { return started_.load(); }
  std::vector<pid_t> live_processes();
  // Readers a hurried end let go as held by their drive, their kill untaken,
  // instead of waiting for them up to the reap limit.
  uint64_t let_go_held() const { return let_go_held_.load(); }

 private:
  struct Process {
    pid_t pid = -1;
    int fd = -1;
  };
  // One reading of a framed request; an idle reader is used when allowed.
  // `ended_from_outside` tells a reader ended from outside (signal_from_outside).
  ParseResult<ParsedDocument> read_in_reader(const std::string& request, const ParseLimits& limits,
                                             const std::atomic<bool>* stop, bool idle_allowed,
                                             bool& ended_from_outside);
  std::optional<Process> take_idle();
  // Whether the mount table changed since the last look. Under mu_.
  bool mounts_changed_locked();
  std::expected<Process, int> spawn();
  void give_back(Process p);
  // Whether the reader's caller must go on at once (a stop, a drive that does
  // not answer, the program's end) rather than wait for the reader to be gone.
  enum class Hurry { no, yes };
  void end(Process& p, Hurry hurry = Hurry::no);
  // Kills `pid` and reaps it once it has ended, waiting at most kReapLimit.
  // One the kernel holds (a read on a drive that does not answer survives
  // SIGKILL until the drive does), or any still there at the limit, is kept
  // in killed_ and reaped by a later look; in a hurry one whose kill stays
  // untaken is let go after a moment.
  void kill_and_let_go(pid_t pid, Hurry hurry = Hurry::no);
  // Reaps those of killed_ that have died since. Under mu_.
  void reap_killed_locked();
  // Whether end_all ran: a reading still under way ends as at a stop.
  bool ended_all();

  const std::string program_;
  const uint64_t memory_limit_;
  std::atomic<unsigned> page_helpers_;
  std::atomic<uint64_t> started_{0};
  std::atomic<unsigned> reading_{0};  // documents being read now
  std::atomic<uint64_t> let_go_held_{0};
  std::mutex mu_;
  std::vector<Process> idle_;
  std::vector<pid_t> busy_;
  std::vector<pid_t> killed_;  // killed, still held by the kernel, not reaped yet
  bool closed_ = false;  // end_all ran: no reader starts or waits idle again
  const int mounts_fd_;  // the mount table, watched for changes (-1: not watched)
};

// Whether a reader ended by `signal` was ended from outside (SIGKILL of the
// out-of-memory killer, SIGTERM, SIGINT, SIGHUP and the like, which say
// nothing about the document) rather than by a fault of its own on the
// document (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, ...), which reading it
// again would only repeat.
bool signal_from_outside(int signal);

// The reader program beside the running program's PDF library, when there.
std::optional<std::string> reader_program_path();

// Why no document can be read when the reader program is not there: it names
// the program and every folder it was looked for in.
std::string reader_program_missing_text();
// The folders the reader program is looked for in, in order (those of the PDF library).
std::vector<std::string> reader_program_folders();
// Whether a read failed because the reader program is not there.
bool reader_program_missing(const ParseError& e);

// The process-wide readers over reader_program_path(), each with the
// machine's whole page helper share until set_page_helpers says otherwise;
// none when the program is not there (parse_with_worker_limits then fails
// every document with Io and reader_program_missing_text()).
DocumentReaders* process_document_readers();

// Folders no reader started from now on may see (the data folder, the
// credential key's folder), and folders inside them it reads documents from
// (the mail attachment area), shown again. Any thread.
void set_reader_private_folders(std::vector<std::string> hide, std::vector<std::string> show);

// The arguments that pass the private folders to a reader (--hide, --show).
std::vector<std::string> reader_folder_arguments();

// The environment a reader starts with: none of the program's (no folder, no
// account, no setting), only the sanitizers' options of a test build.
std::vector<std::string> reader_environment();

// While alive, documents read on this thread through parse_with_worker_limits
// without a stop flag of their own end when `stop` is set: a worker thread
// holds one over its whole loop, so its shutdown never waits on a document.
class ReadsStopWith {
 public:
  explicit ReadsStopWith(const std::atomic<bool>& stop);
  ~ReadsStopWith();
  ReadsStopWith(const ReadsStopWith&) = delete;
  ReadsStopWith& operator=(const ReadsStopWith&) = delete;

  // The flag held on this thread, or none.
  static const std::atomic<bool>* current();

 private:
  const std::atomic<bool>* previous_;
};

// The error text of a read ended by its stop flag.
inline constexpr std::string_view kReaderStoppedText = "软件正在关闭";

// While alive, a document read on this thread in a reader process is ended as
// soon as `give_up` answers true, asked about every 100 ms while the reader
// works: a reader waiting on a drive that stopped answering would otherwise
// hold its caller until the time limit. The read then fails with Io
// kReaderGaveUpText. `give_up` must not block for long.
class ReadsGiveUpWhen {
 public:
  explicit ReadsGiveUpWhen(std::function<bool()> give_up);
  ~ReadsGiveUpWhen();
  ReadsGiveUpWhen(const ReadsGiveUpWhen&) = delete;
  ReadsGiveUpWhen& operator=(const ReadsGiveUpWhen&) = delete;

  // Whether the test held on this thread says to give up; false when none is held.
  static bool now();

 private:
  std::function<bool()> give_up_;
  const ReadsGiveUpWhen* previous_;
};

// The error text of a read given up that way.
inline constexpr std::string_view kReaderGaveUpText = "文件所在的磁盘没有响应";

}  // namespace qv::parser
