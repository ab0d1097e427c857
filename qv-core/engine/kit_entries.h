// The check of an AI engine kit folder: which of its top-level entries are
// missing. The offline-kit detection, the install option and the engine
// installation all judge a kit by it.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The top-level entries of a complete AI engine kit folder, in the order they
// are reported missing.
inline constexpr std::array<std::string_view, 3> kEngineKitEntries{"python", "wheels", "models"};

// The names of kEngineKitEntries (in that order) missing from an AI engine kit
// folder; empty when the kit is complete.
std::vector<std::string> missing_engine_entries(const std::filesystem::path& folder);

}  // namespace qv
