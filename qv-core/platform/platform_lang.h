// The language of the user's system, for the interface language "auto".
// Reads the environment only; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// "zh-CN" or "en". QV_SYS_LANG, when set, valid UTF-8 and not blank, decides by
// its trimmed, ASCII-lower-cased value ("zh..." is Chinese); otherwise the
// system's message locale (LC_ALL, LC_MESSAGES, LANG, the first one set) does.
// Never fails.
std::string system_ui_language();

// "zh-CN" when the language code begins with "zh" (any case, after trimming
// white space), else "en"; empty or one-character codes give "en".
std::string normalize_lang_code(std::string_view code);

}  // namespace qv
