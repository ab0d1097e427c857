// Downloading and starting a new release's installer. Neither trusts what the
// page remembers: both fetch the feed again and check its signature. A download
// streams into a ".part" file through SHA-256; only a file whose size and
// digest match the signed feed becomes the installer, and a transfer cut while
// the body is read is rejected and its file deleted. One download per data
// folder at a time; a second caller waits and then finds the verified file.
// Without a usable update key (a build made without one) nothing is fetched or
// started. Command threads; no core lock is held.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"
#include "qv-core/maintenance/updater.h"

namespace qv {

// The largest installer the updater accepts.
inline constexpr uint64_t kInstallerMaxBytes = 1ull << 30;

// 64 lower-case hexadecimal digits, or the read error's text.
std::expected<std::string, std::string> update_file_sha256(const std::filesystem::path& file);

std::expected<Json, ApiError> download_update(CoreState& core, const UpdaterSetup& setup);

// Starts the program with the arguments and the environment given, without
// waiting; the error text when it cannot be started.
using InstallerStarter = std::function<std::expected<void, std::string>(
    const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env)>;
// The environment of this process without the variables whose names begin with QV_ (any case).
std::vector<std::string> environment_without_qv();
InstallerStarter spawn_installer();

// The installer's argument that names the folder to install into: "/D=" and
// the program folder without trailing separators, only for an installed copy
// (the folder holds "uninstall.exe") whose path is plain text without a double
// quote. Nothing otherwise: the installer then chooses the folder itself.
std::optional<std::string> install_dir_argument(const std::optional<std::filesystem::path>& folder);

// Verifies the downloaded installer again and starts it, passing the install
// folder argument made from `program_dir`.
std::expected<Json, ApiError> install_update(CoreState& core, const std::string& version, const UpdaterSetup& setup,
                                             const InstallerStarter& start,
                                             const std::optional<std::filesystem::path>& program_dir);

}  // namespace qv
