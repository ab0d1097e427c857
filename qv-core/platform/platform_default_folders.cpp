#include "qv-core/platform/platform_default_folders.h"

#include <system_error>

#include "qv-base/utf8.h"
#include "qv-core/core/texts.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Used when the English product name holds no word at all.
constexpr std::string_view kFallbackBrandWord = "Morvanta";

// The first run of characters up to Unicode white space.
std::string brand_word() {
  const std::string& name = brand_name_en();
  std::string_view s = trim_white_space(name);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t at = pos;
    if (is_unicode_white_space(utf8_next(s, pos))) return std::string(s.substr(0, at));
  }
  return s.empty() ? std::string(kFallbackBrandWord) : std::string(s);
}

}  // namespace

std::string chinese_folder_name(DefaultFolderKind kind) {
  switch (kind) {
    case DefaultFolderKind::Notes: return "览匣笔记";
    case DefaultFolderKind::DeletedNotes: return "已删除的笔记";
    case DefaultFolderKind::Collection: return "览匣收藏";
  }
  return "";
}

std::string english_folder_name(DefaultFolderKind kind) {
  switch (kind) {
    case DefaultFolderKind::Notes: return brand_word() + " Notes";
    case DefaultFolderKind::DeletedNotes: return "Deleted Notes";
    case DefaultFolderKind::Collection: return brand_word() + " Collection";
  }
  return "";
}

fs::path localized_subfolder(const fs::path& base, DefaultFolderKind kind, bool prefer_english) {
  std::error_code ec;
  fs::path zh = base / chinese_folder_name(kind);
  if (fs::is_directory(zh, ec)) return zh;
  fs::path en = base / english_folder_name(kind);
  if (prefer_english || fs::is_directory(en, ec)) return en;
  return zh;
}

LocalizedText mail_folder_label() { return new_keyed_text("msg.source.mailFolder", "览匣邮件"); }

}  // namespace qv
