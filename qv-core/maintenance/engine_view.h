// What maintenance reads of the AI engine: where its package is installed,
// whether its files are complete, its download size, the process id of the
// running engine and whether a request to it is in progress.
//
// The engine subsystem owns these facts; this view reads them for the system
// check and the performance figures. Pure reads; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qv {

struct CoreState;

// The engine package folder under the data folder when the engine's files are complete.
std::optional<std::filesystem::path> installed_engine_package(const std::filesystem::path& data_dir);
// Whole megabytes of the offline components the engine installation fetches.
uint32_t engine_download_mb(const std::filesystem::path& data_dir);
// 0 when no engine process runs.
uint32_t engine_pid(const CoreState& core);
// True while a request to the engine is being sent and answered.
bool engine_busy(const CoreState& core);

}  // namespace qv
