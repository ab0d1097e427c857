/*
 * Lists the required entries a folder lacks by calling next_missing_entry, which moves the
 * iterator onward, until it yields no name.
 */
#include "qv-core/engine/kit_entries.h"

#include <iterator>
#include <string_view>

#include "qv-core/state/on_demand.h"

namespace qv {

std::vector<std::string> missing_engine_entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  auto it = kEngineKitEntries.begin();
  while (auto name = next_missing_entry(it, kEngineKitEntries.end(), folder)) out.push_back(std::move(*name));
  return out;
}

}  // namespace qv
