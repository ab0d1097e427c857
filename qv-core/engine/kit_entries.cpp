#include "qv-core/engine/kit_entries.h"

#include <iterator>
#include <string_view>

#include "qv-core/state/on_demand.h"

namespace qv {

std::vector<std::string> missing_engine_entries(const std::filesystem::path& folder) {
  static constexpr std::string_view kNames[] = {"python", "wheels", "models"};
  std::vector<std::string> out;
  const std::string_view* it = std::begin(kNames);
  while (auto name = next_missing_entry(it, std::end(kNames), folder)) out.push_back(std::move(*name));
  return out;
}

}  // namespace qv
