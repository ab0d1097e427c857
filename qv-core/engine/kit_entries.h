// The check of an AI engine kit folder: which of its top-level entries are
// missing. The offline-kit detection, the install option and the engine
// installation all judge a kit by it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv {

// The names among "python", "wheels", "models" (in that order) missing from an
// AI engine kit folder; empty when the kit is complete.
std::vector<std::string> missing_engine_entries(const std::filesystem::path& folder);

}  // namespace qv
