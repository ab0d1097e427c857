// The C interface of the PDF library the PDF reader loads at run time: the subset
// of the usual PDF library calls that text extraction needs, with their usual
// names and signatures, so any library offering them can be dropped in beside the
// program. Our own build of it (fpdf_layer.cpp) sits on poppler.
//
// Thread-safety: separate documents are read on separate threads at once; one
// document and its pages are used by one thread at a time. The last error is
// kept per thread.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_textpage_t__* FPDF_TEXTPAGE;

// Error codes of FPDF_GetLastError.
#define FPDF_ERR_SUCCESS 0
#define FPDF_ERR_UNKNOWN 1
#define FPDF_ERR_FILE 2
#define FPDF_ERR_FORMAT 3
#define FPDF_ERR_PASSWORD 4
#define FPDF_ERR_SECURITY 5
#define FPDF_ERR_PAGE 6

void FPDF_InitLibrary(void);
// Opens a document over caller-owned bytes, which must outlive it.
FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data_buf, size_t size, const char* password);
unsigned long FPDF_GetLastError(void);
int FPDF_GetPageCount(FPDF_DOCUMENT document);
FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
void FPDF_ClosePage(FPDF_PAGE page);
FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page);
void FPDFText_ClosePage(FPDF_TEXTPAGE text_page);
int FPDFText_CountChars(FPDF_TEXTPAGE text_page);
// The Unicode value of the character at `index`, 0 when out of range.
unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text_page, int index);
// Writes the document information entry `tag` as UTF-16LE with a two-byte
// terminator when `buflen` is large enough; returns the bytes needed.
unsigned long FPDF_GetMetaText(FPDF_DOCUMENT document, const char* tag, void* buffer, unsigned long buflen);
void FPDF_CloseDocument(FPDF_DOCUMENT document);

#ifdef __cplusplus
}
#endif
