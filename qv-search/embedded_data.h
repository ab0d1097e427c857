// The data files built into the keyword index: the word segmenter's dictionary
// and HMM tables (an image made from the jieba data at build time, read in place)
// and the built-in synonym file. The bytes live in read-only memory for the
// life of the process, so the views may be read from any thread.
#pragma once

#include <string_view>

namespace qv::search {

// The segmenter dictionary's image (segmenter_dictionary.h), aligned to 16 bytes.
std::string_view embedded_segmenter_image();
// The built-in synonym groups as JSON text.
std::string_view embedded_builtin_synonyms();

}  // namespace qv::search
