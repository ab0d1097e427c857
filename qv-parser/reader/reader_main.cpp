// qv-doc-reader: the document reader process. It reads one document at a time
// for the program that started it: a request frame on standard input (a path
// and the parse limits), the answer frame (the document or the parse error) on
// standard output, until its input closes. It keeps the PDF library loaded
// between documents. The program ends it when a document passes a limit; its
// address space is capped here so a runaway allocation fails even between the
// program's looks at its memory, and it confines itself before its first
// request (see confine.h): a document that takes it over can hand back text
// and nothing else.
//
//   qv-doc-reader --serve MEMORY_LIMIT_BYTES PAGE_HELPERS [--hide DIR]... [--show DIR]...
//   qv-doc-reader --confinement [--hide DIR]...   prints the layers in force
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv-parser/parser.h"
#include "qv-parser/pdf.h"
#include "qv-parser/reader/confine.h"
#include "qv-parser/budget.h"
#include "qv-parser/reader_wire.h"
#include "qv-parser/readers.h"
#if QV_READER_PROBE
#include "qv-parser/reader/probe.h"
#endif

namespace {

// Address space allowed per byte of the resident limit: thread stacks and the
// allocator's per-thread arenas reserve far more than they touch.
constexpr uint64_t kAddressSpacePerResidentByte = 2;

bool read_exact(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends this reader once the program that started it is gone, even in the
// middle of a document. The program holds the other end of the connection on
// fd 0 and nothing else does, so its end (however it ends) hangs the
// connection up: the watch sleeps on that alone, with no clock, and a request
// arriving does not wake it. (A parent-death signal would follow the thread
// that started the reader, which may end long before the program.)
void watch_parent() {
  std::thread([] {
    for (;;) {
      pollfd p{0, POLLRDHUP, 0};
      const int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;  // no watch to keep; the input's end still ends it between documents
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) ::_exit(0);
    }
  }).detach();
}

void cap_memory([[maybe_unused]] uint64_t resident_limit) {
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of address space up front, so the
  // cap is left to the program's watch in such builds.
  const uint64_t cap = resident_limit * kAddressSpacePerResidentByte;
  struct rlimit rl {cap, cap};
  (void)::setrlimit(RLIMIT_AS, &rl);
#endif
}

// A one-page PDF with a line of text in a standard font: read once before the
// reader confines itself, so the page library's fonts and settings are loaded
// while every file may still be opened.
constexpr std::string_view kWarmUpPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 50]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R>>endobj\n"
    "4 0 obj<</Length 36>>stream\nBT /F1 12 Tf 10 20 Td (warm up) Tj ET\nendstream endobj\n"
    "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

[[maybe_unused]] void warm_up() {
  (void)qv::parser::load_pdf_library();
  auto budget = qv::parser::ParseBudget::start(qv::parser::worker_limits());
  try {
    (void)qv::parser::read_pdf(kWarmUpPdf, budget);
  } catch (...) {
  }
}

struct Folders {
  std::vector<std::string> hide;
  std::vector<std::string> show;
};

bool read_folders(int argc, char** argv, int from, Folders& out) {
  for (int i = from; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    if (flag == "--hide") {
      out.hide.emplace_back(argv[i + 1]);
    } else if (flag == "--show") {
      out.show.emplace_back(argv[i + 1]);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Folders folders;
  const bool report = argc >= 2 && std::string_view(argv[1]) == "--confinement";
  if (!report && (argc < 4 || std::string_view(argv[1]) != "--serve")) {
    std::fprintf(stderr,
                 "usage: qv-doc-reader --serve MEMORY_LIMIT_BYTES PAGE_HELPERS [--hide DIR]... [--show DIR]...\n"
                 "       qv-doc-reader --confinement [--hide DIR]...\n");
    return 2;
  }
  if (!read_folders(argc, argv, report ? 2 : 4, folders)) {
    std::fprintf(stderr, "qv-doc-reader: unknown arguments\n");
    return 2;
  }
  // While this is the only thread: namespaces can be entered by one alone.
  qv::parser::ReaderConfinement confinement;
#if !QV_READER_UNCONFINED
  qv::parser::enter_reader_namespaces(confinement, folders.hide, folders.show);
#endif
  if (report) {
    qv::parser::confine_reader(confinement);
    std::printf("%s\n", qv::parser::describe_confinement(confinement).c_str());
    std::fflush(stdout);
    // Confined, no leak check could run at exit: the process ends here.
    ::_exit(0);
  }
  cap_memory(std::strtoull(argv[2], nullptr, 10));
  // An allocation the cap refuses ends the reader with its own status: caught
  // as an exception, it would be told as a damaged file.
  std::set_new_handler([] { ::_exit(qv::parser::kReaderExitMemory); });
  // Every worker has a reader of its own: this one runs only its share of the
  // page helper threads the machine allows.
#if !QV_READER_UNCONFINED
  // Landlock holds the thread that takes it and the threads it starts later:
  // the warm-up starts no page helper, so every thread the reader has is held.
  qv::parser::set_page_helper_limit(0);
  warm_up();
  qv::parser::confine_reader(confinement);
#endif
  const auto page_helpers = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  watch_parent();
  std::string body;
  for (;;) {
    char head[4];
    if (!read_exact(0, head, 4)) ::_exit(0);
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    if (len > qv::parser::kMaxWireFrame) ::_exit(3);
    body.resize(len);
    if (!read_exact(0, body.data(), len)) ::_exit(0);
    auto request = qv::parser::decode_request(body);
    if (!request) ::_exit(3);
    qv::parser::ParseResult<qv::parser::ParsedDocument> result =
        std::unexpected(qv::parser::ParseError::corrupt("第三方解析器发生 panic"));
    qv::parser::set_page_helper_limit(request->page_helpers ? page_helpers : 0);
    try {
#if QV_READER_PROBE
      if (auto probed = qv::parser::probe_if_marked(request->path)) {
        result = std::move(*probed);
      } else
#endif
      result = qv::parser::parse_file(request->path, request->limits);
    } catch (...) {
    }
    if (!write_all(1, qv::parser::frame(qv::parser::encode_answer(result)))) ::_exit(0);
  }
}
