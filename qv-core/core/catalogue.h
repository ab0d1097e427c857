// The texts embedded in the program at build time: the page's English
// dictionary (the message catalogue), the page's brand module and the build
// label. They are generated from the page's own files, never kept by hand.
// Read-only data; safe from any thread.
#pragma once

#include <string_view>

namespace qv {

// The English dictionary document exactly as the page ships it.
std::string_view embedded_ui_locale_en();
// The text of the page's brand module.
std::string_view embedded_brand_source();
// The build label, e.g. "V1.9" or "V1.9 测试版 3".
std::string_view build_label();

}  // namespace qv
