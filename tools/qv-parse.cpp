// qv-parse PATH... : parses each file (folders are walked) with the limits of the
// background parser and prints, per file, the outcome and the time taken, then
// the throughput per format. With --text it prints each page's text instead of
// the outcome line.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "qv-parser/parser.h"

namespace fs = std::filesystem;
using qv::parser::ParseErrorKind;

namespace {

const char* kind_name(ParseErrorKind k) {
  switch (k) {
    case ParseErrorKind::Unsupported:
      return "Unsupported";
    case ParseErrorKind::NotFound:
      return "NotFound";
    case ParseErrorKind::Locked:
      return "Locked";
    case ParseErrorKind::Encrypted:
      return "Encrypted";
    case ParseErrorKind::Corrupt:
      return "Corrupt";
    case ParseErrorKind::TooLarge:
      return "TooLarge";
    case ParseErrorKind::BudgetExceeded:
      return "BudgetExceeded";
    case ParseErrorKind::Io:
      return "Io";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // later; a value outside the enum ends here.
  return "?";
}

// Makes the key the totals are grouped by: "A.TXT" gives "txt", "x.tar.gz" gives "gz", and both
// "name." and a dot file such as ".profile" give "(none)".
std::string format_of(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F have where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext.empty() ? "(none)" : ext;
}

// Failed files count in all four fields, so their bytes and time weigh on the throughput too.
struct Totals {
  size_t files = 0, failed = 0;
  uintmax_t bytes = 0;
  double seconds = 0;
};

// A path that is no directory, even a missing one, is passed on as it stands, so the parser's
// outcome is printed for it.
void collect(const fs::path& p, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    std::vector<fs::path> found;
    // increment(ec) is used because ++ would throw. It also overwrites what is_regular_file left
    // in ec before the condition reads it, so only an error of the walk itself ends the loop.
    for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes runs comparable, while the arguments keep
    // their own order.
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  } else {
    out.push_back(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool text = false;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--text") {
      text = true;
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: qv-parse [--text] PATH...\n");
      return 0;
    } else {
      collect(a, files);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: qv-parse [--text] PATH...\n");
    return 2;
  }
  std::map<std::string, Totals> totals;
  int failures = 0;
  for (const auto& f : files) {
    std::error_code ec;
    uintmax_t size = fs::file_size(f, ec);
    // The file is still parsed when its size can't be read; it just adds no bytes.
    if (ec) size = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = qv::parser::parse_with_worker_limits(f.string());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto& t = totals[format_of(f)];
    ++t.files;
    t.bytes += size;
    t.seconds += secs;
    if (!r) {
      ++t.failed;
      ++failures;
      std::printf("%s\t%s\t%s\t%.1f ms\n", f.c_str(), kind_name(r.error().kind),
                  qv::parser::parse_error_text(r.error()).c_str(), secs * 1000);
      continue;
    }
    if (text) {
      for (const auto& page : r->pages) {
        std::printf("=== %s page %u ===\n%s\n", f.c_str(), page.page, page.text.c_str());
      }
      continue;
    }
    size_t chars = 0;
    for (const auto& page : r->pages) {
      // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is C3 A9, where C3
      // counts and A9 does not, giving 1.
      for (unsigned char c : page.text) chars += (c & 0xC0) != 0x80;
    }
    std::printf("%s\tok\tpages=%u\tchars=%zu\tneeds_ocr=%s%s\t%.1f ms\n", f.c_str(), r->page_count, chars,
                r->needs_ocr ? "true" : "false", r->truncated ? "\ttruncated" : "", secs * 1000);
  }
  if (!text) {
    std::printf("\nformat\tfiles\tfailed\tMB\tseconds\tMB/s\n");
    for (const auto& [fmt, t] : totals) {
      double mb = static_cast<double>(t.bytes) / (1024.0 * 1024.0);
      // 3145728 bytes in 2 s print as 3.00 MB and 1.5 MB/s; a zero time prints 0.0 instead of
      // dividing.
      std::printf("%s\t%zu\t%zu\t%.2f\t%.3f\t%.1f\n", fmt.c_str(), t.files, t.failed, mb, t.seconds,
                  t.seconds > 0 ? mb / t.seconds : 0.0);
    }
  }
  return failures ? 1 : 0;
}
