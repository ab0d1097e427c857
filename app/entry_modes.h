// The command-line modes that run and exit without a window: the byte-wise
// comparison (--same-file), the offline engine installation (--install-engine
// or --qv-engine-install), the environment self-check (--self-check), and the
// pieces of the windowed start that read the command line (--lang,
// --autostart) and settle the data folder. Pure functions of their arguments
// except where they print or touch files; main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qv::app {

// Exit codes of the windowed start and the modes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;          // also: unreadable file, core that cannot be opened
inline constexpr int kExitShellFailed = 101;  // context or shell could not be built

struct LangOption {
  std::vector<std::string> args;  // index 0 is the program path
  bool english = false;
  bool chosen = false;  // a trailing "--lang CODE" was given
};

// Takes a trailing "--lang CODE" pair off the arguments; English when the code,
// ASCII lower-cased, is at least two bytes and begins with "en". "--lang"
// anywhere else is an ordinary argument.
LangOption strip_lang_option(std::vector<std::string> args);

// Byte-wise equality of two files (sizes first, then 64 KiB chunks).
std::expected<bool, std::error_code> same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The folder the windowed start, the installation and the self-check use when
// QV_DATA_DIR is not set: $XDG_DATA_HOME (else ~/.local/share, else the
// temporary folder) joined with the identifier.
std::filesystem::path default_data_folder();
// QV_DATA_DIR when set (a relative one made absolute against the start
// folder), else the default data folder.
std::filesystem::path data_folder_from_env();
// Whether QV_DATA_DIR is set.
bool data_folder_is_custom();

// Each runner answers the exit code when its mode applies, else none.
std::optional<int> run_same_file_mode(const std::vector<std::string>& args);
std::optional<int> run_install_engine_mode(const std::vector<std::string>& args, bool english);
std::optional<int> run_self_check_mode(const std::vector<std::string>& args, bool english);

}  // namespace qv::app
