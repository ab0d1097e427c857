// The format readers behind parse_file. Each takes the whole file content in
// memory and the call's budget, and ends with build_parsed_document.
// Thread-safety: reentrant; a call uses only its own arguments (the PDF reader
// also the process-wide PDF library binding).
#pragma once

#include <string_view>

#include "qv-parser/budget.h"
#include "qv-parser/parser.h"
#include "qv-parser/pdf.h"

namespace qv::parser {

// Text and Markdown. `input_truncated` says the content was cut at the read cap,
// possibly inside a character.
ParseResult<ParsedDocument> read_text(std::string_view content, bool markdown, bool input_truncated,
                                      ParseBudget& budget);
ParseResult<ParsedDocument> read_pdf(std::string_view content, ParseBudget& budget);
// The PDF reader over a given binding of the PDF library (read_pdf uses the
// process-wide one).
ParseResult<ParsedDocument> read_pdf_with(const PdfApi& api, std::string_view content, ParseBudget& budget);
// As above with at most `max_helpers` threads beside the caller's reading the
// pages of a long document (0: the caller reads alone). The outcome is the same
// for any number.
ParseResult<ParsedDocument> read_pdf_with(const PdfApi& api, std::string_view content, ParseBudget& budget,
                                          unsigned max_helpers);
ParseResult<ParsedDocument> read_docx(std::string_view content, const ParseLimits& limits, ParseBudget& budget);
ParseResult<ParsedDocument> read_pptx(std::string_view content, const ParseLimits& limits, ParseBudget& budget);
ParseResult<ParsedDocument> read_xlsx(std::string_view content, const ParseLimits& limits, ParseBudget& budget);

}  // namespace qv::parser
