// bench_wake: how often the program wakes at rest, after its first indexing,
// with no page and with a page's event stream open.
//
//   bench_wake LABEL=PROGRAM [LABEL=PROGRAM ...] [--seconds N] [--settle S] [--files N]
//
// Each PROGRAM (a built program, e.g. build/release/app/quarvel) is started
// without a window on a data folder of its own, all of them at once, and adds
// the same folder of N small text files (default 60) and four small PDF files
// (read by the document readers, which stay running afterwards). Once every
// program's queue is empty and S seconds more have passed (default 130: past
// the first automatic backup, 120 s after the start, a copy made once), the
// context switches of every thread of the program and of its readers
// (voluntary_ctxt_switches + nonvoluntary_ctxt_switches of
// /proc/PID/task/TID/status) are read at the start and the end of N seconds
// (default 60), side by side: first with no page, then with one event stream
// (GET /events, as the page keeps one) open on each program. A thread id that
// appears meanwhile is a thread started; where `perf` can count the kernel's
// fork tracepoint, threads started are counted by it instead (a thread that
// lives microseconds escapes a look at /proc). Reported: wake-ups a second for the
// program and its readers together, threads started, and the threads that
// woke most. Goals: no page under 3 a second and no thread started; a page
// open under 8. Exit code 0 when every program labelled "after" (or the only
// one) met them, 1 otherwise or on a failure, 2 on a usage error. Nothing
// leaves 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/bench_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_wake: %s\n", what.c_str());
  std::exit(1);
}

std::string pdf_with_text(const std::string& text) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R "
      ">>"};
  const std::string stream = "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
  objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  return out + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

void make_corpus(const fs::path& dir, int files) {
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i)
    std::ofstream(dir / ("note-" + std::to_string(i) + ".txt"))
        << "note " << i << " about wake-ups at rest w" << (i * 7919 + 13) << "q\n";
  for (int i = 0; i < 4; ++i)
    std::ofstream(dir / ("paper-" + std::to_string(i) + ".pdf"), std::ios::binary)
        << pdf_with_text("paper " + std::to_string(i) + " rest quiet");
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t field(const std::string& status, const std::string& name) {
  const size_t at = status.find(name + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + name.size() + 1, nullptr, 10);
}

// One thread's count of context switches and its name, by "pid/tid".
struct TaskLook {
  std::string name;
  uint64_t switches = 0;
};
using Tasks = std::map<std::string, TaskLook>;

// The program's own process and its direct children (the document readers).
std::vector<pid_t> family(pid_t pid) {
  std::vector<pid_t> out = {pid};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text(e.path() / "stat");
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid)
      out.push_back(static_cast<pid_t>(std::stol(n)));
  }
  return out;
}

Tasks look_at(pid_t pid) {
  Tasks tasks;
  for (pid_t p : family(pid)) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      auto status = read_text(t.path() / "status");
      if (!status) continue;
      TaskLook look;
      const size_t name_at = status->find("Name:");
      if (name_at != std::string::npos) {
        const size_t from = status->find_first_not_of(" \t", name_at + 5);
        look.name = status->substr(from, status->find('\n', from) - from);
      }
      look.switches = field(*status, "voluntary_ctxt_switches") + field(*status, "nonvoluntary_ctxt_switches");
      tasks[std::to_string(p) + "/" + t.path().filename().string()] = std::move(look);
    }
  }
  return tasks;
}

class Program {
 public:
  Program(std::string label, const std::string& program, const fs::path& root) : label_(std::move(label)) {
    data_ = root / label_ / "data";
    auto started = qv::bench::start_shell_program(program, data_);
    if (!started) fail(label_ + ": " + started.error());
    shell_ = std::move(*started);
  }
  ~Program() {
    ::kill(shell_.pid, SIGTERM);
    int status = 0;
    ::waitpid(shell_.pid, &status, 0);
    if (stream_.joinable()) stream_.join();
  }

  const std::string& label() const { return label_; }
  pid_t pid() const { return shell_.pid; }

  void add_folder(const fs::path& dir) {
    if (!qv::bench::shell_call(shell_, "fs.add_folder", "{\"path\":\"" + dir.string() + "\"}", std::chrono::seconds(60)))
      fail(label_ + ": fs.add_folder failed");
  }

  // Jobs queued or running, and files known; none when the library cannot be read.
  std::optional<std::pair<int64_t, int64_t>> queue_left() const {
    sqlite3* db = nullptr;
    const std::string uri = "file:" + (data_ / "library.db").string() + "?mode=ro";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return std::nullopt;
    }
    sqlite3_busy_timeout(db, 5000);
    auto one = [&](const char* sql) -> std::optional<int64_t> {
      sqlite3_stmt* st = nullptr;
      std::optional<int64_t> v;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      return v;
    };
    auto left = one("SELECT COUNT(*) FROM job WHERE status IN ('queued','running')");
    auto known = one("SELECT COUNT(*) FROM file WHERE deleted_at IS NULL");
    sqlite3_close(db);
    if (!left || !known) return std::nullopt;
    return std::pair(*left, *known);
  }

  // Opens the page's event stream; it stays open until the program ends.
  void open_stream() {
    stream_ = std::thread([this] {
      httplib::Client c("127.0.0.1", shell_.port);
      c.set_read_timeout(std::chrono::hours(1));
      (void)c.Get("/events?token=" + shell_.token, [this](const char* data, size_t n) {
        streamed_.fetch_add(n);
        (void)data;
        return true;
      });
    });
  }
  uint64_t streamed() const { return streamed_.load(); }

 private:
  std::string label_;
  fs::path data_;
  qv::bench::ShellProgram shell_;
  std::thread stream_;
  std::atomic<uint64_t> streamed_{0};
};

struct Figures {
  double per_second = 0;
  size_t started = 0;
  std::vector<std::pair<uint64_t, std::string>> top;  // wake-ups by thread name, most first
  const char* counted_by = "sampling /proc";
  double all_per_second = -1;  // perf's count, threads that ended meanwhile included
};

Figures measure(const Tasks& before, const Tasks& after, double seconds) {
  Figures f;
  uint64_t total = 0;
  std::map<std::string, uint64_t> by_name;
  for (const auto& [id, look] : after) {
    auto was = before.find(id);
    const uint64_t d = was == before.end() ? look.switches : look.switches - std::min(look.switches, was->second.switches);
    if (was == before.end()) ++f.started;
    total += d;
    by_name[look.name] += d;
  }
  f.per_second = static_cast<double>(total) / seconds;
  for (const auto& [name, n] : by_name)
    if (n > 0) f.top.emplace_back(n, name);
  std::sort(f.top.rbegin(), f.top.rend());
  if (f.top.size() > 6) f.top.resize(6);
  return f;
}

// Threads (and processes) that `pids` start over `seconds`, counted by the
// kernel's fork tracepoint through `perf stat` (a thread living a few
// microseconds, as a look at a drive's may, escapes any look at /proc); none
// when perf cannot count here.
struct Counted {
  uint64_t starts = 0, switches = 0;
};

std::optional<uint64_t> perf_count(const std::string& text, const std::string& event) {
  // A line of `perf stat -x,`: the count, the unit (often empty), the event, ...
  const size_t at = text.find("," + event);
  if (at == std::string::npos) return std::nullopt;
  const size_t line = text.rfind('\n', at);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  const std::string n = text.substr(from, text.find(',', from) - from);
  // A counter whose tasks never ran meanwhile counted nothing.
  if (n == "<not counted>") return 0;
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(n);
}

std::optional<Counted> count_starts(const std::vector<pid_t>& pids, int seconds, const fs::path& out) {
  std::string list;
  for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  std::vector<std::string> args = {"perf", "stat", "-x,", "-o", out.string(), "-e", "sched:sched_process_fork,context-switches",
                                   "-p", list, "--", "sleep", std::to_string(seconds)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "perf", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto text = read_text(out);
  if (!text) return std::nullopt;
  auto starts = perf_count(*text, "sched:sched_process_fork");
  auto switches = perf_count(*text, "context-switches");
  if (!starts || !switches) return std::nullopt;
  return Counted{*starts, *switches};
}

std::vector<Figures> span(std::vector<std::unique_ptr<Program>>& programs, int seconds, const fs::path& root) {
  std::vector<Tasks> before;
  for (auto& p : programs) before.push_back(look_at(p->pid()));
  // The kernel's count of thread starts, per program and its readers, over the same span.
  std::vector<std::future<std::optional<Counted>>> starts;
  for (size_t i = 0; i < programs.size(); ++i)
    starts.push_back(std::async(std::launch::async, [&, i] {
      return count_starts(family(programs[i]->pid()), seconds, root / ("perf-" + std::to_string(i) + ".txt"));
    }));
  // Without perf: thread ids seen meanwhile, sampled (a short-lived thread may escape).
  std::vector<std::set<std::string>> seen(programs.size());
  for (size_t i = 0; i < programs.size(); ++i)
    for (const auto& [id, look] : before[i]) seen[i].insert(id);
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t i = 0; i < programs.size(); ++i) {
      std::error_code ec;
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(programs[i]->pid()) + "/task", ec))
        seen[i].insert(std::to_string(programs[i]->pid()) + "/" + t.path().filename().string());
    }
  }
  std::vector<Figures> out;
  for (size_t i = 0; i < programs.size(); ++i) {
    const Tasks after = look_at(programs[i]->pid());
    Figures f = measure(before[i], after, seconds);
    size_t gone = 0;
    for (const auto& id : seen[i])
      if (!before[i].contains(id) && !after.contains(id)) ++gone;
    f.started += gone;
    if (auto counted = starts[i].get()) {
      f.started = counted->starts;
      f.all_per_second = static_cast<double>(counted->switches) / seconds;
      f.counted_by = "perf";
    }
    out.push_back(std::move(f));
  }
  return out;
}

void report(const char* what, std::vector<std::unique_ptr<Program>>& programs, const std::vector<Figures>& figs,
            double goal, bool no_threads, bool& met) {
  std::printf("%s:\n", what);
  double after_rate = -1, before_rate = -1;
  for (size_t i = 0; i < programs.size(); ++i) {
    const Figures& f = figs[i];
    const bool ok = f.per_second < goal && (!no_threads || f.started == 0);
    if (programs[i]->label() == "after" || programs.size() == 1) met = met && ok;
    if (programs[i]->label() == "after") after_rate = f.per_second;
    if (programs[i]->label() == "before") before_rate = f.per_second;
    std::printf("  %-8s %7.2f wake-ups/s, %zu threads started (by %s) (%s)\n", programs[i]->label().c_str(),
                f.per_second, f.started, f.counted_by, ok ? "goal met" : "goal missed");
    if (f.all_per_second >= 0)
      std::printf("           %7.2f context switches/s by perf, threads that ended meanwhile included\n",
                  f.all_per_second);
    std::string top;
    for (const auto& [n, name] : f.top) top += " " + name + "=" + std::to_string(n);
    std::printf("           most:%s\n", top.c_str());
  }
  if (after_rate >= 0 && before_rate > 0) std::printf("  after/before = %.3f\n", after_rate / before_rate);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, settle = 130, files = 60;
  std::vector<std::pair<std::string, std::string>> named;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--seconds" || a == "--settle" || a == "--files") && i + 1 < argc) {
      const int v = std::atoi(argv[++i]);
      (a == "--seconds" ? seconds : a == "--settle" ? settle : files) = v;
      continue;
    }
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "usage: bench_wake LABEL=PROGRAM [...] [--seconds N] [--settle S] [--files N]\n");
      return 2;
    }
    named.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  if (named.empty() || seconds <= 0) {
    std::fprintf(stderr, "usage: bench_wake LABEL=PROGRAM [...] [--seconds N] [--settle S] [--files N]\n");
    return 2;
  }
  char tmpl[] = "/tmp/bench-wake-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp");
  const fs::path root = tmpl;
  const fs::path docs = root / "docs";
  make_corpus(docs, files);

  bool met = true;
  {
    std::vector<std::unique_ptr<Program>> programs;
    for (const auto& [label, path] : named) programs.push_back(std::make_unique<Program>(label, path, root));
    for (auto& p : programs) p->add_folder(docs);
    const auto until = Clock::now() + std::chrono::minutes(10);
    for (auto& p : programs) {
      for (;;) {
        auto q = p->queue_left();
        if (q && q->first == 0 && q->second >= files + 4) break;
        if (Clock::now() > until) fail(p->label() + ": indexing did not finish");
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    std::printf("at rest after indexing %d files, over %d s each, side by side:\n", files + 4, seconds);
    auto quiet = span(programs, seconds, root);
    report("no page", programs, quiet, 3.0, true, met);
    for (auto& p : programs) p->open_stream();
    std::this_thread::sleep_for(std::chrono::seconds(std::min(10, std::max(2, settle / 2))));
    auto paged = span(programs, seconds, root);
    report("a page's event stream open", programs, paged, 8.0, false, met);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return met ? 0 : 1;
}
