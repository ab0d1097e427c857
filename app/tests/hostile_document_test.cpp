// A hostile document through the program: a few hundred bytes of nested forms
// that would hold one library call for hours. Its reading ends at the time
// limit with the limit's own text, a small file beside it is read meanwhile,
// the program and its readers stay within a bounded memory, and a stop during
// the reading ends the program without waiting for the document.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/tests/program_runner.h"
#include "qv-base/json.h"
#include "qv-core/platform/platform_process_stats.h"
#include "qv-parser/tests/hostile_pdf.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

// Resident bytes of the process and of its children (the document readers).
uint64_t family_resident_bytes(pid_t pid) {
  auto resident = [](int of) -> uint64_t {
    const auto reading = read_process(of);
    return reading ? reading->rss_bytes : 0;
  };
  uint64_t total = resident(pid);
  DIR* d = ::opendir("/proc");
  if (!d) return total;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string proc = std::string("/proc/") + e->d_name;
    std::ifstream in(proc + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == pid) total += resident(std::atoi(e->d_name));
  }
  ::closedir(d);
  return total;
}

struct Folder {
  fs::path docs, bomb;
};

Folder hostile_folder(const Scratch& s) {
  Folder f{s / "docs", s / "docs" / "nested.pdf"};
  fs::create_directories(f.docs);
  write_text(f.bomb, qv::parser::test::make_nested_forms_pdf());
  write_text(f.docs / "small.txt", "a small note about a zebrafinch");
  return f;
}

bool finds(WebShellProgram& p, const std::string& word) {
  auto found = p.call("search.query", Json::object({{"q", Json(word)}, {"mode", Json("keyword")}}));
  return found && found->find("hits") && found->find("hits")->size() == 1;
}

// The memory of the program and its readers stays below this while the
// hostile file is read (the test build's sanitizers roughly double a
// program's own memory; a reader is ended at 1 GiB).
constexpr uint64_t kFamilyMemoryBound = 3ull << 30;

TEST(HostileDocument, ItsReadingEndsAtTheTimeLimitAndHoldsUpNothing) {
  Scratch s;
  const Folder f = hostile_folder(s);
  const fs::path data = s / "library";
  WebShellProgram p(s, data);
  ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak.store(std::max(peak.load(), family_resident_bytes(p.process().pid())));
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json(f.docs.string())}})));
  LibraryFile lib(data);
  const std::string bomb_state = "SELECT state FROM file WHERE name='nested.pdf'";

  // The small file is found while the hostile one is still being read.
  EXPECT_TRUE(wait_until([&] { return finds(p, "zebrafinch"); }, 60s));
  EXPECT_EQ(lib.one(bomb_state), "parsing");

  // The hostile file fails on a limit (30 s of processor time by the reader's
  // own clock, or its memory), not after the hours its page would take.
  ASSERT_TRUE(wait_until([&] { return lib.one(bomb_state) == "failed"; }, 300s)) << lib.one(bomb_state);
  const auto took = std::chrono::steady_clock::now() - start;
  sampling.store(false);
  sampler.join();
  // The page asks for memory as fast as for time: where the sanitizers swell
  // the reader, the memory limit may be the one it reaches first.
  const std::string error = lib.one("SELECT error FROM file WHERE name='nested.pdf'");
  EXPECT_TRUE(error.find("解析时间") != std::string::npos || error.find("解析内存") != std::string::npos) << error;
  EXPECT_EQ(lib.one("SELECT err_code FROM file WHERE name='nested.pdf'"), "E_TOO_LARGE");
  EXPECT_LT(peak.load(), kFamilyMemoryBound);
  std::printf("hostile file failed after %.1f s; peak memory of program and readers %.0f MB\n",
              std::chrono::duration<double>(took).count(), static_cast<double>(peak.load()) / (1 << 20));
  p.process().signal(SIGTERM);
  EXPECT_EQ(p.process().wait(60s), 0);
}

TEST(HostileDocument, AStopDuringItsReadingDoesNotWaitForIt) {
  Scratch s;
  const Folder f = hostile_folder(s);
  const fs::path data = s / "library";
  WebShellProgram p(s, data);
  ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
  ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json(f.docs.string())}})));
  LibraryFile lib(data);
  ASSERT_TRUE(wait_until([&] { return lib.one("SELECT state FROM file WHERE name='nested.pdf'") == "parsing"; }, 60s));
  std::this_thread::sleep_for(2s);  // well inside the page's endless call
  const auto stop_at = std::chrono::steady_clock::now();
  p.process().signal(SIGTERM);
  // The shutdown ends the reader instead of waiting out the document; the
  // bound is generous for a loaded machine, the document alone would take hours.
  EXPECT_EQ(p.process().wait(30s), 0) << p.process().err();
  std::printf("stopped %.1f s after SIGTERM\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_at).count());
  // The document goes back to the queue for the next start, not failed for the stop.
  lib.close();
  LibraryFile after(data);
  EXPECT_EQ(after.one("SELECT status FROM job WHERE kind='parse' AND file_id=(SELECT id FROM file WHERE "
                      "name='nested.pdf')"),
            "queued");
}

// The program without its reader program beside it: no document is read in
// the program itself, where no limit could end a page. Each fails with the
// missing program's name, and the system check names it too.
TEST(HostileDocument, WithoutTheReaderProgramNoDocumentIsReadAndTheCheckNamesIt) {
  Scratch s;
  const Folder f = hostile_folder(s);
  const fs::path built = fs::path(program_path()).parent_path();
  const fs::path bin = s / "bin";
  fs::create_directories(bin / "pdfium");
  fs::copy_file(program_path(), bin / "quarvel");
  fs::copy_file(built / "pdfium" / "libpdfium.so", bin / "pdfium" / "libpdfium.so");
  const std::string program = (bin / "quarvel").string();

  auto env = isolated_env(s);
  env["QV_DATA_DIR"] = (s / "check").string();
  auto check = run_program({"--self-check", "--lang", "en"}, env, program);
  EXPECT_NE(check.out.find("[Missing] PDF reader component (pdfium): Reader program qv-doc-reader not found"),
            std::string::npos)
      << check.out;

  const fs::path data = s / "library";
  WebShellProgram p(s, data, program);
  ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
  ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json(f.docs.string())}})));
  LibraryFile lib(data);
  for (const char* name : {"small.txt", "nested.pdf"}) {
    SCOPED_TRACE(name);
    const std::string job_error = std::string("SELECT ifnull(error,'') FROM job WHERE kind='parse' AND file_id=(SELECT id "
                                              "FROM file WHERE name='") + name + "')";
    const std::string file_state = std::string("SELECT state FROM file WHERE name='") + name + "'";
    // A try before the last leaves its error on the job while the file waits
    // for the next: the file has failed only after the last.
    EXPECT_TRUE(wait_until(
        [&] { return lib.one(file_state) == "failed" && lib.one(job_error).find("qv-doc-reader") != std::string::npos; },
        60s))
        << lib.one(job_error) << " / " << lib.one(file_state);
    EXPECT_EQ(lib.one(std::string("SELECT err_code FROM file WHERE name='") + name + "'"), "E_IO");
  }
  EXPECT_FALSE(finds(p, "zebrafinch"));
  p.process().signal(SIGTERM);
  EXPECT_EQ(p.process().wait(60s), 0) << p.process().err();
}

}  // namespace
}  // namespace qv::app
