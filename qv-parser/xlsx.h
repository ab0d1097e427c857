// Cell-value rendering of the XLSX reader, exposed for its tests. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace qv::parser {

// A number cell's text as the index shows it: integers without a fraction, other
// values with at most ten decimals; text that is not a finite number unchanged.
std::string render_number(std::string_view trimmed);

}  // namespace qv::parser
