// A small coverage-guided fuzzing driver for compilers without libFuzzer. It runs
// a target's LLVMFuzzerTestOneInput on mutations of a corpus for a bounded time,
// keeps inputs that reach new code (the target is compiled with
// -fsanitize-coverage=trace-pc, which calls __sanitizer_cov_trace_pc on every
// edge), and saves an input that crashes or hangs. It accepts the usual options:
//   DRIVER [-max_total_time=S] [-timeout=S] [-rss_limit_mb=M] [-seed=N] [-runs=N] CORPUS_DIR [SEED_DIR...]
// New inputs are written to the first directory. Given only files, it runs each
// of them once.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));

namespace fs = std::filesystem;

namespace {

// Edge hit counters, indexed by a hash of the calling address.
constexpr size_t kMapSize = 1 << 16;
uint8_t g_hits[kMapSize];
// Bucketed hit counts seen so far, per slot.
uint8_t g_seen[kMapSize];

// Largest input the driver builds; the targets' own limits are far above it.
constexpr size_t kMaxInput = 64 * 1024;

// Never destroyed: the leak check runs the death callback after static
// destructors.
std::string& g_current = *new std::string;  // the input being run, saved when it crashes
fs::path& g_crash_dir = *new fs::path(".");
std::atomic<int64_t> g_started_ms{0};

uint8_t bucket(uint8_t n) {
  if (n == 0) return 0;
  if (n < 4) return n;
  if (n < 8) return 4;
  if (n < 16) return 8;
  if (n < 32) return 16;
  if (n < 128) return 32;
  return 128;
}

void save(const char* prefix) {
  std::hash<std::string> h;
  auto path = g_crash_dir / (std::string(prefix) + std::to_string(h(g_current)));
  std::ofstream(path, std::ios::binary).write(g_current.data(), static_cast<std::streamsize>(g_current.size()));
  std::fprintf(stderr, "driver: input saved to %s\n", path.c_str());
}

void on_death() { save("crash-"); }

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool run_one(const std::string& input) {
  std::memset(g_hits, 0, sizeof g_hits);
  g_current = input;
  g_started_ms = now_ms();
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_started_ms = 0;
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; ++i) {
    if (!g_hits[i]) continue;
    uint8_t b = bucket(g_hits[i]);
    if ((g_seen[i] | b) != g_seen[i]) {
      g_seen[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

// Tokens that matter to the readers, spliced in by the mutator.
const char* const kTokens[] = {
    "<",        ">",           "</",       "/>",        "=\"",        "\"",        "&amp;",      "&#x4E2D;",
    "&#32;",    "<!DOCTYPE",   "<![CDATA[", "]]>",      "<!--",       "-->",       "<?xml ?>",   "xmlns:",
    "r:id=\"",  "Id=\"rId1\"", "<w:t>",    "</w:t>",    "<w:p>",      "</w:p>",    "<w:body>",   "<w:tc>",
    "<w:tr>",   "<w:br w:type=\"page\"/>", "<a:t>",     "<a:p>",     "<a:tr>",     "<a:tc>",    "<a:fld type=\"slidenum\">",
    "<sldId r:id=\"rId1\"/>", "<sldIdLst>", "<sheet name=\"s\" r:id=\"rId1\"/>", "<c t=\"s\">", "<v>", "</v>",
    "<si>",     "<rPh>",       "<row>",    "Target=\"", "Type=\"x/slide\"", "Type=\"x/worksheet\"", "TargetMode=\"External\"",
    "PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "\xEF\xBB\xBF", "\xFF",       "\0",
};

std::string mutate(const std::string& base, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  std::string s = base;
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 8) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 2:
        s.insert(pos, 1, static_cast<char>(rng()));
        break;
      case 3:
        if (!s.empty()) {
          size_t at = rng() % s.size();
          s.erase(at, 1 + rng() % std::min<size_t>(32, s.size() - at));
        }
        break;
      case 4: {
        const char* t = kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
        s.insert(pos, t, std::max<size_t>(1, std::strlen(t)));
        break;
      }
      case 5:
        if (!s.empty()) {  // duplicate a piece
          size_t at = rng() % s.size();
          std::string piece = s.substr(at, 1 + rng() % 64);
          s.insert(pos, piece);
        }
        break;
      case 6:
        if (!corpus.empty()) {  // splice with another input
          const auto& other = corpus[rng() % corpus.size()];
          if (!other.empty()) {
            size_t at = rng() % other.size();
            s = s.substr(0, pos) + other.substr(at, 1 + rng() % 256);
          }
        }
        break;
      default:
        if (!s.empty()) {  // overwrite a run with copies of one byte
          size_t at = rng() % s.size();
          size_t len = 1 + rng() % std::min<size_t>(16, s.size() - at);
          std::memset(s.data() + at, static_cast<char>(rng()), len);
        }
        break;
    }
  }
  if (s.size() > kMaxInput) s.resize(kMaxInput);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  auto& slot = g_hits[(pc ^ (pc >> 15)) & (kMapSize - 1)];
  if (slot != 255) ++slot;
}

int main(int argc, char** argv) {
  double max_total = 60, timeout = 10, rss_limit_mb = 2048;
  uint64_t seed = 0, runs = 0;
  std::vector<fs::path> dirs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = value("-max_total_time=")) max_total = std::atof(v);
    else if (auto v2 = value("-timeout=")) timeout = std::atof(v2);
    else if (auto v3 = value("-seed=")) seed = std::strtoull(v3, nullptr, 10);
    else if (auto v4 = value("-runs=")) runs = std::strtoull(v4, nullptr, 10);
    else if (auto v5 = value("-rss_limit_mb=")) rss_limit_mb = std::atof(v5);
    else if (!a.empty() && a[0] == '-') std::fprintf(stderr, "driver: ignoring option %s\n", a.c_str());
    else dirs.emplace_back(a);
  }
  if (seed == 0) seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937_64 rng(seed);
  __sanitizer_set_death_callback(on_death);

  // A hang is an input that runs longer than the time-out, and a memory hog one
  // that takes the process past the memory limit: save it and stop.
  std::thread([timeout, rss_limit_mb] {
    const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      int64_t started = g_started_ms;
      if (started && now_ms() - started > static_cast<int64_t>(timeout * 1000)) {
        std::fprintf(stderr, "driver: an input ran longer than %.0f s\n", timeout);
        save("timeout-");
        std::_Exit(70);
      }
      long pages_total = 0, pages_resident = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
      }
      if (rss_limit_mb > 0 && static_cast<double>(pages_resident) * page_mb > rss_limit_mb) {
        std::fprintf(stderr, "driver: memory use passed %.0f MB\n", rss_limit_mb);
        save("oom-");
        std::_Exit(71);
      }
    }
  }).detach();

  // Given only files, run each once: how a saved crash is reproduced.
  bool only_files = !dirs.empty();
  for (const auto& d : dirs) only_files = only_files && fs::is_regular_file(d);
  if (only_files) {
    for (const auto& d : dirs) {
      std::fprintf(stderr, "driver: running %s\n", d.c_str());
      run_one(read_file(d));
    }
    return 0;
  }

  std::vector<std::string> corpus;
  if (!dirs.empty()) {
    fs::create_directories(dirs[0]);
    g_crash_dir = dirs[0].parent_path().empty() ? fs::path(".") : dirs[0].parent_path();
  }
  for (const auto& d : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(d, ec)) {
      corpus.push_back(read_file(d));
      continue;
    }
    for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) corpus.push_back(read_file(it->path()));
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& c : corpus) run_one(c);
  std::fprintf(stderr, "driver: seed %llu, %zu inputs loaded\n", static_cast<unsigned long long>(seed), corpus.size());

  const auto start = std::chrono::steady_clock::now();
  uint64_t executed = 0;
  size_t added = 0;
  while (true) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if ((max_total > 0 && elapsed >= max_total) || (runs && executed >= runs)) break;
    std::string input = mutate(corpus[rng() % corpus.size()], corpus, rng);
    ++executed;
    if (run_one(input)) {
      corpus.push_back(input);
      ++added;
      if (!dirs.empty()) {
        std::hash<std::string> h;
        std::ofstream(dirs[0] / std::to_string(h(input)), std::ios::binary)
            .write(input.data(), static_cast<std::streamsize>(input.size()));
      }
    }
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t edges = 0;
  for (uint8_t s : g_seen) edges += s != 0;
  std::fprintf(stderr, "driver: done, %llu runs in %.0f s (%.0f/s), %zu coverage slots, %zu new inputs, corpus %zu\n",
               static_cast<unsigned long long>(executed), elapsed, executed / std::max(elapsed, 1e-9), edges, added,
               corpus.size());
  return 0;
}
