// Opening a file with the program the desktop associates with it, opening a PDF
// at a page in a reader whose page switch is known, and showing a file selected
// in the file manager. Every program is started with an argument list (never
// through a shell) and every path is made absolute first, so no path can be
// taken for an option or a command.
//
// Failures of the opener come back as a code in the family the page's texts are
// keyed by (`open_error_text`). No state; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/core/texts.h"
#include "qv-core/records/localized_text.h"

namespace qv {

// Opener result codes the texts know: 2 not found, 5 denied, 31 no program,
// 8 low memory, 26 in use, 28 no response; anything else is a plain failure.
struct ShellOpenError {
  int code = 0;
  // The Chinese text for the code, then "（打开程序的代码 N）".
  std::string display_text() const;
  // The same in English: the text, then " (opener code N)".
  std::string display_text_en() const;
};

// The text and key the page shows for an opener result code.
LocalizedText open_error_text(int code);

// Opens the path with the desktop's default program (xdg-open). A missing path
// fails with code 2 without starting anything.
std::expected<void, ShellOpenError> shell_open(const std::filesystem::path& path);
// The same on the path's canonical form when it resolves, else the path as given.
std::expected<void, ShellOpenError> shell_open_resolved(const std::filesystem::path& path);

// Shows the path selected in the file manager (its ShowItems call on the
// session bus), else opens the folder that holds it. The error text, in both
// languages, when the path does not exist or nothing could be started.
std::expected<void, BilingualText> reveal_in_file_manager(const std::filesystem::path& path);

enum class PdfReaderKind : uint8_t { Browser = 0, Acrobat, Foxit, Sumatra, Evince, Okular, Unknown };

struct OpenPlan {
  std::optional<std::string> program;
  std::vector<std::string> arguments;
  bool page_applied = false;
};

// The program the desktop opens PDF files with (by its desktop entry's Exec),
// when it exists; none otherwise.
std::optional<std::string> associated_pdf_program();
// The kind of reader by its program name (lower-cased, directory and trailing
// ".exe" removed).
PdfReaderKind pdf_reader_kind(std::string_view reader_path);
// "file://" URL of an absolute path with "#page=N" appended ("&" as %26); none
// for a relative path.
std::optional<std::string> browser_page_url(const std::filesystem::path& path, uint32_t page);
// How to open the file at the page: the reader with its page arguments, or the
// plain plan (no program, arguments [path]).
OpenPlan pdf_page_open_plan(const std::filesystem::path& path, std::string_view ext, uint32_t page,
                            const std::optional<std::string>& reader);
// Opens the file, at the page when it is a PDF, the page is 2 or more and the
// associated reader's page switch is known. True when the page was applied.
std::expected<bool, ShellOpenError> open_file_default_app(const std::filesystem::path& path, std::string_view ext,
                                                          uint32_t page);

}  // namespace qv
