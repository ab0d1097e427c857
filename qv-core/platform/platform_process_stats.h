// CPU time and resident memory of a process, read from /proc, and the number
// of processors this process may run on. Pure reads; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv {

struct ProcessReading {
  double cpu_seconds = 0;  // user plus system time
  uint64_t rss_bytes = 0;  // resident set; 0 when only that could not be read
};

// The process's reading; none when it does not exist or cannot be read.
std::optional<ProcessReading> read_process(int pid, const std::filesystem::path& proc = "/proc");
// Parses the text of /proc/PID/stat: user and system time in clock ticks; none
// when the text is not that shape.
std::optional<std::pair<uint64_t, uint64_t>> parse_proc_stat_times(std::string_view stat);
// Logical processors in this process's affinity mask; at least 1.
uint32_t available_cores();

}  // namespace qv
