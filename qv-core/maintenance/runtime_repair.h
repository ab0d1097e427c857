// The one-click repair behind the environment check's Fix button: the shipped
// VC++ runtime installer is authenticated by the embedded verifier script and,
// only when genuine, run silently with one permission prompt. The repair reads
// the machine through `RepairPlatform`, so tests hand it fixed folders and a
// recording process runner. Blocks its caller until the installer has ended;
// holds no lock; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/commands/command_services.h"

namespace qv {

// Microsoft's permanent link to the newest x64 VC++ runtime installer.
inline constexpr std::string_view kVcredistDownloadUrl = "https://aka.ms/vs/17/release/vc_redist.x64.exe";
inline constexpr std::string_view kVcredistArguments = "/install /quiet /norestart";
// The digest of the installer setup ships beside the program. This build ships
// none, so no file can match it: a repair never starts an unknown file.
inline constexpr std::string_view kVcredistSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// A finished helper program: its exit code and what it wrote.
struct ProcessOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

struct RepairPlatform {
  std::function<std::filesystem::path()> program_folder;
  // The system folder holding WindowsPowerShell; none where there is none.
  std::function<std::optional<std::filesystem::path>()> system_folder;
  // Runs the program directly (no shell) to its end; the system's error text
  // when it cannot be started.
  std::function<std::expected<ProcessOutput, std::string>(const std::vector<std::string>& argv)> run;
};

// This machine: the running program's folder, no Windows system folder.
RepairPlatform system_repair_platform();

// "vc_redist.x64.exe" under the program folder's "redist", else "resources/redist".
std::optional<std::filesystem::path> find_vcredist_installer(const std::filesystem::path& program_folder);

// The text inside a single-quoted PowerShell string: every quote character
// PowerShell closes such a string with (' and U+2018..U+201B) doubled.
std::string powershell_single_quoted(std::string_view text);

// The -Command text handing the verifier its installer.
std::string vcredist_verifier_command(const std::string& installer_path);

std::expected<int32_t, std::string> run_vcredist_verifier(const std::filesystem::path& installer, bool english,
                                                          const RepairPlatform& platform);
// The one-click repair of item `id` ("vcredist" only). Where there is no Windows
// system folder (this system) it answers that it does not apply here.
std::expected<RepairResult, std::string> repair_vcredist(const std::string& id, bool english,
                                                         const RepairPlatform& platform);
RepairResult describe_vcredist_exit(int64_t code, bool english);

}  // namespace qv
