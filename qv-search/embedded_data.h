// The data files built into the keyword index: the word segmenter's dictionary
// and HMM tables (zstd-compressed, converted from the jieba data at build time)
// and the built-in synonym file. The bytes live in read-only memory for the
// life of the process, so the views may be read from any thread.
#pragma once

#include <string_view>

namespace qv::search {

// The compressed segmenter data file (one zstd frame).
std::string_view embedded_segmenter_data();
// The built-in synonym groups as JSON text.
std::string_view embedded_builtin_synonyms();

}  // namespace qv::search
