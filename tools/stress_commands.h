// What stress_commands' parts share: the files it keeps on disk and what each
// holds, the program it runs and talks to through the web shell, and the
// truths it reads from a stopped program's library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qv-base/json.h"

namespace qv::stress {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The words file names are made of; the file list's name queries ask for
// pieces of them, so each one is in about a sixth of the names.
inline constexpr const char* kNameWords[] = {"ledger", "invoice", "harbor", "meadow", "quartz", "violet"};

// A word no longer on disk where it was: the search must not find it there.
struct GoneWord {
  fs::path path;
  std::string why;  // "removed", "rewritten", "renamed away", "renamed over by a file of the same size and time"
};

// The files under the folders the tool changes, each holding one word of its
// own (a made-up one, found nowhere else), and the words that left.
// Thread-safe.
class Disk {
 public:
  Disk(std::vector<fs::path> folders, fs::path staging, unsigned seed);

  // Fills `folder` with `n` files.
  void fill(const fs::path& folder, int n);
  // One change at random: a file made, rewritten, renamed, renamed over
  // another of the same size and time, or removed. Returns what was done.
  std::string change();
  // Up to `n` files of `folder` at random, with their words.
  std::vector<std::pair<fs::path, std::string>> sample(const fs::path& folder, size_t n);
  // Up to `n` words that left `folder`, at random.
  std::vector<std::pair<std::string, GoneWord>> sample_gone(const fs::path& folder, size_t n);
  // A word some file holds now, for the clients' searches.
  std::string any_word();
  // How the file at `p` came to hold what it holds.
  std::string last_change(const fs::path& p);

 private:
  std::string new_word();
  void write(const fs::path& p, const std::string& word, size_t size);

  std::mutex mu_;
  std::vector<fs::path> folders_;
  fs::path staging_;
  std::mt19937 rng_;
  uint64_t made_ = 0;
  std::map<fs::path, std::string> files_;  // path -> its word
  std::map<fs::path, std::string> how_;    // path -> how it came to hold that word
  std::vector<std::pair<std::string, GoneWord>> gone_;  // a word and where it no longer is, oldest first
};

// One start of the program.
struct Run {
  int serial = 0;
  pid_t pid = -1;
  int out = -1;  // its standard output
  fs::path err_log;
  Clock::time_point began;
  std::optional<Clock::time_point> told;  // when this tool sent it a signal
  int told_signal = 0;
  bool ended = false;
  int status = 0;  // waitpid's
};

// The answer of one call through the web shell.
struct Answer {
  bool reached = false;  // an HTTP answer came
  int http = 0;
  bool ok = false;
  Json value;
  std::string error_code;  // an ApiError's code
  std::string transport;   // what failed when nothing came
};

Answer call(int port, const std::string& token, const std::string& cmd, const Json& args,
            std::chrono::seconds timeout);

// The truths read from a stopped program's library.
struct LibraryTruth {
  bool read = false;
  std::string unread;  // why the library could not be read
  // Live sources: path -> id.
  std::map<std::string, std::string> sources;
  // Live file rows of a source: path -> (size, mtime in ms).
  std::map<std::string, std::map<std::string, std::pair<int64_t, int64_t>>> rows;
  // Keyword documents whose file row is deleted or gone: "file id: path (deleted|gone, in docs|chunks)".
  std::vector<std::string> orphan_documents;
  // Files with more than one queued or running read job: "path: N jobs".
  std::vector<std::string> doubled_reads;
};

LibraryTruth read_library(const fs::path& library, bool full);

}  // namespace qv::stress
