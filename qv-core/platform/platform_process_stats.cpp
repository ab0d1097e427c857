// File-system calls here are direct: it reads only the system's own files.
#include "qv-core/platform/platform_process_stats.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace qv {
namespace fs = std::filesystem;

std::optional<std::pair<uint64_t, uint64_t>> parse_proc_stat_times(std::string_view stat) {
  // The command name in parentheses may hold spaces and ')' itself: fields
  // are counted after the last ')'.
  size_t close = stat.rfind(')');
  // Without a ')' the fields cannot be counted, so the text is refused.
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After ")" come field 3 (state) onwards; utime is field 14, stime field 15.
  uint64_t values[2] = {0, 0};
  // The command is field 2, so the first token after it raises the count to 3.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size() && field < 15) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 14 || field == 15) {
      std::string_view tok = rest.substr(pos, end - pos);
      // Field 14 goes to values[0] and field 15 to values[1]. The whole token must be digits:
      // "12x" stops early and is refused, as is an empty or overflowing one.
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), values[field - 14]);
      if (ec != std::errc() || p != tok.data() + tok.size()) return std::nullopt;
    }
    pos = end;
  }
  // The text ended before stime, so the pair would be incomplete.
  if (field < 15) return std::nullopt;
  return std::pair(values[0], values[1]);
}

std::optional<ProcessReading> read_process(int pid, const fs::path& proc) {
  if (pid <= 0) return std::nullopt;
  fs::path dir = proc / std::to_string(pid);
  std::ifstream stat_in(dir / "stat");
  if (!stat_in) return std::nullopt;
  std::stringstream ss;
  ss << stat_in.rdbuf();
  auto times = parse_proc_stat_times(ss.str());
  if (!times) return std::nullopt;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  ProcessReading r;
  // The times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0 seconds.
  r.cpu_seconds = static_cast<double>(times->first + times->second) / static_cast<double>(ticks);
  std::ifstream statm(dir / "statm");
  uint64_t size = 0, resident = 0;
  // statm counts in pages, so 1000 resident pages of 4096 bytes give 4096000. A failed read leaves
  // rss_bytes at 0 and still returns the CPU time.
  if (statm >> size >> resident) {
    long page = sysconf(_SC_PAGESIZE);
    r.rss_bytes = resident * static_cast<uint64_t>(page > 0 ? page : 4096);
  }
  return r;
}

uint32_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks about the calling thread. A failed call or an empty mask ends in the answer 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  return 1;
}

}  // namespace qv
