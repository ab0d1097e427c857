// bench_million: the real program on a library of many small files, as a
// person meets it: adding the folder, closing while the files are read, and
// the starts that follow.
//
//   bench_million PROGRAM [--files N] [--tree DIR] [--data DIR] [--read-seconds S]
//                 [--add-seconds T] [--runs add|rescan]
//
// PROGRAM is the built program (build/release/app/quarvel); it runs with its
// web shell on 127.0.0.1 and a data folder of its own (--data, emptied first;
// default a new temporary folder). The tree (--tree, default
// /tmp/million-bench-N) is 10 x 10 x 10 x 10 folders holding N files in all
// (default 1,000,000), one short line of text each; it is made once and kept,
// and used again while its file count matches.
//
// A second thread asks `snapshot.get` every 200 ms throughout and keeps how
// long each answer took; the program's resident memory is read every 200 ms.
// The runs, in order, each ended with SIGTERM:
//   add     a fresh library, `fs.add_folder` of the tree, S seconds (default
//           10) of reading after the scan's summary is logged, then the stop;
//   at12s   the next start, stopped 12 s after it began (its rescan and the
//           smart folders' pass under way);
//   start   the next start: its first answer, the start's rescan until its
//           summary is logged, S seconds more, then the stop;
//   stop    a start stopped 1 s after its first answer, during its rescan;
//   again   a start after that stop: its first answer, then the stop.
// For each: the longest snapshot wait (and when it began; one still unanswered
// at the stop counts until the signal), the first answer
// after the start, the peak resident memory, how long the stop took, and
// whether the stop wrote "Closed normally" with no thread left behind.
// Through the add, the sizes of the library file, of its log file
// (library.db-wal) and of the backups are read every second and shown every 10 s, with the log's
// largest size (goal: under 256 MB two minutes into the add). With
// --add-seconds T only the add runs, stopped T seconds after `fs.add_folder`
// was asked, whether or not its scan is done. With --runs add only the add
// runs, to its scan's summary and S seconds of reading; the summary's walk and
// comparison times are shown (the comparison holds the library in one
// transaction, so the page waits as long). Either way a next start follows
// (`next`): its first answer, then the stop.
// With --runs rescan the add (to its scan's summary and S seconds of reading)
// is followed by two starts (`rescan`) whose rescan finds the files unchanged:
// each its first answer, the longest snapshot wait until the rescan's summary
// is logged and the summary's comparison time, then the stop.
// Exit code 0, 1 on a failure, 2 on a usage error.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/bench_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_million: %s\n", what.c_str());
  std::exit(1);
}

// The tree of `files` files in 10,000 folders; made only when its count mark is missing.
void make_tree(const fs::path& root, uint64_t files) {
  const fs::path mark = root / (".bench-files-" + std::to_string(files));
  if (fs::exists(mark)) return;
  std::error_code ec;
  fs::remove_all(root, ec);
  const char* words[] = {"report", "contract", "budget", "notes", "minutes",
                         "plan", "invoice", "memo", "draft", "summary"};
  std::printf("making %llu files under %s ...\n", static_cast<unsigned long long>(files), root.c_str());
  std::fflush(stdout);
  uint64_t n = 0;
  for (int leaf = 0; leaf < 10'000; ++leaf) {
    const fs::path dir = root / ("d" + std::to_string(leaf / 1000)) / ("d" + std::to_string(leaf / 100 % 10)) /
                         ("d" + std::to_string(leaf / 10 % 10)) / ("d" + std::to_string(leaf % 10));
    fs::create_directories(dir);
    const uint64_t until = files * static_cast<uint64_t>(leaf + 1) / 10'000;
    for (; n < until; ++n) {
      const char* w = words[n % 10];
      const std::string name = std::string(w) + "-" + std::to_string(n) + ".txt";
      const std::string text = std::string(w) + " number " + std::to_string(n) + "\n";
      const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("writing the tree");
      ::close(fd);
    }
  }
  std::ofstream(mark) << files << "\n";
}

uint64_t resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
  return 0;
}

// The activity log's lines so far (every file in the data folder's logs).
std::string read_logs(const fs::path& data) {
  std::string all;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One run of the program on a data folder.
class Program {
 public:
  Program(const std::string& program, const fs::path& data) : data_(data) {
    started_ = Clock::now();
    auto started = qv::bench::start_shell_program(program, data);
    if (!started) fail(started.error());
    shell_ = std::move(*started);
    watcher_ = std::thread([this] { watch(); });
  }
  ~Program() {
    if (!stopped_) stop();
  }
  // How the program ended at the stop, when not with exit code 0.
  std::string exit_text() const {
    if (WIFSIGNALED(exit_status_)) return " (ended by signal " + std::to_string(WTERMSIG(exit_status_)) + ")";
    if (WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) != 0)
      return " (exit code " + std::to_string(WEXITSTATUS(exit_status_)) + ")";
    return "";
  }

  // Answers one command; the body, or nothing when it failed.
  std::optional<std::string> call(const std::string& cmd, const std::string& args) {
    return qv::bench::shell_call(shell_, cmd, args, std::chrono::seconds(600));
  }

  // Seconds from the start to the first snapshot answered.
  double first_answer() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (first_answer_) return *first_answer_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits until the log holds `n` lines with `what` (at most `limit` seconds).
  bool wait_log(const std::string& what, size_t n, double limit) {
    const auto t = Clock::now();
    while (seconds_since(t) < limit) {
      if (count_of(read_logs(data_), what) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Longest snapshot wait so far (seconds) and when it began (seconds after start).
  std::pair<double, double> longest_wait() {
    std::lock_guard lk(mu_);
    return {longest_, longest_at_};
  }
  void reset_longest() {
    std::lock_guard lk(mu_);
    longest_ = 0;
    longest_at_ = 0;
  }
  uint64_t peak_mb() const { return peak_mb_.load(); }
  double since_start() const { return seconds_since(started_); }

  // SIGTERM; the seconds until the process ended. A snapshot still unanswered
  // then counts as a wait until the signal.
  double stop() {
    stopped_ = true;
    {
      std::lock_guard lk(mu_);
      if (asking_since_ && seconds_since(*asking_since_) > longest_) {
        longest_ = seconds_since(*asking_since_);
        longest_at_ = std::chrono::duration<double>(*asking_since_ - started_).count();
      }
    }
    const auto t = Clock::now();
    ::kill(shell_.pid, SIGTERM);
    int status = 0;
    ::waitpid(shell_.pid, &status, 0);
    exit_status_ = status;
    const double took = seconds_since(t);
    done_ = true;
    watcher_.join();
    return took;
  }

 private:
  void watch() {
    auto next_rss = Clock::now();
    while (!done_.load()) {
      if (Clock::now() >= next_rss) {
        peak_mb_ = std::max(peak_mb_.load(), resident_mb(shell_.pid));
        next_rss += std::chrono::milliseconds(200);
      }
      const double at = since_start();
      const auto t = Clock::now();
      {
        std::lock_guard lk(mu_);
        asking_since_ = t;
      }
      const bool answered = call("snapshot.get", "{}").has_value();
      const double took = seconds_since(t);
      {
        std::lock_guard lk(mu_);
        asking_since_.reset();
        if (answered) {
          if (!first_answer_) first_answer_ = since_start();
          if (took > longest_) {
            longest_ = took;
            longest_at_ = at;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  fs::path data_;
  qv::bench::ShellProgram shell_;
  Clock::time_point started_;
  std::thread watcher_;
  std::atomic<bool> done_{false};
  bool stopped_ = false;
  int exit_status_ = 0;
  std::mutex mu_;
  std::optional<double> first_answer_;
  std::optional<Clock::time_point> asking_since_;  // the snapshot asked and not yet answered
  double longest_ = 0, longest_at_ = 0;
  std::atomic<uint64_t> peak_mb_{0};
};

// Whether the stop that ended the run wrote "Closed normally" and named no thread left behind.
std::string stop_verdict(const fs::path& data, size_t closed_before, size_t left_before) {
  const std::string logs = read_logs(data);
  const bool closed = count_of(logs, "\tClosed normally") + count_of(logs, "\t正常关闭") > closed_before;
  const bool left = count_of(logs, "did not end at shutdown") + count_of(logs, "没有结束") > left_before;
  if (closed && !left) return "clean (\"Closed normally\")";
  std::string v = "UNCLEAN";
  const size_t at = logs.rfind("Background thread(s)");
  if (left && at != std::string::npos) v += ": " + logs.substr(at, logs.find('(', at + 21) - at);
  return v;
}

uint64_t file_mb(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n >> 20;
}

// The files of a folder (the backups, with a copy under way), in all.
uint64_t folder_mb(const fs::path& dir) {
  std::error_code ec;
  uint64_t bytes = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const auto n = it->file_size(size_ec);
    if (!size_ec) bytes += n;
  }
  return bytes >> 20;
}

// The library file, its log file and the backups, sampled once a second from the add on.
class DiskWatch {
 public:
  explicit DiskWatch(const fs::path& data) : data_(data), started_(Clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~DiskWatch() {
    done_ = true;
    thread_.join();
  }
  uint64_t largest_log_mb() const { return largest_log_.load(); }

 private:
  void run() {
    int next_line = 0;
    while (!done_.load()) {
      const uint64_t db = file_mb(data_ / "library.db"), log = file_mb(data_ / "library.db-wal");
      const uint64_t backup = folder_mb(data_ / "backup");
      largest_log_ = std::max(largest_log_.load(), log);
      const double at = seconds_since(started_);
      if (at >= next_line) {
        std::printf("  at %5.0f s  library %6llu MB  log %6llu MB  backup %6llu MB  (largest log so far %llu MB)\n",
                    at, static_cast<unsigned long long>(db), static_cast<unsigned long long>(log),
                    static_cast<unsigned long long>(backup), static_cast<unsigned long long>(largest_log_.load()));
        std::fflush(stdout);
        next_line += 10;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  fs::path data_;
  Clock::time_point started_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> largest_log_{0};
  std::thread thread_;
};

struct Marks {
  size_t closed = 0, left = 0;
};
Marks marks(const fs::path& data) {
  const std::string logs = read_logs(data);
  return {count_of(logs, "\tClosed normally") + count_of(logs, "\t正常关闭"),
          count_of(logs, "did not end at shutdown") + count_of(logs, "没有结束")};
}

void report(const char* run, Program& p, double stop_s, const std::string& verdict, double first = -1) {
  const auto [wait, at] = p.longest_wait();
  std::printf("%-6s", run);
  if (first >= 0) std::printf("  first answer %.2f s", first);
  std::printf("  longest snapshot wait %.2f s (at %.1f s)  peak memory %llu MB  stop %.2f s  %s%s\n", wait, at,
              static_cast<unsigned long long>(p.peak_mb()), stop_s, verdict.c_str(), p.exit_text().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_million PROGRAM [--files N] [--tree DIR] [--data DIR] [--read-seconds S] "
                 "[--add-seconds T] [--runs add|rescan]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  uint64_t files = 1'000'000;
  std::optional<fs::path> tree, data;
  double read_seconds = 10;
  std::optional<double> add_seconds;
  bool add_only = false, rescan_only = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") files = std::stoull(argv[i + 1]);
    else if (a == "--tree") tree = argv[i + 1];
    else if (a == "--data") data = argv[i + 1];
    else if (a == "--read-seconds") read_seconds = std::stod(argv[i + 1]);
    else if (a == "--add-seconds") add_seconds = std::stod(argv[i + 1]);
    else if (a == "--runs" && std::string(argv[i + 1]) == "add") add_only = true;
    else if (a == "--runs" && std::string(argv[i + 1]) == "rescan") rescan_only = true;
    else {
      std::fprintf(stderr, "bench_million: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!tree) tree = fs::temp_directory_path() / ("million-bench-" + std::to_string(files));
  make_tree(*tree, files);
  if (!data) {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-million-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("data folder");
    data = tmpl;
  }
  std::error_code ec;
  fs::remove_all(*data, ec);
  fs::create_directories(*data);
  std::printf("program %s, %llu files in %s, data %s\n", program.c_str(), static_cast<unsigned long long>(files),
              tree->c_str(), data->c_str());

  if (add_seconds) {  // the add, stopped T seconds in
    Program p(program, *data);
    p.first_answer();
    const Marks m = marks(*data);
    const auto t = Clock::now();
    std::optional<DiskWatch> disk(std::in_place, *data);
    if (!p.call("fs.add_folder", "{\"path\":\"" + tree->string() + "\"}")) fail("fs.add_folder");
    const double answered = seconds_since(t);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, *add_seconds - seconds_since(t))));
    const uint64_t largest = disk->largest_log_mb();
    disk.reset();
    const double s = p.stop();
    std::printf("add     fs.add_folder answered %.2f s; largest log file through %.0f s: %llu MB; library %llu MB, "
                "log %llu MB after the stop\n",
                answered, *add_seconds, static_cast<unsigned long long>(largest),
                static_cast<unsigned long long>(file_mb(*data / "library.db")),
                static_cast<unsigned long long>(file_mb(*data / "library.db-wal")));
    report("add", p, s, stop_verdict(*data, m.closed, m.left));
  } else {  // the add, to its scan's summary and the reading
    Program p(program, *data);
    p.first_answer();
    const Marks m = marks(*data);
    const auto t = Clock::now();
    std::optional<DiskWatch> disk(std::in_place, *data);
    if (!p.call("fs.add_folder", "{\"path\":\"" + tree->string() + "\"}")) fail("fs.add_folder");
    const double answered = seconds_since(t);
    if (!p.wait_log("Scan done", 1, 1800)) fail("no scan summary");
    const double scanned = seconds_since(t);
    std::printf("add     largest log file through the scan: %llu MB\n",
                static_cast<unsigned long long>(disk->largest_log_mb()));
    const auto [add_wait, add_at] = p.longest_wait();
    std::printf("add     fs.add_folder answered %.2f s, scan summary %.1f s after; longest snapshot wait %.2f s "
                "(at %.1f s)\n",
                answered, scanned, add_wait, add_at);
    {
      const std::string logs = read_logs(*data);
      const size_t at = logs.rfind("(time: walk ");
      if (at != std::string::npos)
        std::printf("add     scan summary %s\n", logs.substr(at, logs.find(')', at) - at + 1).c_str());
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(read_seconds));
    std::printf("add     largest log file through the reading: %llu MB\n",
                static_cast<unsigned long long>(disk->largest_log_mb()));
    disk.reset();
    const double s = p.stop();
    report("read", p, s, stop_verdict(*data, m.closed, m.left));
  }
  if (rescan_only) {
    for (int run = 1; run <= 2; ++run) {  // later starts: the rescan of the unchanged tree
      const Marks m = marks(*data);
      const size_t scans = count_of(read_logs(*data), "Scan done");
      Program p(program, *data);
      const double first = p.first_answer();
      if (!p.wait_log("Scan done", scans + 1, 1800)) fail("no rescan summary");
      const double rescanned = p.since_start();
      const auto [w, at] = p.longest_wait();
      const std::string logs = read_logs(*data);
      const size_t times = logs.rfind("(time: walk ");
      const double s = p.stop();
      std::printf("rescan %d  first answer %.2f s, rescan summary at %.1f s, longest snapshot wait through the "
                  "rescan %.2f s (at %.1f s); %s\n",
                  run, first, rescanned, w, at,
                  times == std::string::npos ? "" : logs.substr(times, logs.find(')', times) - times + 1).c_str());
      report("rescan", p, s, stop_verdict(*data, m.closed, m.left));
    }
    return 0;
  }
  if (add_seconds || add_only) {
    // The start after the add's stop: a clean stop leaves nothing to repair.
    const Marks m = marks(*data);
    Program p(program, *data);
    const double first = p.first_answer();
    const double s = p.stop();
    report("next", p, s, stop_verdict(*data, m.closed, m.left), first);
    return 0;
  }
  {  // a stop 12 s after a start: the start's rescan and the smart folders' pass under way
    const Marks m = marks(*data);
    Program p(program, *data);
    const double first = p.first_answer();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 12.0 - p.since_start())));
    const double s = p.stop();
    report("at12s", p, s, stop_verdict(*data, m.closed, m.left), first);
  }
  {  // start: the rescan's waits, then a stop while the files are read
    const Marks m = marks(*data);
    const size_t scans = count_of(read_logs(*data), "Scan done");
    Program p(program, *data);
    const double first = p.first_answer();
    if (!p.wait_log("Scan done", scans + 1, 1800)) fail("no rescan summary");
    const double rescanned = p.since_start();
    const auto [w, at] = p.longest_wait();
    const uint64_t peak = p.peak_mb();
    std::this_thread::sleep_for(std::chrono::duration<double>(read_seconds));
    const double s = p.stop();
    std::printf("start   first answer %.2f s, rescan summary at %.1f s, longest snapshot wait through the rescan "
                "%.2f s (at %.1f s), peak memory through it %llu MB\n",
                first, rescanned, w, at, static_cast<unsigned long long>(peak));
    report("read", p, s, stop_verdict(*data, m.closed, m.left));
  }
  {  // a stop during the start's rescan
    const Marks m = marks(*data);
    Program p(program, *data);
    const double first = p.first_answer();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double s = p.stop();
    report("stop", p, s, stop_verdict(*data, m.closed, m.left), first);
  }
  {  // the start after that stop
    const Marks m = marks(*data);
    Program p(program, *data);
    const double first = p.first_answer();
    const double s = p.stop();
    report("again", p, s, stop_verdict(*data, m.closed, m.left), first);
  }
  return 0;
}
