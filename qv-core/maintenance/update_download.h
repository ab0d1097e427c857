// Downloading and starting a new release's installer. Neither trusts what the
// page remembers: both fetch the feed again and check its signature. A download
// streams into a ".part" file through SHA-256; a cut transfer keeps the bytes
// so the next call asks only for the rest, and only a file whose size and
// digest match the signed feed becomes the installer. One download per data
// folder at a time; a second caller waits and then finds the verified file.
// Command threads; no core lock is held.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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
using InstallerStarter =
    std::function<std::expected<void, std::string>(const std::string& program, const std::vector<std::string>& env)>;
// The environment of this process without the variables whose names begin with QV_ (any case).
std::vector<std::string> environment_without_qv();
InstallerStarter spawn_installer();

std::expected<Json, ApiError> install_update(CoreState& core, const std::string& version, const UpdaterSetup& setup,
                                             const InstallerStarter& start);

}  // namespace qv
