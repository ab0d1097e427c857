// A function whose name is local to its file, as one in fixture_spellings.cpp
// is: the check knows each by its own object, so this one's call is caught
// whichever of the two it reads first.
#include <filesystem>

namespace qv::fixture {
namespace {
bool spelling_59(const std::filesystem::path& p) { return std::filesystem::exists(p); /*!*/ }
}  // namespace
bool fine_calls_local_too(const std::filesystem::path& p) { return spelling_59(p); }
}  // namespace qv::fixture
