// The PDF reader's binding to the PDF library, which is not part of the program:
// it is loaded at run time, once per process, from the program folder's "pdfium"
// sub-folder or the program folder itself, never from the system search path.
// The library is our own layer over poppler, which reads separate documents on
// separate threads safely once its shared state is built; the layer builds it
// when it starts, so readers take no lock and never wait for one another.
//
// Thread-safety: load_pdf_library may be called from many threads; concurrent
// first callers wait for the single attempt and all see its outcome. read_pdf
// may run on many threads at once, each with its own document.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qv-parser/pdfium-layer/fpdf_api.h"

namespace qv::parser {

// File name of the PDF library looked for in the candidate folders.
inline constexpr std::string_view kPdfLibraryFileName = "libpdfium.so";

// The library's functions, resolved by name.
struct PdfApi {
  void* handle = nullptr;
  decltype(&FPDF_InitLibrary) init_library = nullptr;
  decltype(&FPDF_LoadMemDocument64) load_mem_document = nullptr;
  decltype(&FPDF_GetLastError) get_last_error = nullptr;
  decltype(&FPDF_GetPageCount) get_page_count = nullptr;
  decltype(&FPDF_LoadPage) load_page = nullptr;
  decltype(&FPDF_ClosePage) close_page = nullptr;
  decltype(&FPDFText_LoadPage) text_load_page = nullptr;
  decltype(&FPDFText_ClosePage) text_close_page = nullptr;
  decltype(&FPDFText_CountChars) text_count_chars = nullptr;
  decltype(&FPDFText_GetUnicode) text_get_unicode = nullptr;
  decltype(&FPDF_GetMetaText) get_meta_text = nullptr;
  decltype(&FPDF_CloseDocument) close_document = nullptr;
};

// The running program's folder joined with "pdfium", then the folder itself;
// empty when the program's path is unknown.
std::vector<std::string> pdfium_candidate_folders();

// Loads and binds the library from the first candidate folder that holds it,
// calling its init function. Fails with the text shown to the user.
std::expected<PdfApi, std::string> bind_pdf_library(const std::vector<std::string>& folders);

// The process-wide binding over pdfium_candidate_folders(): tried on the first
// call only; later calls return the stored outcome.
std::expected<const PdfApi*, std::string> load_pdf_library();

// Helper threads the whole process may run at once to read the pages of long
// documents, beside each reading thread's own: half the cores by default. A
// reader process is given its share of the machine's by the program that
// starts it, as every worker has a reader of its own.
unsigned default_page_helper_limit();
unsigned page_helper_limit();
void set_page_helper_limit(unsigned helpers);

// Drops a single space between two CJK characters.
std::u32string drop_cjk_spaces(const std::u32string& chars);

// Characters over all pages that are not Unicode white space.
size_t count_non_whitespace(const std::vector<std::string>& pages);

}  // namespace qv::parser
