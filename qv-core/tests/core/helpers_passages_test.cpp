// Passage and prompt texts for the LLM answer, the document tools and the
// embedding model.
#include <gtest/gtest.h>

#include "qv-core/core/helpers_passages.h"

namespace qv {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

SearchHit hit(std::string name, uint32_t page, std::string context, std::string via = "keyword") {
  SearchHit h;
  h.file_id = "f-" + name;
  h.name = std::move(name);
  h.page = page;
  h.context = std::move(context);
  h.via = std::move(via);
  return h;
}

TEST(HelpersPassages, PromptLinesShowPageOneAndCutAfterMarkersGo) {
  // 700 characters in all; without the two markers 698 remain, cut to 600
  // whole characters: 599 甲 and one 乙.
  const std::string long_context = "【" + repeat("甲", 599) + "】" + repeat("乙", 99);
  const auto lines = passage_prompt_lines({
      hit("合同.pdf", 0, "付款【见附件】 30 天"),
      hit("report.docx", 12, long_context),
      hit("空.txt", 3, ""),
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "《合同.pdf》第 1 页：付款见附件 30 天");
  EXPECT_EQ(lines[1], "《report.docx》第 12 页：" + repeat("甲", 599) + "乙");
  EXPECT_EQ(lines[2], "《空.txt》第 3 页：");
}

TEST(HelpersPassages, CleanPassages) {
  const std::vector<Passage> in = {
      {0, "  【重点】 第一段\n"},
      {4, "【】 \u3000\t"},  // only markers and white space: dropped
      {7, "plain"},
      {2, ""},
  };
  const std::vector<Passage> want = {{1, "重点 第一段"}, {7, "plain"}};
  EXPECT_EQ(clean_passages(in), want);
}

TEST(HelpersPassages, TruncateSelectedKeepsSelectionOrder) {
  const std::vector<Passage> passages = {{0, "零"}, {3, repeat("文", 601)}, {9, "九"}};
  const std::vector<Passage> want = {{9, "九"}, {3, repeat("文", 600)}, {9, "九"}};
  // Position 7 does not exist and is passed over rather than read past the end.
  EXPECT_EQ(truncate_selected_passages(passages, {2, 1, 7, 2}), want);
  EXPECT_TRUE(truncate_selected_passages(passages, {}).empty());
}

}  // namespace
}  // namespace qv
