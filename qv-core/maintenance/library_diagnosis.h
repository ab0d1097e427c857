// The diagnostics section's two actions: a read-only check of the library
// database, table by table, and opening the data folder the core uses in the
// file manager. Neither takes a core lock; the check uses its own short-lived
// read-only connection, so indexing and searches continue meanwhile. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "qv-core/platform/platform_open.h"
#include "qv-core/records/localized_text.h"
#include "qv-core/records/status_records.h"

namespace qv {

// How long the check waits for a writer's lock before giving up with its error.
inline constexpr int kDiagBusyTimeoutMs = 5000;

// Reads "library.db" of the data folder read-only (never creating it) and runs
// SQLite's quick check on every ordinary table; the first problem found.
std::expected<DbCheckResult, LocalizedText> check_library_db(const std::filesystem::path& data_dir);

// Opens the data folder's canonical path with `opener`; the folder opened, or
// (detail of the failed request, the message for the page).
using FolderOpener = std::function<std::expected<void, ShellOpenError>(const std::filesystem::path&)>;
std::expected<std::string, std::pair<std::string, LocalizedText>> open_data_folder(const std::filesystem::path& data_dir,
                                                                                  const FolderOpener& opener);

}  // namespace qv
