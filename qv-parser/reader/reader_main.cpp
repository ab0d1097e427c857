// qv-doc-reader: the document reader process. It reads one document at a time
// for the program that started it: a request frame on standard input (a path
// and the parse limits), the answer frame (the document or the parse error) on
// standard output, until its input closes. It keeps the PDF library loaded
// between documents. The program ends it when a document passes a limit; its
// address space is capped here so a runaway allocation fails even between the
// program's looks at its memory.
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

#include "qv-parser/parser.h"
#include "qv-parser/pdf.h"
#include "qv-parser/reader_wire.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "--serve") {
    std::fprintf(stderr, "usage: qv-doc-reader --serve MEMORY_LIMIT_BYTES PAGE_HELPERS\n");
    return 2;
  }
  cap_memory(std::strtoull(argv[2], nullptr, 10));
  // An allocation the cap refuses ends the reader with its own status: caught
  // as an exception, it would be told as a damaged file.
  std::set_new_handler([] { ::_exit(qv::parser::kReaderExitMemory); });
  // Every worker has a reader of its own: this one runs only its share of the
  // page helper threads the machine allows.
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
      result = qv::parser::parse_file(request->path, request->limits);
    } catch (...) {
    }
    if (!write_all(1, qv::parser::frame(qv::parser::encode_answer(result)))) ::_exit(0);
  }
}
