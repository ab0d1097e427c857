#include "qv-core/ai/text_trims.h"

#include "qv-base/utf8.h"

namespace qv {
namespace {

bool is_sentence_punctuation(char32_t c) {
  switch (c) {
    case U'。': case U'！': case U'？': case U'；': case U'，': case U'、': case U'：':
    case U'.': case U'!': case U'?': case U';': case U',': case U':':
    case U' ': case U'）': case U')': case U'】': case U'」':
      return true;
    default:
      return false;
  }
}

// The start of the trailing run of characters for which `in_set` holds.
template <class Pred>
size_t trailing_run_start(std::string_view text, Pred in_set) {
  size_t pos = 0, run = 0;
  while (pos < text.size()) {
    if (!in_set(utf8_next(text, pos))) run = pos;
  }
  return run;
}

}  // namespace

std::string_view trim_trailing_punctuation(std::string_view text) {
  return text.substr(0, trailing_run_start(text, is_sentence_punctuation));
}

std::string_view strip_number_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ' ' || text[i] == '-' || text[i] == '_'))
    ++i;
  return text.substr(i);
}

std::string_view trim_dots_and_spaces(std::string_view text) {
  const size_t first = text.find_first_not_of(". ");
  if (first == std::string_view::npos) return text.substr(text.size());
  const size_t last = text.find_last_not_of(". ");
  return text.substr(first, last - first + 1);
}

std::string_view trim_to_digits(std::string_view text) {
  const size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return text.substr(0, 0);
  const size_t last = text.find_last_of("0123456789");
  return text.substr(first, last - first + 1);
}

}  // namespace qv
