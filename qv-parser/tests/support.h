// Fixtures the parser tests make for themselves: a temporary folder, ZIP packages
// written with libzip, small hand-made PDF files, and the usual parts of Office
// documents.
#pragma once

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qv-parser/budget.h"
#include "qv-parser/parser.h"

namespace qv::parser {
// Readable failures in test output.
inline void PrintTo(const ParseError& e, std::ostream* os) { *os << "ParseError(" << parse_error_text(e) << ")"; }
}  // namespace qv::parser

namespace qv::parser::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-parser-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name, std::string_view bytes) const {
    auto p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

 private:
  fs::path path_;
};

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Member {
  std::string name;
  std::string data;
};

// A ZIP archive holding the members in order, DEFLATE-compressed unless `stored`.
inline std::string make_zip(const std::vector<Member>& members, bool stored = false) {
  TempDir dir;
  auto path = (dir.path() / "a.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& m : members) {
    // The data must live until zip_close; libzip copies nothing before that, and
    // takes ownership of a non-empty buffer only.
    char* copy = nullptr;
    if (!m.data.empty()) {
      copy = static_cast<char*>(std::malloc(m.data.size()));
      std::memcpy(copy, m.data.data(), m.data.size());
    }
    zip_source_t* src = zip_source_buffer(z, copy, m.data.size(), copy ? 1 : 0);
    zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  return read_all(path);
}

// Rewrites the uncompressed size recorded for every member, in the local headers
// and the central directory, to make a package that lies about its sizes.
inline std::string patch_declared_sizes(std::string zip, uint32_t size) {
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (zip.compare(i, 4, "PK\x03\x04") == 0) put32(i + 22, size);
    if (zip.compare(i, 4, "PK\x01\x02") == 0) put32(i + 24, size);
  }
  return zip;
}

inline std::string core_xml(const std::string& title, const std::string& creator) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties "
         "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
         title + "</dc:title><dc:creator>" + creator + "</dc:creator></cp:coreProperties>";
}

inline const char* kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
inline const char* kDocRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A relationships part from (id, type suffix, target) triples; the type suffix is
// appended to the office relationship namespace.
inline std::string rels_xml(const std::vector<std::tuple<std::string, std::string, std::string>>& rels) {
  std::string x = std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + kRelNs + "\">";
  for (const auto& [id, type, target] : rels) {
    x += "<Relationship Id=\"" + id + "\" Type=\"" + kDocRelNs + type + "\" Target=\"" + target + "\"/>";
  }
  return x + "</Relationships>";
}

// A DOCX package whose main part has `body` inside w:body.
inline std::string make_docx(const std::string& body, std::vector<Member> extra = {}) {
  std::vector<Member> m{{"[Content_Types].xml", "<Types/>"},
                        {"word/document.xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                         "<w:body>" +
                             body + "</w:body></w:document>"}};
  for (auto& e : extra) m.push_back(std::move(e));
  return make_zip(m);
}

// A one-line PDF text object per line of each page; Helvetica, no compression.
struct PdfFixture {
  std::vector<std::string> pages;  // lines separated by '\n'
  std::string title;               // raw PDF string bodies, written between ( )
  std::string author;
  bool encrypted = false;  // an /Encrypt dictionary no empty password opens
};

// A PDF file of the object bodies (object number = index + 1, the catalog
// first) with its cross-reference table; `trailer_entries` go into the trailer
// after /Size and /Root.
inline std::string assemble_pdf(const std::vector<std::string>& objects, const std::string& trailer_entries = "") {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  return out + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer_entries +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

inline std::string make_pdf(const PdfFixture& pdf) {
  std::vector<std::string> objects;  // bodies, object number = index + 1
  const size_t n = pdf.pages.size();
  // 1 catalog, 2 pages, 3 font, then page/content pairs, then info, then encrypt.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    std::string stream = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    std::istringstream lines(pdf.pages[i]);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
      std::string esc;
      for (char c : line) {
        if (c == '(' || c == ')' || c == '\\') esc.push_back('\\');
        esc.push_back(c);
      }
      stream += (first ? "" : "T* ") + std::string("(") + esc + ") Tj\n";
      first = false;
    }
    stream += "ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  size_t info = 0, encrypt = 0;
  if (!pdf.title.empty() || !pdf.author.empty()) {
    objects.push_back("<< /Title (" + pdf.title + ") /Author (" + pdf.author + ") >>");
    info = objects.size();
  }
  if (pdf.encrypted) {
    std::string o(64, 'A'), u(64, 'B');
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /Length 40 /O <" + o + "> /U <" + u + "> /P -44 >>");
    encrypt = objects.size();
  }
  std::string trailer;
  if (info) trailer += " /Info " + std::to_string(info) + " 0 R";
  if (encrypt) {
    trailer += " /Encrypt " + std::to_string(encrypt) + " 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
               "<00112233445566778899AABBCCDDEEFF>]";
  }
  return assemble_pdf(objects, trailer);
}

// Texts of the document's pages.
inline std::vector<std::string> page_texts(const ParsedDocument& doc) {
  std::vector<std::string> out;
  for (const auto& p : doc.pages) out.push_back(p.text);
  return out;
}

// A budget with the worker limits and no practical deadline.
inline ParseBudget worker_budget() { return ParseBudget::start(worker_limits()); }

inline std::string error_text(const ParseResult<ParsedDocument>& r) {
  return r ? std::string("<success>") : parse_error_text(r.error());
}

}  // namespace qv::parser::test
