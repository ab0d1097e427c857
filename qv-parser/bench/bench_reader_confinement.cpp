// The processor time confinement costs the document reader: the same corpus
// (text files and PDFs of several pages, made here) read by a confined reader
// and by one built without confinement, in alternating rounds, each round in a
// fresh reader so its start (namespaces, warm-up, filter) counts. Prints the
// readers' processor time per round and the ratio; the goal is at most 1.05.
// Also checks both read the same words.
//
//   bench_reader_confinement [rounds]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv-parser/parser.h"
#include "qv-parser/reader_process.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::parser;

const char* const kWords[] = {"budget", "review", "quarterly", "report", "meeting", "project", "schedule",
                              "customer", "contract", "invoice", "delivery", "quality", "summary", "forecast"};

// Since 13 is -1 modulo 14, the words run backwards through the table: seed 1 gives indexes 7, 6,
// 5 and so on. The start is 0 for an even seed and 7 for an odd one.
std::string line_of_words(unsigned seed, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[(seed * 7 + static_cast<unsigned>(i) * 13) % 14];
  }
  return s;
}

// A PDF of `pages` pages, each with `lines` lines of text in a standard font.
std::string make_pdf(unsigned seed, int pages, int lines) {
  std::vector<std::string> objects;
  objects.push_back("<</Type/Catalog/Pages 2 0 R>>");
  std::string kids;
  // Objects are numbered by their place in the vector: 1 catalog, 2 page tree, 3 font, then a page
  // and its content in turn. Page p is object 4 + 2p and its content 5 + 2p, so p = 2 gives 8 and
  // 9. Changing the push order breaks these references.
  for (int p = 0; p < pages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pages) + ">>");
  objects.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  for (int p = 0; p < pages; ++p) {
    // Text starts at height 800 and drops 12 per line, so the 60 lines used here end at 92, still
    // on the page. The words hold only letters, so the strings need no escaping.
    std::string content = "BT /F1 10 Tf 40 800 Td 12 TL\n";
    for (int l = 0; l < lines; ++l) content += "(" + line_of_words(seed + p * 100 + l, 12) + ") Tj T*\n";
    content += "ET\n";
    objects.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</Font<</F1 3 0 R>>>>/Contents " +
                      std::to_string(5 + 2 * p) + " 0 R>>");
    objects.push_back("<</Length " + std::to_string(content.size()) + ">>stream\n" + content + "endstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset must be taken before the object is appended, because the xref table gives the
    // byte where each object begins.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj" + objects[i] + "endobj\n";
  }
  const size_t xref = out.size();
  // The extra entry is object 0, the head of the free list, which a PDF xref table has to start
  // with.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char buf[32];
    // An xref entry is exactly 20 bytes, including the space before the line feed, because readers
    // may seek to an entry by its number.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
    out += buf;
  }
  out += "trailer<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

double ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The program name in parentheses may itself hold spaces or parentheses, so fields are counted
  // from the last one. Skipping ") " lands on field 3, the state.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks; the division below turns their sum
    // into seconds.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Round {
  double seconds = 0;
  std::string words;
};

Round read_corpus(const std::string& program, const std::vector<std::string>& files) {
  DocumentReaders readers(program, kReaderMemoryLimit, 1);
  Round r;
  for (const std::string& f : files) {
    auto doc = readers.read(f, worker_limits(), nullptr);
    if (!doc) {
      // A failed read leaves its own line in the text, so a file that only one of the two readers
      // can read shows up as a difference.
      r.words += "error\n";
      continue;
    }
    for (const auto& p : doc->pages) r.words += p.text + "\n";
  }
  // The times have to be read before end_all, since a process that is gone has no stat entry and
  // would count as 0.
  for (pid_t pid : readers.live_processes()) r.seconds += ticks_of(pid);
  readers.end_all();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto confined = reader_program_path();
  if (!confined) {
    std::fprintf(stderr, "bench_reader_confinement: no reader program\n");
    return 1;
  }
  // Looks one directory above the one that holds the confined reader.
  const std::string unconfined = fs::path(*confined).parent_path().parent_path() / "qv-doc-reader-unconfined";
  if (::access(unconfined.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_reader_confinement: no %s\n", unconfined.c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-reader-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> files;
  for (unsigned i = 0; i < 30; ++i) {
    const fs::path p = dir / ("doc" + std::to_string(i) + ".pdf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a reader opens it.
    std::ofstream(p, std::ios::binary) << make_pdf(i, 20, 60);
    files.push_back(p.string());
  }
  for (unsigned i = 0; i < 30; ++i) {
    const fs::path p = dir / ("note" + std::to_string(i) + ".txt");
    std::ofstream out(p, std::ios::binary);
    // With 14 words a line holds each word of the table once.
    for (int l = 0; l < 2000; ++l) out << line_of_words(i * 1000 + l, 14) << "\n";
    files.push_back(p.string());
  }
  double sum_free = 0, sum_confined = 0;
  bool same = true;
  for (int r = 0; r < rounds; ++r) {
    const Round a = read_corpus(unconfined, files);
    const Round b = read_corpus(*confined, files);
    // One differing or empty round makes the result false for good.
    same = same && a.words == b.words && !a.words.empty();
    std::printf("round %d: unconfined %.2f s, confined %.2f s\n", r + 1, a.seconds, b.seconds);
    sum_free += a.seconds;
    sum_confined += b.seconds;
  }
  std::printf("processor time of the readers: unconfined %.2f s, confined %.2f s, ratio %.3f (goal <= 1.05)\n",
              sum_free, sum_confined, sum_free > 0 ? sum_confined / sum_free : 0.0);
  std::printf("same words: %s\n", same ? "yes" : "NO");
  // With an error code, a failed cleanup doesn't throw and can't change the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The exit status reflects only whether the words agree; the ratio is printed but not judged.
  return same ? 0 : 1;
}
