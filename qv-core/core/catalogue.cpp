// Accessors of the texts that qv-core/embed_catalogue.py generates at build time.
#include "qv-core/core/catalogue.h"

#include <cstddef>

namespace qv::generated {
// The arrays are declared without a bound, so sizeof cannot be used here and each needs its size
// as a separate symbol.
extern const unsigned char kUiLocaleEn[];
extern const std::size_t kUiLocaleEn_size;
extern const unsigned char kBrandSource[];
extern const std::size_t kBrandSource_size;
extern const unsigned char kBuildLabel[];
extern const std::size_t kBuildLabel_size;
}  // namespace qv::generated

namespace qv {

namespace {
std::string_view view(const unsigned char* data, std::size_t size) {
  // Nothing is copied: the view points into static data and stays valid for the whole run. Its
  // length comes from the size, so no terminating zero is needed.
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
}  // namespace

std::string_view embedded_ui_locale_en() { return view(generated::kUiLocaleEn, generated::kUiLocaleEn_size); }
std::string_view embedded_brand_source() { return view(generated::kBrandSource, generated::kBrandSource_size); }
std::string_view build_label() { return view(generated::kBuildLabel, generated::kBuildLabel_size); }

}  // namespace qv
