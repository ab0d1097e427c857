// Passage and prompt texts: the marker brackets 【 】 are taken out because the
// LLM prompts use them as their own citation marks, and passages are cut by
// characters, never inside one.
#include "qv-core/core/helpers_passages.h"

#include "qv-base/utf8.h"

namespace qv {

namespace {

constexpr char32_t kOpenMarker = U'\u3010';   // 【
constexpr char32_t kCloseMarker = U'\u3011';  // 】

// The text without 【 and 】.
std::string without_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = utf8_next(text, pos);
    if (c == kOpenMarker || c == kCloseMarker) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}


uint32_t shown_page(uint32_t page) { return page == 0 ? 1 : page; }

}  // namespace

std::vector<std::string> passage_prompt_lines(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    std::string line = "《" + h.name + "》第 " + std::to_string(shown_page(h.page)) + " 页：";
    line += utf8_prefix(without_markers(h.context), kPassageTextMaxChars);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<Passage> clean_passages(const std::vector<Passage>& passages) {
  std::vector<Passage> out;
  for (const auto& p : passages) {
    std::string text(trim_white_space(without_markers(p.text)));
    if (text.empty()) continue;
    out.push_back(Passage{shown_page(p.page), std::move(text)});
  }
  return out;
}

std::vector<Passage> truncate_selected_passages(const std::vector<Passage>& passages,
                                                const std::vector<size_t>& selected) {
  std::vector<Passage> out;
  out.reserve(selected.size());
  for (size_t i : selected) {
    if (i >= passages.size()) continue;
    out.push_back(Passage{passages[i].page, std::string(utf8_prefix(passages[i].text, kPassageTextMaxChars))});
  }
  return out;
}

}  // namespace qv
