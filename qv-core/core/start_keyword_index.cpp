// Opening the keyword index at start, on the library's own file.
#include "qv-core/core/start_steps.h"

namespace qv {

std::expected<search::OpenedSearchIndex, ApiError> open_keyword_index(const std::filesystem::path& library) {
  auto index = search::search_index_open(library.string());
  if (!index) return std::unexpected(search_error_to_api_error(std::move(index.error())));
  return std::move(*index);
}

}  // namespace qv
