// The environment check: whether this computer has what the program needs
// (the system, the desktop web view library, the AI engine's runtime, the PDF
// library, a writable data folder, free space, the optional AI engine) and what
// to do about each gap, in one language per run. Also its plain-text report,
// printed and saved by the command-line self-check.
//
// The check reads the machine only through `EnvProbes`; it never fails, every
// probe failure shows up in its item. It changes nothing except creating the
// data folder and writing and deleting one test file there. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/platform/platform_env_probes.h"

namespace qv {

struct SystemCheckItem {
  std::string id;      // os, webview2, vcredist, pdfium, datadir, disk, engine
  std::string name;
  std::string status = "ok";  // ok, missing, old, warn, info
  std::string found;
  std::string need;
  std::string used_by;
  std::string advice;
  std::optional<std::string> fix;  // never set on Linux: nothing here installs system packages
};

struct SystemCheck {
  std::vector<SystemCheckItem> items;  // always the seven, in the order above
  std::string checked_at;
  uint64_t problems = 0;  // items "old" or "missing"
};

// The file the data-folder probe writes and deletes.
inline constexpr std::string_view kEnvCheckTempName = ".envcheck.tmp";

// Below this many gigabytes free the library may fail to save.
inline constexpr double kDiskTooLowGb = 0.3;
// The AI engine needs about 1 GB later; below this a warning.
inline constexpr double kDiskRecommendedGb = 1.5;

SystemCheck run_system_check(const std::filesystem::path& data_dir, bool english, const EnvProbes& probes);

Json serialize_system_check(const SystemCheck& check);

// "major.minor" at least: leading v/V dropped, missing or unreadable parts count as 0.
bool version_at_least(std::string_view text, uint32_t major, uint32_t minor);

// Gigabytes in their shortest form: "5", "12.3".
std::string gb_text(double gb);

// The report: CR LF line ends, the last item's last line included.
std::string format_system_check_report(const SystemCheck& check, bool english);
// The report as UTF-16LE with a byte-order mark, replacing the file.
std::expected<void, std::error_code> write_system_check_report(const SystemCheck& check,
                                                               const std::filesystem::path& path, bool english);

}  // namespace qv
