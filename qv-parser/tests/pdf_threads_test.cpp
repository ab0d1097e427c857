// The PDF reader on several threads at once: every text equals what one
// thread alone reads, and one reader never waits for another's document.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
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

}  // namespace
}  // namespace qv::parser::test
