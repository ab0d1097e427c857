/*
 * Trims by comparing single ASCII bytes, which never occur inside a multi-byte UTF-8 character, so
 * each cut falls between characters.
 */
#include "qv-core/ai/text_trims.h"

namespace qv {
std::string_view strip_number_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ' ' || text[i] == '-' || text[i] == '_'))
    ++i;
  return text.substr(i);
}

std::string_view trim_to_digits(std::string_view text) {
  const size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return text.substr(0, 0);
  const size_t last = text.find_last_of("0123456789");
  // "p. 12-14)" gives "12-14"; what lies between the digits stays.
  return text.substr(first, last - first + 1);
}

}  // namespace qv
