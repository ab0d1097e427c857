// System language on Linux: the override variable, then the locale environment.
#include "qv-core/platform/platform_lang.h"

#include <cstdlib>

#include "qv-base/utf8.h"

namespace qv {

std::string normalize_lang_code(std::string_view code) {
  std::string_view t = trim_white_space(code);
  if (t.size() < 2) return "en";
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(t[0]) == 'z' && lower(t[1]) == 'h' ? "zh-CN" : "en";
}

std::string system_ui_language() {
  if (const char* v = std::getenv("QV_SYS_LANG")) {
    std::string_view text(v);
    if (utf8_valid(text) && !trim_white_space(text).empty()) return normalize_lang_code(text);
  }
  // The locale variables in the order the C library honours them for messages.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return normalize_lang_code(v);
  }
  return "en";
}

}  // namespace qv
