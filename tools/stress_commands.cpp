// stress_commands: the page's commands called by several clients at once
// through the web shell of the real program while its library changes under
// it, and whether what it then says is true.
//
//   stress_commands [--seconds N] [--seed S] [--clients N] [--files N] [PROGRAM]
//
// One data folder, two source folders (the second added and removed by the
// clients at random) and a folder location for copies, under a fresh folder in
// /tmp. Rounds run until N seconds (default 90) have passed; each one:
//  - starts the program, and the clients call from the moment its address is
//    printed: the file list with a name query that differs on each call and
//    with filters, searches, snapshots, notes, copies, smart folders and their
//    lists, duplicates, rebuilds, retries, rescans, the second source added and
//    removed;
//  - meanwhile files are made, rewritten, renamed, renamed over by a file of
//    the same size and time, and removed, and the program is stopped
//    (SIGTERM, at times right after asking for copies), killed (SIGKILL) and
//    started again at random moments;
//  - then the disk and the clients rest, a rescan is asked and waited for, and
//    the truth is checked: a sample of the files on disk is found by its words,
//    words no longer where they were are not found there; after a stop, read
//    from the library: the rows of each source equal the disk, every keyword
//    document belongs to a live row, no file has two read jobs queued nor two
//    running (this last one after every stop too; a read running beside a
//    queued one is a file changed during its read, and a read left running by
//    a stop gives way to the queued one at the next start).
// Every end of a program is judged: none may end by a signal it was not sent,
// nor print a sanitizer's report (the test build's), nor end by itself, nor
// drop a call's connection while it serves. Each fault is printed as found,
// with the seed, the round and the calls in flight; the folder is kept then.
// Exit code 0 when there was no fault, 1 otherwise, 2 on a usage error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tools/stress_commands.h"

extern char** environ;

namespace qv::stress {
namespace {

using namespace std::chrono_literals;

struct Options {
  int seconds = 90;
  unsigned seed = 0;
  int clients = 6;
  int files = 200;
  std::string program;
};

// Bounds of the waits: generous, as the test build with its sanitizers on a
// busy machine is slow; reaching one is itself a fault.
constexpr auto kServeBound = 180s;     // a start prints its address
constexpr auto kTermBound = 60s;       // a SIGTERM is taken
constexpr auto kKillBound = 30s;       // a SIGKILL is taken
constexpr auto kQuietBound = 300s;     // a rescan and the reads it queues end
constexpr auto kCallTimeout = 120s;    // one call is answered
// Beyond the asked time, the last round's checks may run this long before the
// tool gives up on them and ends.
constexpr auto kOvertime = 900s;

// What the sanitizers print at the head of a report.
constexpr const char* kSanitizerMarks[] = {"ERROR: AddressSanitizer",        "AddressSanitizer:DEADLYSIGNAL",
                                           "ERROR: LeakSanitizer",           "runtime error:",
                                           "ERROR: UndefinedBehaviorSanitizer", "UndefinedBehaviorSanitizer:DEADLYSIGNAL"};

bool has_sanitizer_report(const fs::path& log) {
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);)
    for (const char* mark : kSanitizerMarks)
      if (l.find(mark) != std::string::npos) return true;
  return false;
}

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string signal_name(int sig) {
  const char* n = sigabbrev_np(sig);
  return n ? std::string("SIG") + n : "signal " + std::to_string(sig);
}

// One call as it is remembered for a fault's report.
struct CallNote {
  int serial = 0;
  int client = 0;
  double at = 0;  // seconds after the run began
  std::string text;
  std::string outcome;  // empty while in flight
};

class Stress {
 public:
  Stress(Options o, fs::path root)
      : o_(std::move(o)),
        root_(std::move(root)),
        data_(root_ / "data"),
        a_(root_ / "docs"),
        b_(root_ / "more"),
        location_(root_ / "copies"),
        disk_({a_, b_}, root_ / "staging", o_.seed + 1),
        rng_(o_.seed) {}

  int run();

 private:
  // The program.
  bool start();
  void publish(int serial, int port, std::string token);
  void read_output(int fd, int serial, std::shared_ptr<std::atomic<bool>> finish);
  bool watch();
  void tell(int sig);
  void stop(int sig);
  void ended();
  void judge(const Run& r);
  void check_jobs(const char* when);

  // The clients and the disk.
  void client(int idx);
  std::pair<std::string, Json> pick(std::mt19937& rng, int idx, std::vector<std::string>& files,
                                    std::vector<std::string>& smart, std::string& second_id);
  void note_answer(size_t slot, int serial, Clock::time_point began, const std::string& text, const Answer& a);
  void disk_loop();
  void rest();

  // The round and its checks.
  Answer ask(const std::string& cmd, const Json& args);
  bool wait_quiet(std::string& last);
  void settle();
  void check_search();
  void check_rows(const LibraryTruth& t);
  void fault(const std::string& kind, const std::string& text, int serial = 0);
  void pause_for(std::chrono::milliseconds span);

  Options o_;
  fs::path root_, data_, a_, b_, location_;
  Disk disk_;
  std::mt19937 rng_;
  Clock::time_point t0_;
  int round_ = 0;
  std::string location_id_;

  // The program under test; the main thread's alone.
  std::unique_ptr<Run> run_;
  std::thread reader_;
  std::shared_ptr<std::atomic<bool>> reader_finish_;
  int serials_ = 0;
  std::deque<std::string> events_;  // the main thread's last steps

  // What the clients share with the main thread.
  std::mutex mu_;
  std::condition_variable cv_;
  int serial_ = 0;  // the run whose address is open
  int port_ = 0;
  std::string token_;
  bool open_ = false;
  bool paused_ = true;
  bool done_ = false;
  int in_flight_ = 0;
  std::map<int, Clock::time_point> told_at_;  // run serial -> when it was sent a signal
  std::map<int, Clock::time_point> began_at_;
  std::map<int, std::vector<std::string>> drops_;  // run serial -> calls answered by no one while it served
  std::deque<CallNote> calls_;                      // the last calls, in flight or answered
  std::map<std::string, std::map<std::string, int>> outcomes_;  // command -> outcome -> count
  uint64_t call_count_ = 0;

  // The disk's changes.
  std::thread disk_thread_;
  std::mutex disk_step_;
  std::atomic<bool> disk_on_{false};
  std::atomic<bool> disk_end_{false};
  uint64_t disk_changes_ = 0;

  // Counts.
  int starts_ = 0, terms_ = 0, kills_ = 0, copies_then_term_ = 0;
  int searched_ = 0, gone_searched_ = 0;
  std::map<std::string, int> faults_;
  int reports_printed_ = 0;
};

void Stress::fault(const std::string& kind, const std::string& text, int serial) {
  ++faults_[kind];
  std::printf("\nFAULT [%s] round %d, %.1f s in, seed %u%s\n%s\n", kind.c_str(), round_, secs_since(t0_), o_.seed,
              serial ? (", run #" + std::to_string(serial)).c_str() : "", text.c_str());
  if (serial) {
    std::lock_guard lk(mu_);
    std::printf("  the run's last calls (client, seconds after its start, call, outcome):\n");
    int shown = 0;
    for (auto it = calls_.rbegin(); it != calls_.rend() && shown < 14; ++it) {
      if (it->serial != serial) continue;
      std::printf("    c%d %6.2f s  %s  -> %s\n", it->client, it->at, it->text.c_str(),
                  it->outcome.empty() ? "(in flight)" : it->outcome.c_str());
      ++shown;
    }
  }
  std::printf("  the last steps:");
  for (const auto& e : events_) std::printf("\n    %s", e.c_str());
  std::printf("\n  replay: stress_commands --seed %u --seconds %d --clients %d --files %d %s\n", o_.seed, o_.seconds,
              o_.clients, o_.files, o_.program.c_str());
  std::fflush(stdout);
}

void Stress::pause_for(std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    if (!watch()) return;
    std::this_thread::sleep_for(20ms);
  }
}

// --- the program ------------------------------------------------------------

bool Stress::start() {
  auto r = std::make_unique<Run>();
  r->serial = ++serials_;
  r->err_log = root_ / "logs" / ("run-" + std::to_string(r->serial) + ".err");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, r->err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_text;
  std::string asan = "abort_on_error=0:intercept_tls_get_addr=0";
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (name == "ASAN_OPTIONS") asan = v.substr(v.find('=') + 1);
    if (name == "ASAN_OPTIONS" || name == "QV_DATA_DIR" || name == "QV_WEB_SHELL" || name == "DISPLAY" ||
        name == "WAYLAND_DISPLAY" || name == "XDG_RUNTIME_DIR" || name == "HOME" || name == "XDG_CONFIG_HOME" ||
        name == "XDG_DATA_HOME")
      continue;
    env_text.push_back(v);
  }
  // Leaks are not what this tool looks for, and a killed program leaves them all.
  env_text.push_back("ASAN_OPTIONS=" + asan + ":detect_leaks=0");
  env_text.push_back("QV_DATA_DIR=" + data_.string());
  env_text.push_back("QV_WEB_SHELL=0");
  env_text.push_back("HOME=" + (root_ / "home").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
  env_text.push_back("XDG_DATA_HOME=" + (root_ / "data-home").string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
  std::vector<char*> env;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  std::string prog = o_.program;
  char* argv[] = {prog.data(), nullptr};
  r->began = Clock::now();
  const int spawned = posix_spawn(&r->pid, prog.c_str(), &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    std::fprintf(stderr, "stress_commands: cannot start %s\n", prog.c_str());
    std::exit(2);
  }
  ++starts_;
  {
    std::lock_guard lk(mu_);
    began_at_[r->serial] = r->began;
  }
  r->out = out[0];
  reader_finish_ = std::make_shared<std::atomic<bool>>(false);
  reader_ = std::thread(&Stress::read_output, this, r->out, r->serial, reader_finish_);
  run_ = std::move(r);
  events_.push_back(std::to_string(secs_since(t0_)).substr(0, 6) + " s: start #" + std::to_string(run_->serial));
  if (events_.size() > 8) events_.pop_front();
  // Until the address is printed or the program ends.
  const auto until = Clock::now() + kServeBound;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (open_ && serial_ == run_->serial) return true;
    }
    if (!watch()) return false;
    if (Clock::now() >= until) {
      fault("no address", "the start printed no address in " + std::to_string(kServeBound.count()) + " s",
            run_->serial);
      stop(SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

void Stress::publish(int serial, int port, std::string token) {
  std::lock_guard lk(mu_);
  serial_ = serial;
  port_ = port;
  token_ = std::move(token);
  open_ = true;
  cv_.notify_all();
}

// Reads the program's output to its end (or until told, when a child it left
// holds the pipe), publishing the address the moment its line comes.
void Stress::read_output(int fd, int serial, std::shared_ptr<std::atomic<bool>> finish) {
  std::string line;
  bool published = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 200);
    if (n == 0) {
      if (finish->load()) break;
      continue;
    }
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      const size_t at = line.find("web shell: http://127.0.0.1:");
      const size_t token_at = line.find("#token=");
      if (!published && at != std::string::npos && token_at != std::string::npos) {
        publish(serial, std::atoi(line.c_str() + at + 28), line.substr(token_at + 7));
        published = true;
      }
      line.clear();
    }
  }
  ::close(fd);
}

// Whether the program still runs; an end is judged at once.
bool Stress::watch() {
  if (!run_ || run_->ended) return false;
  int st = 0;
  if (::waitpid(run_->pid, &st, WNOHANG) != run_->pid) return true;
  run_->ended = true;
  run_->status = st;
  ended();
  return false;
}

void Stress::tell(int sig) {
  if (!run_ || run_->ended) return;
  if (!run_->told) {
    run_->told = Clock::now();
    std::lock_guard lk(mu_);
    told_at_[run_->serial] = *run_->told;
  }
  run_->told_signal = sig;
  ::kill(run_->pid, sig);
  events_.push_back(std::to_string(secs_since(t0_)).substr(0, 6) + " s: " + signal_name(sig) + " to #" +
                    std::to_string(run_->serial));
  if (events_.size() > 8) events_.pop_front();
}

// Sends `sig` and waits for the end (a SIGTERM not taken in time is a fault,
// and the program is killed).
void Stress::stop(int sig) {
  if (!run_ || run_->ended) return;
  tell(sig);
  if (sig == SIGTERM) ++terms_;
  if (sig == SIGKILL) ++kills_;
  const auto until = Clock::now() + (sig == SIGKILL ? kKillBound : kTermBound);
  while (watch()) {
    if (Clock::now() >= until) {
      if (sig == SIGKILL) {
        fault("not ended", "the program did not end in " + std::to_string(kKillBound.count()) + " s after SIGKILL",
              run_->serial);
        return;
      }
      fault("stop not taken",
            "the program did not end in " + std::to_string(kTermBound.count()) + " s after SIGTERM; killed",
            run_->serial);
      stop(SIGKILL);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The program ended: its address closes, its output is read out, and the end is judged.
void Stress::ended() {
  {
    std::lock_guard lk(mu_);
    if (serial_ == run_->serial) open_ = false;
  }
  reader_finish_->store(true);
  if (reader_.joinable()) reader_.join();
  judge(*run_);
  check_jobs("after a stop");
}

void Stress::judge(const Run& r) {
  std::vector<std::string> wrong;
  if (WIFSIGNALED(r.status)) {
    const int sig = WTERMSIG(r.status);
    if (!(r.told && (sig == r.told_signal || (sig == SIGTERM && r.told_signal == SIGKILL))))
      wrong.push_back("ended by " + signal_name(sig));
  } else if (WIFEXITED(r.status)) {
    const int code = WEXITSTATUS(r.status);
    // A sanitizer's report ends the program with code 1: said below, with the report.
    const bool reported = code == 1 && has_sanitizer_report(r.err_log);
    if (!reported && !r.told)
      wrong.push_back("ended by itself with exit code " + std::to_string(code));
    else if (!reported && code != 0 && r.told_signal == SIGTERM)
      wrong.push_back("exit code " + std::to_string(code) + " after SIGTERM");
  }
  // A sanitizer's report, from its first line on.
  std::ifstream in(r.err_log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  size_t first = lines.size();
  for (size_t i = 0; i < lines.size() && first == lines.size(); ++i)
    for (const char* mark : kSanitizerMarks)
      if (lines[i].find(mark) != std::string::npos) first = i;
  std::string report;
  if (first < lines.size()) {
    wrong.push_back("a sanitizer report (" + lines[first] + ")");
    // The first reports in full; later ones by their first lines, as a
    // fault met on every start would fill the output otherwise.
    const size_t shown = reports_printed_++ < 3 ? 24 : 10;
    for (size_t i = first; i < lines.size() && i < first + shown; ++i) report += "    | " + lines[i] + "\n";
    report += "    (the whole output: " + r.err_log.string() + ")\n";
  }
  std::vector<std::string> drops;
  {
    std::lock_guard lk(mu_);
    drops = drops_[r.serial];
    drops_.erase(r.serial);
  }
  if (!wrong.empty()) {
    std::string text;
    for (const auto& w : wrong) text += "  the program " + w + ", " + std::to_string(secs_since(r.began)).substr(0, 6) +
                                        " s after its start\n";
    text += report;
    for (size_t i = 0; i < drops.size() && i < 4; ++i) text += "  a call left unanswered: " + drops[i] + "\n";
    if (drops.size() > 4) text += "  and " + std::to_string(drops.size() - 4) + " more calls left unanswered\n";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    fault(first < lines.size() ? "sanitizer report" : "ended wrongly", text, r.serial);
  } else if (!drops.empty()) {
    std::string text;
    for (const auto& d : drops) text += "  " + d + "\n";
    text.pop_back();
    fault("call dropped while serving", text, r.serial);
  }
}

void Stress::check_jobs(const char* when) {
  const LibraryTruth t = read_library(data_ / "library.db", false);
  if (!t.read) {
    std::printf("  (the library was not read %s: %s)\n", when, t.unread.c_str());
    return;
  }
  if (t.doubled_reads.empty()) return;
  std::string text = "  " + std::to_string(t.doubled_reads.size()) + " files with two read jobs queued or two " +
                     "running, read " + when + ":";
  for (size_t i = 0; i < t.doubled_reads.size() && i < 5; ++i) text += "\n    " + t.doubled_reads[i];
  fault("two read jobs for one file", text);
}

// --- the clients and the disk ----------------------------------------------

// A name query no earlier call of the run is likely to have asked: a piece of
// one of the names' words, at times with a number after it.
std::string name_query(std::mt19937& rng) {
  const std::string word = kNameWords[rng() % std::size(kNameWords)];
  const size_t len = 2 + rng() % (word.size() - 1);
  const size_t from = rng() % (word.size() - len + 1);
  std::string q = word.substr(from, len);
  switch (rng() % 4) {
    case 0:
      q += "-" + std::to_string(rng() % 10);
      break;
    case 1:
      q += "-" + std::to_string(rng() % 100);
      break;
    case 2:
      q = std::string(1, static_cast<char>('A' + rng() % 26)) + q;  // matches nothing: read all the same
      break;
    default:
      break;
  }
  return q;
}

Json rule_for(const std::string& word) {
  return Json::object({{"words", Json(JsonArray{Json(word)})},
                       {"onlyName", Json(false)},
                       {"syn", Json(true)},
                       {"exclude", Json::array()},
                       {"exts", Json::array()},
                       {"sources", Json::array()},
                       {"time", Json()}});
}

std::pair<std::string, Json> Stress::pick(std::mt19937& rng, int idx, std::vector<std::string>& files,
                                          std::vector<std::string>& smart, std::string& second_id) {
  static constexpr const char* kFilters[] = {"all", "failed", "keyword", "content", "attention", "needs_ocr"};
  const unsigned r = rng() % 100;
  if (r < 40)
    return {"files.list", Json::object({{"q", Json(name_query(rng))}, {"limit", Json(50)},
                                        {"offset", Json(rng() % 4 ? 0 : 50)},
                                        {"stateFilter", Json(kFilters[rng() % std::size(kFilters)])}})};
  if (r < 47) return {"files.list", Json::object({{"limit", Json(100)}, {"stateFilter", Json(kFilters[rng() % 6])}})};
  if (r < 58)
    return {"search.query",
            Json::object({{"q", Json(rng() % 3 ? disk_.any_word() : std::string(kNameWords[rng() % 6]))},
                          {"mode", Json("keyword")}})};
  if (r < 65) return {"snapshot.get", Json::object()};
  if (r < 69) {
    const std::string word = disk_.any_word();
    return {"note.save", Json::object({{"id", Json("")},
                                       {"title", Json("note " + std::to_string(idx) + "-" + std::to_string(rng() % 1000))},
                                       {"body", Json("a note beside " + word)}})};
  }
  if (r < 71) return {"note.folders", Json::object()};
  if (r < 75 && !files.empty() && !location_id_.empty()) {
    JsonArray ids;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) ids.push_back(Json(files[rng() % files.size()]));
    return {"files.save_copies",
            Json::object({{"fileIds", Json(std::move(ids))}, {"locationIds", Json(JsonArray{Json(location_id_)})}})};
  }
  if (r < 78)
    return {"smart.create", Json::object({{"name", Json("stress " + std::to_string(idx) + "-" + std::to_string(rng()))},
                                          {"color", Json("blue")},
                                          {"rule", rule_for(kNameWords[rng() % 6])}})};
  if (r < 82 && !smart.empty()) {
    Json args = Json::object({{"smartId", Json(smart[rng() % smart.size()])}, {"limit", Json(50)}});
    if (rng() % 2) args.set("q", Json(name_query(rng)));
    return {"files.list", std::move(args)};
  }
  if (r < 84) return {"dup.find", Json::object()};
  if (r < 86) return {"index.rebuild", Json::object()};
  if (r < 89) return {"index.retry_failed", Json::object()};
  if (r < 92) return {"index.rescan", Json::object()};
  if (r < 93) return {"index.rebuild_keywords", Json::object()};
  if (r < 97) {
    if (second_id.empty()) return {"fs.add_folder", Json::object({{"path", Json(b_.string())}})};
    return {"index.remove_source", Json::object({{"id", Json(second_id)}})};
  }
  return {"snapshot.get", Json::object()};
}

void Stress::note_answer(size_t slot, int serial, Clock::time_point began, const std::string& text, const Answer& a) {
  std::string outcome = a.reached ? (a.ok ? "ok" : a.error_code.empty() ? "HTTP " + std::to_string(a.http)
                                                                          : a.error_code)
                                  : "no answer (" + a.transport + ")";
  const std::string cmd = text.substr(0, text.find(' '));
  std::lock_guard lk(mu_);
  ++outcomes_[cmd][outcome];
  // Find the note again: older ones may have gone meanwhile.
  const uint64_t oldest = call_count_ - calls_.size();
  if (slot >= oldest) calls_[slot - oldest].outcome = outcome + " after " + std::to_string(secs_since(began)).substr(0, 5) + " s";
  if (!a.reached) {
    auto told = told_at_.find(serial);
    if (told == told_at_.end()) {
      // Nothing was sent to the program: no call may find its connection dropped.
      drops_[serial].push_back(text + " -> " + outcome);
    }
  }
}

void Stress::client(int idx) {
  std::mt19937 rng(o_.seed * 7919u + static_cast<unsigned>(idx) * 104729u + 1);
  std::vector<std::string> files, smart;
  std::string second_id;
  int last_serial = 0;
  for (;;) {
    int serial, port;
    std::string token;
    Clock::time_point began;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 1s, [&] { return done_ || (open_ && !paused_); });
      if (done_) return;
      if (!open_ || paused_) continue;
      serial = serial_;
      port = port_;
      token = token_;
      began = began_at_[serial];
      ++in_flight_;
    }
    if (serial != last_serial) {
      files.clear();
      smart.clear();
      second_id.clear();
      last_serial = serial;
    }
    auto [cmd, args] = pick(rng, idx, files, smart, second_id);
    const std::string text = cmd + " " + json_write(args);
    size_t slot;
    const auto t = Clock::now();
    {
      std::lock_guard lk(mu_);
      calls_.push_back(CallNote{serial, idx, secs_since(began), text, ""});
      slot = call_count_++;
      if (calls_.size() > 400) calls_.pop_front();
    }
    const Answer a = call(port, token, cmd, args, kCallTimeout);
    note_answer(slot, serial, t, text, a);
    if (!a.reached) {
      // A program told to stop refuses at once: wait for the next start
      // rather than call it again and again.
      std::unique_lock lk(mu_);
      if (told_at_.count(serial)) cv_.wait_for(lk, 2s, [&] { return done_ || serial_ != serial; });
    }
    // What later calls need: ids of files, smart folders and the second source.
    if (a.ok && cmd == "files.list") {
      if (const Json* items = a.value.find("items"); items && items->as_array())
        for (const Json& it : *items->as_array())
          if (const Json* id = it.find("id"); id && id->as_string() && files.size() < 200) files.push_back(*id->as_string());
    } else if (a.ok && cmd == "smart.create") {
      if (const Json* id = a.value.find("id"); id && id->as_string()) smart.push_back(*id->as_string());
    } else if (a.ok && cmd == "snapshot.get") {
      second_id.clear();
      if (const Json* sources = a.value.find("sources"); sources && sources->as_array())
        for (const Json& s : *sources->as_array()) {
          const Json* path = s.find("path");
          const Json* id = s.find("id");
          if (path && id && path->as_string() && id->as_string() && *path->as_string() == b_.string())
            second_id = *id->as_string();
        }
    } else if (cmd == "index.remove_source" || cmd == "fs.add_folder") {
      second_id.clear();  // the next snapshot tells
    }
    std::lock_guard lk(mu_);
    --in_flight_;
    cv_.notify_all();
  }
}

void Stress::disk_loop() {
  std::mt19937 rng(o_.seed + 2);
  while (!disk_end_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 140));
    if (!disk_on_.load()) continue;
    std::lock_guard lk(disk_step_);
    if (!disk_on_.load()) continue;
    disk_.change();
    ++disk_changes_;
  }
}

// The disk and the clients rest: no change is being made and no call is in
// flight when this returns (a call is bounded by its timeout).
void Stress::rest() {
  disk_on_.store(false);
  { std::lock_guard lk(disk_step_); }
  std::unique_lock lk(mu_);
  paused_ = true;
  cv_.wait_for(lk, kCallTimeout + 10s, [&] { return in_flight_ == 0; });
}

// --- the round and its checks ----------------------------------------------

// The main thread's own calls, to the running program.
Answer Stress::ask(const std::string& cmd, const Json& args) {
  int port;
  std::string token;
  {
    std::lock_guard lk(mu_);
    if (!open_) return Answer{};
    port = port_;
    token = token_;
  }
  return call(port, token, cmd, args, kCallTimeout);
}

// Whether the library is at rest: no source scanning, nothing queued, no task
// under way, seen three times in a row.
bool Stress::wait_quiet(std::string& last) {
  const auto until = Clock::now() + kQuietBound;
  int quiet_in_a_row = 0;
  while (Clock::now() < until) {
    pause_for(700ms);
    if (!run_ || run_->ended) return false;
    const Answer a = ask("snapshot.get", Json::object());
    if (!a.ok) {
      quiet_in_a_row = 0;
      continue;
    }
    bool quiet = true;
    std::string busy;
    if (const Json* sources = a.value.find("sources"); sources && sources->as_array())
      for (const Json& s : *sources->as_array())
        if (const Json* st = s.find("status"); st && st->as_string() && *st->as_string() == "scanning") {
          quiet = false;
          busy += " a source scanning;";
        }
    if (const Json* sum = a.value.find("fileSummary"))
      if (const Json* q = sum->find("queued"); q && q->as_i64().value_or(0) > 0) {
        quiet = false;
        busy += " " + std::to_string(*q->as_i64()) + " files queued;";
      }
    if (const Json* tasks = a.value.find("tasks"); tasks && tasks->as_array())
      for (const Json& t : *tasks->as_array())
        if (const Json* st = t.find("status"); st && st->as_string() &&
                                               (*st->as_string() == "running" || *st->as_string() == "queued")) {
          quiet = false;
          const Json* kind = t.find("kind");
          busy += " a task " + (kind && kind->as_string() ? *kind->as_string() : "?") + " " + *st->as_string() + ";";
        }
    last = busy;
    quiet_in_a_row = quiet ? quiet_in_a_row + 1 : 0;
    if (quiet_in_a_row >= 3) return true;
  }
  return false;
}

void Stress::check_search() {
  std::set<std::string> live;
  {
    const Answer a = ask("snapshot.get", Json::object());
    if (const Json* sources = a.value.find("sources"); a.ok && sources && sources->as_array())
      for (const Json& s : *sources->as_array())
        if (const Json* p = s.find("path"); p && p->as_string()) live.insert(*p->as_string());
  }
  std::vector<std::string> missed, still;
  for (const fs::path& folder : {a_, b_}) {
    if (!live.count(folder.string())) continue;
    auto hits_of = [&](const std::string& word, std::set<std::string>& paths) {
      const Answer a = ask("search.query", Json::object({{"q", Json(word)}, {"mode", Json("keyword")}}));
      if (!a.ok) return false;
      if (const Json* hits = a.value.find("hits"); hits && hits->as_array())
        for (const Json& h : *hits->as_array())
          if (const Json* p = h.find("path"); p && p->as_string()) paths.insert(*p->as_string());
      return true;
    };
    for (const auto& [path, word] : disk_.sample(folder, 20)) {
      std::set<std::string> paths;
      ++searched_;
      if (!hits_of(word, paths))
        missed.push_back(word + " (the search failed)");
      else if (!paths.count(path.string()))
        missed.push_back(word + " in " + path.string() + ", " + disk_.last_change(path));
    }
    for (const auto& [word, gone] : disk_.sample_gone(folder, 12)) {
      std::set<std::string> paths;
      ++gone_searched_;
      if (hits_of(word, paths) && paths.count(gone.path.string()))
        still.push_back(word + " still finds " + gone.path.string() + ", " + gone.why);
    }
  }
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 6; ++i) s += "\n    " + v[i];
    if (v.size() > 6) s += "\n    ...";
    return s;
  };
  if (!missed.empty())
    fault("search misses what the disk holds",
          "  " + std::to_string(missed.size()) + " files on disk not found by their own word:" + list(missed));
  if (!still.empty())
    fault("search finds words no longer there",
          "  " + std::to_string(still.size()) + " words found where the disk no longer holds them:" + list(still));
}

void Stress::check_rows(const LibraryTruth& t) {
  std::vector<std::string> wrong;
  for (const fs::path& folder : {a_, b_}) {
    auto rows = t.rows.find(folder.string());
    if (!t.sources.count(folder.string()) || rows == t.rows.end()) {
      if (folder == a_) wrong.push_back("the source " + folder.string() + " is gone");
      continue;
    }
    std::map<std::string, std::pair<int64_t, int64_t>> disk;
    for (const auto& e : fs::directory_iterator(folder)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      disk[e.path().string()] = {st.st_size, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000};
    }
    for (const auto& [path, stamp] : disk) {
      auto row = rows->second.find(path);
      if (row == rows->second.end())
        wrong.push_back("no row for " + path);
      else if (row->second != stamp)
        wrong.push_back("stale row for " + path + ": size " + std::to_string(row->second.first) + " time " +
                        std::to_string(row->second.second) + ", on disk " + std::to_string(stamp.first) + " " +
                        std::to_string(stamp.second));
    }
    for (const auto& [path, stamp] : rows->second)
      if (!disk.count(path)) wrong.push_back("a row for " + path + ", not on disk");
  }
  if (!wrong.empty()) {
    std::string text = "  " + std::to_string(wrong.size()) + " differences between the rows and the disk:";
    for (size_t i = 0; i < wrong.size() && i < 8; ++i) text += "\n    " + wrong[i];
    fault("rows differ from the disk", text);
  }
  if (!t.orphan_documents.empty()) {
    std::string text = "  " + std::to_string(t.orphan_documents.size()) +
                       " keyword documents of no live row (file id: path):";
    for (size_t i = 0; i < t.orphan_documents.size() && i < 6; ++i) text += "\n    " + t.orphan_documents[i];
    fault("keyword documents of no live row", text);
  }
}

// The end of a round: rest, a rescan waited for, the searches, a stop and the library read.
void Stress::settle() {
  rest();
  if (!run_ || run_->ended) {
    if (!start()) return;
  }
  Answer a;
  for (int i = 0; i < 3 && !a.ok; ++i) {
    a = ask("index.rescan", Json::object());
    if (!a.ok) pause_for(1s);
  }
  if (!run_ || run_->ended) return;
  std::string busy;
  if (!wait_quiet(busy)) {
    if (run_ && !run_->ended)
      fault("never at rest", "  the library was still at work " + std::to_string(kQuietBound.count()) +
                                 " s after the rescan:" + busy,
            run_->serial);
    return;
  }
  check_search();
  stop(SIGTERM);
  const LibraryTruth t = read_library(data_ / "library.db", true);
  if (!t.read) {
    std::printf("  (the library was not read at the round's end: %s)\n", t.unread.c_str());
    return;
  }
  check_rows(t);
}

int Stress::run() {
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "logs");
  fs::create_directories(root_ / "staging");
  fs::create_directories(location_);
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  disk_.fill(a_, o_.files);
  disk_.fill(b_, std::max(10, o_.files / 6));
  std::printf("stress_commands: %s, seed %u, %d s, %d clients, %d files, in %s\n", o_.program.c_str(), o_.seed,
              o_.seconds, o_.clients, o_.files, root_.c_str());
  std::fflush(stdout);
  t0_ = Clock::now();

  std::vector<std::thread> clients;
  for (int i = 0; i < o_.clients; ++i) clients.emplace_back(&Stress::client, this, i);
  disk_thread_ = std::thread(&Stress::disk_loop, this);

  // The library: both sources and a folder location for copies.
  bool set_up = start();
  if (set_up) {
    set_up = ask("index.add_sources", Json::object({{"candidates", Json::array()}})).ok &&
             ask("fs.add_folder", Json::object({{"path", Json(a_.string())}})).ok &&
             ask("fs.add_folder", Json::object({{"path", Json(b_.string())}})).ok;
    const Answer loc = ask("storage.add_removable", Json::object({{"path", Json(location_.string())}}));
    if (loc.ok) {
      const Json* id = loc.value.find("id");
      location_id_ = id && id->as_string() ? *id->as_string() : loc.value.as_string() ? *loc.value.as_string() : "";
    }
    std::string busy;
    set_up = set_up && !location_id_.empty() && wait_quiet(busy);
    stop(SIGTERM);
  }
  if (!set_up && faults_.empty()) fault("set-up", "  the sources and the location could not be added");

  const auto deadline = t0_ + std::chrono::seconds(o_.seconds);
  while (set_up && Clock::now() < deadline) {
    ++round_;
    std::printf("round %d, %.1f s in\n", round_, secs_since(t0_));
    std::fflush(stdout);
    {
      std::lock_guard lk(mu_);
      paused_ = false;
    }
    disk_on_.store(true);
    start();
    const auto chaos_end = Clock::now() + std::chrono::milliseconds(4000 + rng_() % 8000);
    while (Clock::now() < chaos_end && Clock::now() < deadline) {
      pause_for(std::chrono::milliseconds(300 + rng_() % 2200));
      if (!run_ || run_->ended) {
        start();
        continue;
      }
      const unsigned e = rng_() % 100;
      if (e < 15) {
        stop(SIGTERM);
        start();
      } else if (e < 27) {
        stop(SIGKILL);
        start();
      } else if (e < 42) {
        // Copies asked, then a stop at once: the start after it is where a
        // name query met a rescan's end most often.
        const Answer list = ask("files.list", Json::object({{"limit", Json(20)}}));
        JsonArray ids;
        if (const Json* items = list.value.find("items"); list.ok && items && items->as_array())
          for (const Json& it : *items->as_array())
            if (const Json* id = it.find("id"); id && ids.size() < 4) ids.push_back(*id);
        if (!ids.empty())
          ask("files.save_copies",
              Json::object({{"fileIds", Json(std::move(ids))}, {"locationIds", Json(JsonArray{Json(location_id_)})}}));
        ++copies_then_term_;
        stop(SIGTERM);
        start();
      }
    }
    if (Clock::now() > deadline + kOvertime) break;
    settle();
  }

  {
    std::lock_guard lk(mu_);
    done_ = true;
    paused_ = true;
    cv_.notify_all();
  }
  disk_end_.store(true);
  stop(SIGTERM);
  for (auto& c : clients) c.join();
  disk_thread_.join();

  std::printf("\nstress_commands: %d rounds in %.1f s, seed %u\n", round_, secs_since(t0_), o_.seed);
  std::printf("  starts %d, SIGTERM %d (%d right after asking for copies), SIGKILL %d, disk changes %llu\n", starts_,
              terms_, copies_then_term_, kills_, static_cast<unsigned long long>(disk_changes_));
  std::printf("  words searched %d, words no longer there searched %d\n", searched_, gone_searched_);
  std::printf("  calls %llu:\n", static_cast<unsigned long long>(call_count_));
  for (const auto& [cmd, by] : outcomes_) {
    std::printf("    %-24s", cmd.c_str());
    for (const auto& [what, n] : by) std::printf(" %s %d;", what.c_str(), n);
    std::printf("\n");
  }
  if (faults_.empty()) {
    std::printf("no fault\nok\n");
    std::error_code ec;
    fs::remove_all(root_, ec);
    return 0;
  }
  std::printf("faults:\n");
  for (const auto& [kind, n] : faults_) std::printf("  %-36s %d\n", kind.c_str(), n);
  std::printf("the folder is kept: %s\nFAULT\n", root_.c_str());
  return 1;
}

}  // namespace
}  // namespace qv::stress

int main(int argc, char** argv) {
  qv::stress::Options o;
  o.seed = static_cast<unsigned>(std::random_device{}());
#ifdef QV_STRESS_PROGRAM
  o.program = QV_STRESS_PROGRAM;
#endif
  const char* usage = "usage: stress_commands [--seconds N] [--seed S] [--clients N] [--files N] [PROGRAM]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--seconds" && has_value)
      o.seconds = std::atoi(argv[++i]);
    else if (a == "--seed" && has_value)
      o.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--clients" && has_value)
      o.clients = std::atoi(argv[++i]);
    else if (a == "--files" && has_value)
      o.files = std::atoi(argv[++i]);
    else if (!a.empty() && a[0] != '-')
      o.program = a;
    else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (o.program.empty() || o.seconds < 1 || o.clients < 1 || o.files < 20) {
    std::fputs(usage, stderr);
    return 2;
  }
  // A call to a program that ended meanwhile must not end this tool.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/qv-stress-commands-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  qv::stress::Stress s(o, tmpl);
  return s.run();
}
