// qv-index: indexes a folder of UTF-8 text files into a library file with the
// keyword index the program uses, then runs queries against it.
//
//   qv-index --db FILE [--index DIR] [QUERY ...]
//
// With --index every regular file under DIR becomes one document (id and path:
// the file's path, name: its file name, one page of text). Each QUERY then runs
// with the default search settings and prints one JSON line:
//   {"query":…,"ms":…,"hits":[{"path":…,"page":…,"score":…,"kind":…,"snippet":…}]}
// A summary of the indexing goes to standard error. Exit code 0, or 1 on the
// first failure, 2 on a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/utf8.h"
#include "qv-search/indexing.h"
#include "qv-search/keyword_search.h"
#include "qv-search/segmenter.h"
#include "qv-search/synonyms.h"

namespace {

using namespace qv::search;
namespace fs = std::filesystem;

const char* kind_name(MatchKind k) {
  switch (k) {
    case MatchKind::Name: return "name";
    case MatchKind::Keyword: return "keyword";
    case MatchKind::Synonym: return "synonym";
  }
  return "keyword";
}

std::string error_text(const SearchError& e) {
  switch (e.kind) {
    case SearchError::Kind::Db: return "database error: " + e.detail;
    case SearchError::Kind::BadQuery: return "unusable query";
    case SearchError::Kind::Internal: return "internal error: " + e.detail;
    case SearchError::Kind::Stopped: return "stopped";
  }
  return e.detail;
}

int usage() {
  std::fprintf(stderr, "usage: qv-index --db FILE [--index DIR] [QUERY ...]\n");
  return 2;
}

int index_folder(SearchIndex& index, const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "qv-index: cannot walk %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  uint64_t bytes = 0;
  preload_segmenter();  // the one-off dictionary unpacking is not indexing time
  const auto start = std::chrono::steady_clock::now();
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in && !in.eof()) {
      std::fprintf(stderr, "qv-index: cannot read %s\n", path.c_str());
      return 1;
    }
    std::string text = qv::utf8_sanitize(ss.str());
    bytes += text.size();
    DocumentInput doc{std::string(kPersonalWorkspace), path.string(), path.filename().string(), {}};
    doc.pages.push_back(PageText{std::move(text), 1});
    if (auto r = index_document(index, doc); !r) {
      std::fprintf(stderr, "qv-index: %s: %s\n", path.c_str(), error_text(r.error()).c_str());
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "qv-index: indexed %zu files, %llu bytes in %.3f s (%.2f MB/s)\n", files.size(),
               static_cast<unsigned long long>(bytes), secs, secs > 0 ? bytes / 1e6 / secs : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string db_path;
  std::optional<fs::path> index_dir;
  std::vector<std::string> queries;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      db_path = argv[++i];
    } else if (arg == "--index" && i + 1 < argc) {
      index_dir = argv[++i];
    } else if (arg == "--") {
      for (++i; i < argc; ++i) queries.emplace_back(argv[i]);
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      queries.push_back(arg);
    }
  }
  if (db_path.empty()) return usage();

  auto opened = search_index_open(db_path);
  if (!opened) {
    std::fprintf(stderr, "qv-index: cannot open %s: %s\n", db_path.c_str(), error_text(opened.error()).c_str());
    return 1;
  }
  SearchIndex& index = *opened->index;
  if (index_dir) {
    if (int rc = index_folder(index, *index_dir); rc != 0) return rc;
  }

  const bool synonyms = synonyms_enabled(index, kPersonalWorkspace);
  if (!queries.empty()) preload_segmenter();  // not part of the first query's time
  for (const auto& q : queries) {
    const auto start = std::chrono::steady_clock::now();
    auto result = keyword_search(index, KeywordQuery{std::string(kPersonalWorkspace), q, 0, synonyms});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "qv-index: query %s: %s\n", q.c_str(), error_text(result.error()).c_str());
      return 1;
    }
    qv::JsonText out;
    out.begin_object().field("query", q).field("ms", static_cast<double>(static_cast<int64_t>(ms * 1000)) / 1000);
    out.key("hits").begin_array();
    for (const auto& h : result->hits) {
      out.begin_object()
          .field("path", h.file_id)
          .field("page", h.page)
          .field("score", h.score)
          .field("kind", kind_name(h.kind))
          .field("snippet", h.snippet)
          .end_object();
    }
    out.end_array().end_object();
    std::fwrite(out.str().data(), 1, out.str().size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
