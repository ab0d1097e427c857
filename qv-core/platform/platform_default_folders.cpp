// File-system calls here are direct: it runs only as work handed to the drive gate (Documents is
// looked at through look_at_drive; the deleted notes' folder lies in the data folder).
#include "qv-core/platform/platform_default_folders.h"

#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "qv-base/utf8.h"
#include "qv-core/core/texts.h"
#include "qv-core/platform/platform_drive_look.h"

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

// The folders found by a look, by base, kind and language: a drive that
// answered once is not asked again by what only reads (a snapshot).
using FoundKey = std::tuple<std::string, int, bool>;
struct FoundFolders {
  std::mutex mu;
  std::map<FoundKey, fs::path> found;
};

FoundFolders& found_folders() {
  static FoundFolders f;
  return f;
}

FoundKey found_key(const fs::path& base, DefaultFolderKind kind, bool prefer_english) {
  return {base.string(), static_cast<int>(kind), prefer_english};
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

std::optional<fs::path> look_for_default_subfolder(const fs::path& base, DefaultFolderKind kind, bool prefer_english) {
  auto found = look_at_drive<fs::path>(base, [base, kind, prefer_english] {
    return localized_subfolder(base, kind, prefer_english);
  });
  if (!found) return std::nullopt;
  std::lock_guard lk(found_folders().mu);
  found_folders().found[found_key(base, kind, prefer_english)] = *found;
  return found;
}

fs::path default_subfolder_without_looking(const fs::path& base, DefaultFolderKind kind, bool prefer_english) {
  {
    std::lock_guard lk(found_folders().mu);
    auto it = found_folders().found.find(found_key(base, kind, prefer_english));
    if (it != found_folders().found.end()) return it->second;
  }
  return base / (prefer_english ? english_folder_name(kind) : chinese_folder_name(kind));
}

bool default_subfolder_found(const fs::path& base, DefaultFolderKind kind, bool prefer_english) {
  std::lock_guard lk(found_folders().mu);
  return found_folders().found.contains(found_key(base, kind, prefer_english));
}

LocalizedText mail_folder_label() { return new_keyed_text("msg.source.mailFolder", "览匣邮件"); }

}  // namespace qv
