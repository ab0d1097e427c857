// File-system calls here are direct: it reads only the system's own files (the PDF library beside the
// program).
// The PDF reader: page texts through the run-time loaded PDF library, one
// character at a time so every character is charged to the budget, with single
// spaces between CJK characters dropped and a needs-OCR verdict for documents
// with too little text. A page the library cannot load is passed over.
#include "qv-parser/pdf.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <climits>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "qv-parser/budget.h"
#include "qv-parser/readers.h"
#include "qv-parser/unicode.h"

namespace qv::parser {
namespace {

// A page with fewer non-space characters than this on average is a scan that
// needs OCR.
constexpr size_t kMinCharsPerPage = 20;

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x323AF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x3000 && c <= 0x303F);
}

std::string library_error_text(unsigned long code) {
  const char* what = "未知错误";
  switch (code) {
    case FPDF_ERR_FILE:
      what = "无法读取文件";
      break;
    case FPDF_ERR_FORMAT:
      what = "PDF 格式无效";
      break;
    case FPDF_ERR_PASSWORD:
      what = "需要密码";
      break;
    case FPDF_ERR_SECURITY:
      what = "不支持的加密方式";
      break;
    case FPDF_ERR_PAGE:
      what = "页面无法读取";
      break;
    default:
      break;
  }
  return std::string(what) + "（PDF 库错误 " + std::to_string(code) + "）";
}

std::optional<std::string> read_pdf_metadata(const PdfApi& api, FPDF_DOCUMENT doc, const char* entry) {
  unsigned long need = api.get_meta_text(doc, entry, nullptr, 0);
  if (need <= 2) return std::nullopt;
  std::vector<unsigned char> buf(need);
  unsigned long got = api.get_meta_text(doc, entry, buf.data(), need);
  if (got != need) return std::nullopt;
  std::string text;
  for (size_t i = 0; i + 1 < buf.size(); i += 2) {
    char32_t u = buf[i] | (buf[i + 1] << 8);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < buf.size()) {
      char32_t lo = buf[i + 2] | (buf[i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(text, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(text, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  std::string_view trimmed = trim_white(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Closes the document on every path.
struct DocGuard {
  const PdfApi& api;
  FPDF_DOCUMENT doc;
  ~DocGuard() { api.close_document(doc); }
};

}  // namespace

std::vector<std::string> pdfium_candidate_folders() {
  std::string exe(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return {};
  exe.resize(static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
  std::string sub = dir == "/" ? "/pdfium" : dir + "/pdfium";
  return {sub, dir};
}

std::expected<PdfApi, std::string> bind_pdf_library(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += kPdfLibraryFileName;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto fail = [&](const std::string& why) {
      return std::unexpected("加载 " + path + " 失败：" + why);
    };
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* err = ::dlerror();
      return fail(err ? err : "无法加载");
    }
    PdfApi api;
    api.handle = handle;
    std::string missing;
    auto bind = [&](auto& slot, const char* name) {
      void* sym = ::dlsym(handle, name);
      if (!sym && missing.empty()) missing = name;
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    bind(api.init_library, "FPDF_InitLibrary");
    bind(api.load_mem_document, "FPDF_LoadMemDocument64");
    bind(api.get_last_error, "FPDF_GetLastError");
    bind(api.get_page_count, "FPDF_GetPageCount");
    bind(api.load_page, "FPDF_LoadPage");
    bind(api.close_page, "FPDF_ClosePage");
    bind(api.text_load_page, "FPDFText_LoadPage");
    bind(api.text_close_page, "FPDFText_ClosePage");
    bind(api.text_count_chars, "FPDFText_CountChars");
    bind(api.text_get_unicode, "FPDFText_GetUnicode");
    bind(api.get_meta_text, "FPDF_GetMetaText");
    bind(api.close_document, "FPDF_CloseDocument");
    if (!missing.empty()) {
      ::dlclose(handle);
      return fail("缺少函数 " + missing);
    }
    api.init_library();
    return api;
  }
  std::string msg = "找不到 PDF 组件 pdfium：程序文件夹里没有 " + std::string(kPdfLibraryFileName) + "（找过：";
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i) msg += "；";
    msg += folders[i];
  }
  msg += "）。请重新安装览匣";
  return std::unexpected(msg);
}

std::expected<const PdfApi*, std::string> load_pdf_library() {
  // Built once; a failed load is kept too, so installing the library later takes
  // effect at the next start.
  static const std::expected<PdfApi, std::string> binding = bind_pdf_library(pdfium_candidate_folders());
  if (!binding) return std::unexpected(binding.error());
  return &*binding;
}

std::u32string drop_cjk_spaces(const std::u32string& chars) {
  std::u32string out;
  out.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U' ' && i > 0 && i + 1 < chars.size() && is_cjk(chars[i - 1]) && is_cjk(chars[i + 1])) continue;
    out.push_back(chars[i]);
  }
  return out;
}

namespace {

size_t count_non_whitespace_in(std::string_view page) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < page.size()) n += !is_white_space(next_char(page, pos));
  return n;
}

}  // namespace

size_t count_non_whitespace(const std::vector<std::string>& pages) {
  size_t n = 0;
  for (const auto& page : pages) n += count_non_whitespace_in(page);
  return n;
}

namespace {

// One page as the library gives it: whether it loaded, and its character
// values as they came (not yet checked or charged to the budget).
struct RawPage {
  bool loaded = false;  // false: the library could not load the page
  std::vector<unsigned int> codes;
};

RawPage extract_page(const PdfApi& api, FPDF_DOCUMENT doc, int index) {
  RawPage out;
  FPDF_PAGE page = api.load_page(doc, index);
  if (!page) return out;
  out.loaded = true;
  FPDF_TEXTPAGE text_page = api.text_load_page(page);
  if (text_page) {
    const int chars = api.text_count_chars(text_page);
    if (chars > 0) out.codes.reserve(static_cast<size_t>(chars));
    for (int c = 0; c < chars; ++c) out.codes.push_back(api.text_get_unicode(text_page, c));
    api.text_close_page(text_page);
  }
  api.close_page(page);
  return out;
}

// The outcome of reading one page's characters.
struct PageRead {
  bool loaded = false;  // false: the library could not load the page
  std::string text;
  bool cut = false;  // the document's character limit was reached on this page
  std::optional<ParseError> error;
};

// A page's characters into its text, each one charged to the budget in order.
PageRead consume_page(const RawPage& raw, ParseBudget& budget) {
  PageRead out;
  out.loaded = raw.loaded;
  out.text.reserve(raw.codes.size());
  for (unsigned int code : raw.codes) {
    if (!is_scalar_value(code)) continue;
    auto pushed = budget.push_char(out.text, static_cast<char32_t>(code));
    if (!pushed) {
      out.error = pushed.error();
      break;
    }
    if (*pushed) {
      out.cut = true;
      break;
    }
  }
  return out;
}

// CR LF and lone CR become LF before the CJK rule looks at neighbours.
std::string tidy_page_text(const std::string& text) {
  std::u32string chars;
  chars.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = next_char(text, pos);
    if (c == U'\r') {
      if (pos < text.size() && text[pos] == '\n') ++pos;
      c = U'\n';
    }
    chars.push_back(c);
  }
  std::string out;
  out.reserve(text.size());
  for (char32_t c : drop_cjk_spaces(chars)) append_utf8(out, c);
  return out;
}

// ---- reading the pages of a long document on several threads ----
//
// poppler reads separate documents on separate threads safely, so a long
// document is opened once more for each helper thread and its pages are
// shared out one at a time: each reader takes the next page not yet taken.
// The calling thread takes the texts in page order as they come, each
// character charged to the budget exactly as one thread would, so the outcome
// is the same whatever the number of threads. Readers keep at most
// kPagesAhead pages ahead of the page the caller takes next, so once the
// character limit is reached on a page, no page more than that far past it
// has been opened, and none is opened after.

// Pages per helper thread: below this a document is read by its own thread,
// as opening it again costs more than a helper saves.
constexpr int kPagesPerHelper = 12;
// Helpers of one document at most, and of the whole process at once (each
// worker's own thread reads too).
constexpr unsigned kMaxHelpersPerDocument = 3;
// Pages read ahead of the one the caller takes next: two per reader keeps every
// reader busy while the caller charges a page's characters.
constexpr int kPagesAhead = 2 * (static_cast<int>(kMaxHelpersPerDocument) + 1);
// How long a reader waits at a time for the caller to take pages (or for a
// page it needs to be read) before looking at the stop flag and clocks again.
constexpr std::chrono::milliseconds kPageWaitTurn{20};
// Helper threads of the whole process at once, and those running now.
std::atomic<unsigned> g_helper_limit{default_page_helper_limit()};
std::atomic<unsigned> g_helpers_running{0};

// Takes up to `want` helper slots; the number taken.
unsigned take_helpers(unsigned want) {
  const unsigned limit = g_helper_limit.load();
  unsigned running = g_helpers_running.load();
  for (;;) {
    const unsigned free = running >= limit ? 0 : limit - running;
    const unsigned take = std::min(want, free);
    if (take == 0) return 0;
    if (g_helpers_running.compare_exchange_weak(running, running + take)) return take;
  }
}

// One page's place in the shared read.
struct PageSlot {
  bool done = false;                // read (or refused), ready for the caller
  bool beyond = false;              // the library said the document ends before this page
  std::optional<ParseError> failed;  // the deadline passed before this page
  RawPage raw;
};

// What the readers of one document share; all fields behind `mu`.
struct SharedRead {
  const PdfApi& api;
  std::string_view content;
  const int count;
  std::mutex mu;
  std::condition_variable changed;
  int next = 0;      // the next page no reader has taken
  int consumed = 0;  // the next page the caller takes
  bool stop = false;
  std::vector<PageSlot> slots;
  std::exception_ptr thrown;

  SharedRead(const PdfApi& a, std::string_view c, int n)
      : api(a), content(c), count(n), slots(static_cast<size_t>(n)) {}

  // The next page to read, or -1 when none is left (or the read is stopped);
  // -2 when every page within reach is taken and the caller must move on first.
  int take_page(std::unique_lock<std::mutex>&) {
    if (stop || next >= count) return -1;
    if (next >= consumed + kPagesAhead) return -2;
    return next++;
  }

  // Reads page `index` of `doc` into its slot.
  void read_page(FPDF_DOCUMENT doc, ParseBudget& budget, int index) {
    PageSlot slot;
    if (auto s = budget.check_deadline(); !s) {
      slot.failed = s.error();
    } else if (index >= api.get_page_count(doc)) {
      slot.beyond = true;
    } else {
      slot.raw = extract_page(api, doc, index);
    }
    slot.done = true;
    std::lock_guard lock(mu);
    // A page refused or past the end ends the document there: later pages are not needed.
    if (slot.failed || slot.beyond) stop = true;
    slots[static_cast<size_t>(index)] = std::move(slot);
    changed.notify_all();
  }

  // A helper's loop: reads pages until none is left.
  void help(FPDF_DOCUMENT doc, ParseBudget& budget) {
    for (;;) {
      int index;
      {
        std::unique_lock lock(mu);
        index = take_page(lock);
        while (index == -2) {
          changed.wait_for(lock, kPageWaitTurn);
          index = take_page(lock);
        }
      }
      if (index < 0) return;
      read_page(doc, budget, index);
    }
  }

  void note_thrown() {
    std::lock_guard lock(mu);
    if (!thrown) thrown = std::current_exception();
    stop = true;
    changed.notify_all();
  }
};

void name_this_thread() { ::pthread_setname_np(::pthread_self(), "qv-pdf-pages"); }

// Reads the open document's pages on this thread and `helpers` more, each
// helper with its own copy of the document, and hands each page to `take` in
// page order on this thread. While pages are left, this thread takes further
// helper slots other documents gave back, up to `max_helpers` in all, so a
// long document started while the slots were taken does not stay with one
// reader. Ends at the first page `take` answers with an error or `*cut`
// set, at a page refused by the deadline (its error) or at a page past the
// document's end.
std::optional<ParseError> read_pages_together(SharedRead& shared, FPDF_DOCUMENT doc, ParseBudget& budget,
                                              unsigned helpers, unsigned max_helpers,
                                              const std::function<std::optional<ParseError>(const RawPage&)>& take,
                                              const bool& cut) {
  std::vector<std::thread> threads;
  threads.reserve(max_helpers);
  unsigned taken = helpers;
  // The helper's budget is copied here, on the thread that owns the budget;
  // its processor allowance is set on the helper, whose clock it counts.
  auto start_helper = [&] {
    ParseBudget own = budget;
    const auto allowance = budget.processor_time_left();
    threads.emplace_back([&shared, own, allowance]() mutable {
      name_this_thread();
      try {
        own.set_processor_allowance(allowance);
        FPDF_DOCUMENT copy = shared.api.load_mem_document(shared.content.data(), shared.content.size(), nullptr);
        if (!copy) return;  // the other readers take its pages
        DocGuard guard{shared.api, copy};
        shared.help(copy, own);
      } catch (...) {
        shared.note_thrown();
      }
    });
  };
  for (unsigned h = 0; h < helpers; ++h) {
    try {
      start_helper();
    } catch (...) {
      break;  // no thread to be had: the readers started take its pages
    }
  }
  auto more_helpers = [&] {
    if (threads.size() >= max_helpers || threads.size() < taken) return;
    int left = 0;
    {
      std::lock_guard lock(shared.mu);
      left = shared.count - shared.next;
    }
    if (left < kPagesPerHelper * static_cast<int>(threads.size() + 2)) return;
    if (take_helpers(1) == 0) return;
    ++taken;
    try {
      start_helper();
    } catch (...) {
    }
  };
  std::optional<ParseError> outcome;
  try {
    for (int want = 0; want < shared.count && !cut;) {
      more_helpers();
      std::unique_lock lock(shared.mu);
      if (shared.thrown) break;
      PageSlot& slot = shared.slots[static_cast<size_t>(want)];
      if (slot.done) {
        PageSlot page = std::move(slot);
        lock.unlock();
        if (page.failed) {
          outcome = page.failed;
          break;
        }
        if (page.beyond) break;
        if (auto e = take(page.raw)) {
          outcome = e;
          break;
        }
        lock.lock();
        shared.consumed = ++want;
        shared.changed.notify_all();
        continue;
      }
      // The page wanted is not read yet: read one here, or wait for a reader.
      const int index = shared.take_page(lock);
      if (index >= 0) {
        lock.unlock();
        shared.read_page(doc, budget, index);
      } else {
        shared.changed.wait_for(lock, kPageWaitTurn);
      }
    }
  } catch (...) {
    shared.note_thrown();
  }
  {
    std::lock_guard lock(shared.mu);
    shared.stop = true;
    shared.changed.notify_all();
  }
  for (auto& t : threads) t.join();
  g_helpers_running.fetch_sub(taken);
  if (shared.thrown) std::rethrow_exception(shared.thrown);
  return outcome;
}

}  // namespace

unsigned default_page_helper_limit() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? cores / 2 : 1;
}

unsigned page_helper_limit() { return g_helper_limit.load(); }

void set_page_helper_limit(unsigned helpers) { g_helper_limit.store(helpers); }

ParseResult<ParsedDocument> read_pdf(std::string_view content, ParseBudget& budget) {
  if (content.size() < 5 || !content.starts_with("%PDF-")) return std::unexpected(ParseError::corrupt("不是 PDF 文件"));
  auto lib = load_pdf_library();
  if (!lib) return std::unexpected(ParseError::io(lib.error()));
  return read_pdf_with(**lib, content, budget);
}

ParseResult<ParsedDocument> read_pdf_with(const PdfApi& api, std::string_view content, ParseBudget& budget) {
  return read_pdf_with(api, content, budget, kMaxHelpersPerDocument);
}

ParseResult<ParsedDocument> read_pdf_with(const PdfApi& api, std::string_view content, ParseBudget& budget,
                                          unsigned max_helpers) {
  unsigned long open_error = 0;
  FPDF_DOCUMENT doc = api.load_mem_document(content.data(), content.size(), nullptr);
  if (!doc) open_error = api.get_last_error();
  if (!doc) {
    if (open_error == FPDF_ERR_PASSWORD) return std::unexpected(ParseError::encrypted());
    return std::unexpected(ParseError::corrupt(library_error_text(open_error)));
  }
  DocGuard guard{api, doc};

  int count = api.get_page_count(doc);
  if (count < 0) return std::unexpected(ParseError::corrupt("number too small to fit in target type"));
  if (count == 0) return std::unexpected(ParseError::corrupt("PDF 没有页面"));
  // The whole page budget is taken before any text is read, so a document with
  // too many pages fails at once.
  if (static_cast<uint64_t>(count) > budget.max_pages) {
    return std::unexpected(ParseError::budget(budget.max_pages, std::string(kResPages)));
  }
  for (int i = 0; i < count; ++i) {
    if (auto s = budget.take_page(); !s) return std::unexpected(s.error());
  }

  // A page the library cannot load keeps its place as an empty page, so the
  // pages after it keep their numbers; the OCR verdict looks only at the pages
  // that were read, as an unreadable page says nothing about scanned text.
  std::vector<std::string> pages;
  size_t read_count = 0;
  size_t read_chars = 0;
  bool cut = false;
  auto add_page = [&](const RawPage& raw) -> std::optional<ParseError> {
    PageRead page = consume_page(raw, budget);
    if (page.error) return page.error;
    if (!page.loaded) {
      pages.emplace_back();
      return std::nullopt;
    }
    pages.push_back(tidy_page_text(page.text));
    ++read_count;
    read_chars += count_non_whitespace_in(pages.back());
    if (page.cut) cut = true;
    return std::nullopt;
  };
  const unsigned wanted = std::min<unsigned>(max_helpers, static_cast<unsigned>(count / kPagesPerHelper));
  if (wanted > 0) {
    const unsigned helpers = take_helpers(wanted);
    SharedRead shared(api, content, count);
    if (auto e = read_pages_together(shared, doc, budget, helpers, wanted, add_page, cut)) return std::unexpected(*e);
  } else {
    // The count is asked again each time: the library may learn while loading
    // a page that the document has fewer than it first said.
    for (int index = 0; index < api.get_page_count(doc) && !cut; ++index) {
      if (auto s = budget.check_deadline(); !s) return std::unexpected(s.error());
      if (auto e = add_page(extract_page(api, doc, index))) return std::unexpected(*e);
    }
  }
  // Not one page could be loaded: the document has no page to give.
  if (read_count == 0) return std::unexpected(ParseError::corrupt("文档没有页面"));
  // A page cut short still counts as read: the verdict is about what was there.
  const bool needs_ocr = read_chars < kMinCharsPerPage * read_count;
  auto title = read_pdf_metadata(api, doc, "Title");
  auto author = read_pdf_metadata(api, doc, "Author");
  return build_parsed_document(std::move(pages), std::move(title), std::move(author), needs_ocr, std::nullopt,
                               budget.truncated);
}

}  // namespace qv::parser
