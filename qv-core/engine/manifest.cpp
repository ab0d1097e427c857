// File-system calls here are direct: it touches only the data folder (the components checked are the data
// folder's engine files and their partial copies).
// The offline-components manifest's reading into download items, the
// verification of a component file and the size of what an installation brings.
#include "qv-core/engine/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>

#include "qv-base/json_read.h"
#include "qv-core/engine/unpack.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// Turns the engine's component manifest, a JSON text, into a list of download items and checks
// files on disk against such items. Each manifest entry passes through one reader that is lenient
// about missing or mistyped fields, while unparsable text or an unacceptable kit path fails the
// whole list. The size estimate builds the same list and sums its byte counts. Verification works
// from a single item's size and digest, and no state is kept between calls.
DownloadItem read_item(const Json* entry, const fs::path& folder) {
  DownloadItem it;
  auto str = [&](const char* key) {
    const Json* v = entry ? entry->find(key) : nullptr;
    return v && v->is_string() ? *v->as_string() : std::string();
  };
  it.url = str("url");
  it.sha256 = str("sha256");
  const Json* b = entry ? entry->find("bytes") : nullptr;
  // A missing or non-integer count becomes 0, and verify_component_file then accepts nothing but
  // an empty file for the item.
  it.bytes = b && b->is_int() ? b->as_u64().value_or(0) : 0;
  it.dest = folder / str("filename");
  return it;
}

}  // namespace

Answer<std::vector<DownloadItem>> engine_download_items(const EnginePaths& paths, std::string_view manifest) {
  auto doc = json_value_from_str(manifest);
  if (!doc) {
    const std::string e = doc.error().message;
    return std::unexpected(api_error("E_INTERNAL", "err.ai.engineManifestDamaged", "引擎清单损坏：" + e,
                                     Json::object({{"e", Json(e)}})));
  }
  const fs::path downloads = paths.root / "downloads";
  std::vector<DownloadItem> items;
  // A manifest with "files" but no "python" gets no runtime item. With neither key, a runtime item
  // is still added, its fields empty because read_item is given null.
  if (const Json* python = doc->find("python"); python || !doc->find("files")) {
    DownloadItem runtime = read_item(python, downloads);
    runtime.is_runtime = true;
    items.push_back(std::move(runtime));
  }
  if (const Json* wheels = doc->find("wheels"); wheels && wheels->is_array()) {
    for (const Json& w : *wheels->as_array()) {
      DownloadItem it = read_item(&w, downloads);
      it.is_wheel = true;
      items.push_back(std::move(it));
    }
  }
  // The Linux kit's files: each lands at its own path under the engine folder.
  if (const Json* files = doc->find("files"); files && files->is_array()) {
    for (const Json& f : *files->as_array()) {
      const Json* p = f.find("path");
      const auto parts = p && p->is_string() ? safe_entry_components(*p->as_string()) : std::nullopt;
      // One bad path rejects the whole manifest, including items already collected, so a caller
      // never gets a partial list.
      if (!parts || parts->empty()) {
        const std::string e = "bad path";
        return std::unexpected(api_error("E_INTERNAL", "err.ai.engineManifestDamaged", "引擎清单损坏：" + e,
                                         Json::object({{"e", Json(e)}})));
      }
      fs::path rel;
      for (const auto& c : *parts) rel /= c;
      DownloadItem it = read_item(&f, paths.root);
      // Replaces the destination read_item built from "filename": kit files are placed by their
      // checked path components.
      it.dest = paths.root / rel;
      items.push_back(std::move(it));
    }
  }
  if (const Json* model = doc->find("model")) {
    if (const Json* files = model->find("files"); files && files->is_array()) {
      for (const Json& f : *files->as_array()) items.push_back(read_item(&f, paths.models_dir / "embed"));
    }
  }
  return items;
}

uint32_t engine_download_size_mb(const EnginePaths& paths, std::string_view manifest) {
  auto items = engine_download_items(paths, manifest);
  if (!items) return 700;
  uint64_t total = 0;
  for (const auto& it : *items) total += it.bytes;
  // Integer division drops the remainder: 1,999,999 bytes give 1.
  return static_cast<uint32_t>(total / 1000000);
}

bool has_download_source(const std::vector<DownloadItem>& items) {
  return std::ranges::any_of(items, [](const DownloadItem& it) { return !it.url.empty(); });
}

bool verify_component_file(const DownloadItem& item, const fs::path& path) {
  std::error_code ec;
  // The size is compared first, so a partial copy is turned down without hashing it.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != item.bytes || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(kVerifyChunk);
  uint64_t left = item.bytes;
  while (left > 0) {
    // The last piece may be shorter: 2,500,000 bytes are read as 1,048,576 twice, then 402,848.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    in.read(buf.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<size_t>(in.gcount());
    // An early end or a read error leaves `left` above zero, which fails the check after the
    // digest is finished and the context freed.
    if (got == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), got);
    left -= got;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  // A file that grew while it was read is not the verified file.
  if (left != 0 || fs::file_size(path, ec) != item.bytes || ec) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, so byte 0xa7 becomes "a7".
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  // The comparison is exact text, so a digest written in uppercase in the manifest would not
  // match.
  return hex == item.sha256;
}

}  // namespace qv
