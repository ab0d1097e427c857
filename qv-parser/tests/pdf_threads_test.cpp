// The PDF reader on several threads at once: every text equals what one
// thread alone reads, and one reader never waits for another's document.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "qv-parser/pdf.h"
#include "qv-parser/readers.h"
#include "support.h"

namespace qv::parser::test {
namespace {

// Small real documents when the machine has TeX Live's documentation, in a
// fixed order, beside fixtures of our own (one with CJK text).
std::vector<std::string> sample_pdfs() {
  std::vector<std::string> out = {
      make_pdf({{"First page of a small report", "Second page, with more words on it"}, "Title", "Author", false}),
      make_pdf({{"中 文 和 English mixed text on one page", std::string(300, 'x')}, "", "", false}),
      make_pdf({{"a", "b", "c", "d", "e", "f"}, "", "", false}),
  };
  const fs::path docs = "/usr/share/doc/texlive-doc";
  std::error_code ec;
  if (!fs::is_directory(docs, ec)) return out;
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(docs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".pdf" && it->file_size(ec) < 200 * 1024)
      found.push_back(it->path());
  }
  std::ranges::sort(found);
  constexpr size_t kRealDocuments = 8;
  const size_t step = std::max<size_t>(1, found.size() / kRealDocuments);
  for (size_t i = 0; i < found.size() && out.size() < 3 + kRealDocuments; i += step) {
    std::ifstream in(found[i], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out.push_back(bytes.str());
  }
  return out;
}

// The document's pages, title and author as one comparable text, or its error.
std::string outcome(const std::string& bytes) {
  auto b = worker_budget();
  auto r = read_pdf(bytes, b);
  if (!r) return "error: " + parse_error_text(r.error());
  std::string all = r->title.value_or("") + "\x1f" + r->author.value_or("") + "\x1f" + (r->needs_ocr ? "ocr" : "text");
  for (const auto& p : r->pages) all += "\x1e" + std::to_string(p.page) + ":" + p.text;
  return all;
}

TEST(PdfReaderThreads, ManyThreadsReadWhatOneThreadReads) {
  const std::vector<std::string> docs = sample_pdfs();
  std::vector<std::string> want;
  for (const auto& d : docs) want.push_back(outcome(d));
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(want[i].starts_with("error: ")) << want[i];

  constexpr size_t kThreads = 6;
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(docs.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    // Each thread starts at another document, so different documents overlap.
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < docs.size(); ++k) {
        const size_t i = (t + k) % docs.size();
        got[t][i] = outcome(docs[i]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t)
    for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(got[t][i], want[i]) << "thread " << t << ", document " << i;
}

// A reader held inside the library until released.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_inside = false;
bool g_release = false;
PdfApi g_api;

FPDF_PAGE load_page_held(FPDF_DOCUMENT doc, int index) {
  std::unique_lock lock(g_mu);
  g_inside = true;
  g_cv.notify_all();
  g_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_release; });
  return g_api.load_page(doc, index);
}

TEST(PdfReaderThreads, ADocumentInProgressDoesNotHoldUpAnother) {
  auto lib = load_pdf_library();
  ASSERT_TRUE(lib) << lib.error();
  g_api = **lib;
  PdfApi held = g_api;
  held.load_page = &load_page_held;
  const std::string slow_doc = make_pdf({{"the slow document"}, "", "", false});
  std::thread slow([&] {
    auto b = worker_budget();
    (void)read_pdf_with(held, slow_doc, b);
  });
  {
    std::unique_lock lock(g_mu);
    ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_inside; }));
  }
  // Its own work takes milliseconds; with readers serialised it would spend its
  // whole time limit waiting for the other document and fail on the time limit.
  ParseLimits limits = worker_limits();
  limits.timeout = std::chrono::seconds(5);
  auto b = ParseBudget::start(limits);
  auto r = read_pdf(make_pdf({{"read while another document is open"}, "", "", false}), b);
  {
    std::lock_guard lock(g_mu);
    g_release = true;
  }
  g_cv.notify_all();
  slow.join();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->pages[0].text, "read while another document is open");
}

// A long document is read on helper threads beside the caller's; whatever the
// number of threads, the pages, their order, the cut at the character limit,
// an unreadable page and the OCR verdict come out as one thread reads them.
PdfApi g_pages_api;
std::mutex g_threads_mu;
std::set<std::thread::id> g_page_threads;
int g_unloadable_page = -1;

// While set, the caller's thread waits at its first page until a helper has
// read one too: a helper opens its own copy of the document first, and on a
// busy machine the caller alone could read every page a cut document needs.
std::optional<std::thread::id> g_caller_waits_for_a_helper;
std::condition_variable g_threads_cv;

FPDF_PAGE load_page_noted(FPDF_DOCUMENT doc, int index) {
  {
    std::unique_lock lock(g_threads_mu);
    const auto me = std::this_thread::get_id();
    g_page_threads.insert(me);
    g_threads_cv.notify_all();
    if (g_caller_waits_for_a_helper == me) {
      g_caller_waits_for_a_helper.reset();
      g_threads_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_page_threads.size() > 1; });
    }
  }
  if (index == g_unloadable_page) return nullptr;
  return g_pages_api.load_page(doc, index);
}

TEST(PdfReaderThreads, ALongDocumentReadOnSeveralThreadsGivesWhatOneThreadGives) {
  auto lib = load_pdf_library();
  ASSERT_TRUE(lib) << lib.error();
  g_pages_api = **lib;
  PdfApi noted = g_pages_api;
  noted.load_page = &load_page_noted;

  std::vector<std::string> texts, blanks;
  for (int i = 0; i < 60; ++i) texts.push_back("page " + std::to_string(i + 1) + " 中 文 words\nsecond line");
  blanks.assign(40, "");
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    uint64_t max_chars;
    int unloadable;
  };
  const Case cases[] = {
      {"every page", texts, 5'000'000, -1},
      {"cut at the character limit", texts, 30 * 27 + 5, -1},
      {"a page the library cannot load", texts, 5'000'000, 17},
      {"a scan without text", blanks, 5'000'000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = make_pdf({c.pages, "Long", "", false});
    g_unloadable_page = c.unloadable;
    auto read = [&](unsigned helpers) {
      auto b = worker_budget();
      b.chars_left = c.max_chars;
      auto r = read_pdf_with(noted, bytes, b, helpers);
      if (!r) return "error: " + parse_error_text(r.error());
      std::string all = std::string(r->needs_ocr ? "ocr" : "text") + (r->truncated ? " cut" : "");
      for (const auto& p : r->pages) all += "\x1e" + std::to_string(p.page) + ":" + p.text;
      return all;
    };
    g_page_threads.clear();
    const std::string alone = read(0);
    EXPECT_EQ(g_page_threads.size(), 1u);
    {
      std::lock_guard lock(g_threads_mu);
      g_page_threads.clear();
      g_caller_waits_for_a_helper = std::this_thread::get_id();
    }
    const std::string together = read(3);
    EXPECT_GT(g_page_threads.size(), 1u) << "no helper thread read a page";
    EXPECT_FALSE(alone.starts_with("error: ")) << alone;
    EXPECT_EQ(alone.starts_with("text cut") || alone.starts_with("ocr cut"), c.max_chars < 5'000'000) << alone;
    EXPECT_EQ(together, alone);
  }
  g_unloadable_page = -1;
}

// Long documents read at once share the process's helper slots: each starts
// with what is free and takes up slots the others give back while it still
// has pages left. Whatever the mix of readers, each text is one thread's.
TEST(PdfReaderThreads, LongDocumentsReadAtOnceEachGiveWhatOneThreadGives) {
  auto lib = load_pdf_library();
  ASSERT_TRUE(lib) << lib.error();
  constexpr int kDocuments = 6;
  std::vector<std::string> bytes, alone(kDocuments), together(kDocuments);
  for (int d = 0; d < kDocuments; ++d) {
    std::vector<std::string> pages;
    for (int i = 0; i < 30 + 12 * d; ++i)
      pages.push_back("doc " + std::to_string(d) + " page " + std::to_string(i + 1) + " 中 文 words");
    bytes.push_back(make_pdf({pages, "Long", "", false}));
  }
  auto read = [&](int d, unsigned helpers) {
    auto b = worker_budget();
    auto r = read_pdf_with(**lib, bytes[static_cast<size_t>(d)], b, helpers);
    if (!r) return "error: " + parse_error_text(r.error());
    std::string all;
    for (const auto& p : r->pages) all += "\x1e" + std::to_string(p.page) + ":" + p.text;
    return all;
  };
  for (int d = 0; d < kDocuments; ++d) alone[static_cast<size_t>(d)] = read(d, 0);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> readers;
    for (int d = 0; d < kDocuments; ++d)
      readers.emplace_back([&, d] { together[static_cast<size_t>(d)] = read(d, 3); });
    for (auto& t : readers) t.join();
    for (int d = 0; d < kDocuments; ++d) {
      SCOPED_TRACE("document " + std::to_string(d) + ", round " + std::to_string(round));
      EXPECT_FALSE(alone[static_cast<size_t>(d)].starts_with("error: ")) << alone[static_cast<size_t>(d)];
      EXPECT_EQ(together[static_cast<size_t>(d)], alone[static_cast<size_t>(d)]);
    }
  }
}

// The process's helper threads at once keep to the limit it is given (a
// reader process is given its share), and the text is still one thread's.
TEST(PdfReaderThreads, HelpersKeepToTheProcessLimit) {
  auto lib = load_pdf_library();
  ASSERT_TRUE(lib) << lib.error();
  g_pages_api = **lib;
  PdfApi noted = g_pages_api;
  noted.load_page = &load_page_noted;
  g_unloadable_page = -1;
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) texts.push_back("page " + std::to_string(i + 1) + " of a long document");
  const std::string bytes = make_pdf({texts, "", "", false});
  auto read = [&] {
    auto b = worker_budget();
    auto r = read_pdf_with(noted, bytes, b, 3);
    if (!r) return "error: " + parse_error_text(r.error());
    std::string all;
    for (const auto& p : r->pages) all += "\x1e" + std::to_string(p.page) + ":" + p.text;
    return all;
  };
  const unsigned before = page_helper_limit();
  EXPECT_EQ(before, default_page_helper_limit());
  g_page_threads.clear();
  set_page_helper_limit(0);
  const std::string alone = read();
  EXPECT_EQ(g_page_threads.size(), 1u);
  g_page_threads.clear();
  set_page_helper_limit(1);
  const std::string with_one = read();
  EXPECT_LE(g_page_threads.size(), 2u);
  set_page_helper_limit(before);
  EXPECT_FALSE(alone.starts_with("error: ")) << alone;
  EXPECT_EQ(with_one, alone);
}

// Once the character limit is reached on a page, the pages after it are left
// unopened: read alone, none is; read with helpers, only the few pages the
// helpers had taken ahead of the cut.
std::set<int> g_opened_pages;

FPDF_PAGE load_page_counted(FPDF_DOCUMENT doc, int index) {
  {
    std::lock_guard lock(g_threads_mu);
    g_opened_pages.insert(index);
  }
  return g_pages_api.load_page(doc, index);
}

TEST(PdfReaderThreads, PagesPastTheCharacterLimitAreNotOpened) {
  auto lib = load_pdf_library();
  ASSERT_TRUE(lib) << lib.error();
  g_pages_api = **lib;
  PdfApi counted = g_pages_api;
  counted.load_page = &load_page_counted;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back("page " + std::to_string(1000 + i) + " of a long document");
  const std::string bytes = make_pdf({texts, "", "", false});
  const uint64_t page_chars = texts[0].size();
  // The limit falls inside the third page.
  const uint64_t limit = 2 * page_chars + 5;
  struct Case {
    unsigned helpers;
    size_t most_opened;
  } cases[] = {{0, 3}, {3, 3 + 8}};
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.helpers) + " helpers");
    g_opened_pages.clear();
    auto b = worker_budget();
    b.chars_left = limit;
    auto r = read_pdf_with(counted, bytes, b, c.helpers);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_TRUE(r->truncated);
    ASSERT_EQ(r->pages.size(), 3u);
    EXPECT_LE(g_opened_pages.size(), c.most_opened);
    EXPECT_TRUE(g_opened_pages.contains(2));
  }
}

}  // namespace
}  // namespace qv::parser::test
