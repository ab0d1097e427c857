// The activity log: what the system did and what went wrong, in the interface
// language of the moment. Each entry goes to an in-memory list of the last 300
// (shown by the page, exported by the log export) and, as one line, to
// `logs/quarvel.log` in the data folder.
//
// `ActivityLog` keeps the list and the open log file behind two separate locks
// that are never held together, so a reader of the list never waits for a slow
// disk. Any thread may log. The free functions taking a `CoreState` are the
// ones the rest of the core calls; they never report a failure to the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/records/localized_text.h"
#include "qv-core/records/snapshot_records.h"
#include "qv-core/core/texts.h"

namespace qv {

struct CoreState;

// Entries kept in memory; the oldest is dropped when one more arrives.
inline constexpr size_t kLogListLimit = 300;
// A log file larger than this at open is moved to quarvel.old.log.
inline constexpr uint64_t kLogRotateBytes = 5ull * 1024 * 1024;

inline constexpr std::string_view kLogFileName = "quarvel.log";
inline constexpr std::string_view kOldLogFileName = "quarvel.old.log";

// An open log file, appended to; closed when destroyed. Move-only.
//
// Written straight to the file, without a buffer of its own: a line cut short
// by a full disk is known by how much of it was written. The file then ends
// inside that line, and the next line is begun with a line feed so that it
// starts on its own instead of running into the cut one.
class LogFile {
 public:
  LogFile() = default;
  // Takes the descriptor of a file opened for appending.
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(LogFile&& o) noexcept : fd_(o.fd_), cut_(o.cut_) { o.fd_ = -1; }
  LogFile& operator=(LogFile&& o) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  bool is_open() const { return fd_ >= 0; }
  // Writes one whole line (ending in a line feed) in one write; false when
  // the write failed or was cut short.
  bool write_line(std::string_view line);

 private:
  int fd_ = -1;
  bool cut_ = false;  // the file ends inside a line a failed write began
};

// The text of one log line (line feed included): at, level, src, code, msg
// separated by tabs. Characters that would break the one-line, five-field shape
// (line breaks, tabs, other control characters) are written as backslash
// escapes, and a backslash as two, so a line always reads back unambiguously.
std::string log_line(const LogEntry& e);

// Opens `logs/quarvel.log` in the data folder for appending (creating the
// folder and the file), first moving a file over 5 MiB to quarvel.old.log.
// Nothing when the folder or the file cannot be opened.
std::optional<LogFile> open_log_file(const std::filesystem::path& data_dir);

// The shell's writer, for use where no core exists: opens the log file, writes
// one line with an empty code and the current time, closes it again.
void append_log_line(const std::filesystem::path& data_dir, std::string_view level, std::string_view src,
                     std::string_view text);

// The in-memory list and the log file of one core.
class ActivityLog {
 public:
  // Installs the log file (done once by the core open).
  void set_file(std::optional<LogFile> file);
  // Writes the entry's line to the file (when one is open), then appends the
  // entry to the list, dropping the oldest beyond the limit.
  void append(LogEntry entry);
  // The list, oldest first.
  std::vector<LogEntry> entries() const;

 private:
  mutable std::mutex file_mu_;
  std::optional<LogFile> file_;
  mutable std::mutex list_mu_;
  std::vector<LogEntry> list_;
};

// Logs one entry in the interface language (English text when the core's
// English flag is set and the pair has one) and marks the state changed.
void log_activity(CoreState& core, std::string_view level, std::string_view src, std::optional<std::string_view> code,
                  const BilingualText& text);
// The same with a single text (lines relayed from the AI engine).
void log_activity_text(CoreState& core, std::string_view level, std::string_view src,
                       std::optional<std::string_view> code, std::string text);
// Hands a notice to the installed notice sink, under the sink's lock; dropped
// when no sink is installed. Not logged; does not mark the state changed.
void push_notice(CoreState& core, std::string_view kind, LocalizedText message);
// Sets the state-changed flag; returns its previous value.
bool mark_state_changed(CoreState& core);

// The message box text shown when the desktop window (WebKitGTK) has not shown
// the page after `seconds`.
std::string watchdog_window_text(uint64_t seconds, const std::filesystem::path& data_dir);
// The warning of the web shell when no page has opened its printed address
// after `seconds`; the address is repeated when it has been printed already.
std::string watchdog_web_shell_text(uint64_t seconds, const std::optional<std::string>& address,
                                    const std::filesystem::path& data_dir);
// The title of the shell's message boxes.
std::string app_display_name();

}  // namespace qv
