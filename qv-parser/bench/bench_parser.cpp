// Throughput of the Office readers and the XML check on generated documents held
// in memory, in bytes of package per second. The end-to-end comparison with
// other tools lives in run_bench.py.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qv-parser/budget.h"
#include "qv-parser/readers.h"
#include "qv-parser/xml.h"

namespace {

using namespace qv::parser;

const char* const kWords[] = {"budget", "review", "quarterly", "report", "meeting", "project", "schedule",
                              "customer", "contract", "invoice", "delivery", "quality", "summary", "forecast"};

// Takes the raw generator output modulo the table size instead of a standard distribution, whose
// results differ between libraries, so a given seed picks the same words with each of them.
std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  return s;
}

// A DEFLATE archive of the given members, built in memory.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_open_from_source takes over the caller's reference and zip_close drops it. The extra
  // reference taken here keeps the finished archive readable afterwards.
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : members) {
    // The last argument of zip_source_buffer is 1, so libzip releases the buffer with free() and
    // it must come from malloc. It has to stay alive until zip_close, which is when the members
    // are read.
    void* copy = std::malloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    zip_file_add(z, name.c_str(), zip_source_buffer(z, copy, data.size(), 1), 0);
  }
  // Compression and writing into src happen here, so the source can be read back only after this
  // call.
  zip_close(z);
  std::string out;
  zip_source_open(src);
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  zip_source_close(src);
  // Drops the reference kept above, and the archive buffer goes with it.
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// Each paragraph holds a bold run of 4 words and a plain run of 30. The second run starts with a
// space, which xml:space="preserve" marks as part of the text.
std::string docx_document(int paragraphs) {
  std::mt19937 rng(1);
  std::string body;
  for (int i = 0; i < paragraphs; ++i) {
    body += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>" + words(rng, 4) + "</w:t></w:r><w:r><w:t xml:space=\"preserve\"> " +
            words(rng, 30) + "</w:t></w:r></w:p>";
  }
  return "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>";
}

// A row has three cells: a shared string, a number ending in .25 and a whole number. The table
// holds 1000 strings, so the index rng() % 1000 stays within 0 to 999.
std::string xlsx_book(int rows) {
  std::mt19937 rng(2);
  std::string sst = "<sst>";
  for (int i = 0; i < 1000; ++i) sst += "<si><t>" + words(rng, 3) + "</t></si>";
  sst += "</sst>";
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= rows; ++r) {
    sheet += "<row r=\"" + std::to_string(r) + "\">";
    sheet += "<c t=\"s\"><v>" + std::to_string(rng() % 1000) + "</v></c>";
    sheet += "<c><v>" + std::to_string(rng() % 100000) + ".25</v></c>";
    sheet += "<c><v>" + std::to_string(rng() % 100000) + "</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  // The sheet is found through its relationship: r:id rId1 in the workbook matches Id rId1 in the
  // rels member, whose target is relative to xl/ and so names xl/worksheets/s.xml.
  return zip_of({{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheet name=\"S\" r:id=\"rId1\"/></workbook>"},
                 {"xl/_rels/workbook.xml.rels",
                  "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/s.xml\"/>"
                  "</Relationships>"},
                 {"xl/sharedStrings.xml", sst},
                 {"xl/worksheets/s.xml", sheet}});
}

void BM_ReadDocx(benchmark::State& state) {
  const auto package = zip_of({{"word/document.xml", docx_document(static_cast<int>(state.range(0)))}});
  const auto limits = worker_limits();
  for (auto _ : state) {
    // A parse uses its budget up and the deadline runs from start, so each iteration needs a new
    // one. The package is built before the loop and stays out of the timing.
    auto budget = ParseBudget::start(limits);
    auto doc = read_docx(package, limits, budget);
    if (!doc) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  // Counts the compressed package, not the XML inside it, so this rate can't be set beside that of
  // BM_CheckXml, which counts plain XML.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package.size()));
}
BENCHMARK(BM_ReadDocx)->Arg(1000)->Arg(10000);

void BM_ReadXlsx(benchmark::State& state) {
  const auto package = xlsx_book(static_cast<int>(state.range(0)));
  const auto limits = worker_limits();
  for (auto _ : state) {
    auto budget = ParseBudget::start(limits);
    auto doc = read_xlsx(package, limits, budget);
    if (!doc) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package.size()));
}
BENCHMARK(BM_ReadXlsx)->Arg(10000)->Arg(50000);

// Checks bare XML of 5000 paragraphs with no archive around it, which leaves unzipping out of the
// measurement.
void BM_CheckXml(benchmark::State& state) {
  const auto text = docx_document(5000);
  const auto limits = worker_limits();
  for (auto _ : state) {
    auto budget = ParseBudget::start(limits);
    if (!check_xml(text, budget)) state.SkipWithError("check failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CheckXml);

}  // namespace

BENCHMARK_MAIN();
