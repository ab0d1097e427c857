// The offline-components manifest compiled into the program, its reading into
// download items, the verification of a component file and the download size.
#include "qv-core/engine/manifest.h"

#include <openssl/evp.h>

#include <fstream>

#include "qv-base/json_read.h"
#include "qv-core/engine/unpack.h"

namespace qv {
namespace fs = std::filesystem;

// The published addresses and digests are not known to this build, so every
// `url` and `sha256` is empty: an installation by download stops at the first
// item (no trusted address) without any traffic; kits install without it.
const std::string_view kEngineManifest =
    "{\r\n"
    " \"version\": 1,\r\n"
    " \"platform\": \"win-x64\",\r\n"
    " \"note\": \"览匣 AI 引擎运行环境：Python 官方嵌入版 + PyPI 官方 wheel + BGE-M3 int8。全部来自官方公开地址，下载后逐个校验 SHA-256。\",\r\n"
    " \"python\": {\r\n"
    "  \"filename\": \"python-3.11.9-embed-amd64.zip\",\r\n"
    "  \"url\": \"\",\r\n"
    "  \"bytes\": 11249023,\r\n"
    "  \"sha256\": \"\",\r\n"
    "  \"pth\": [\r\n"
    "   \"python311.zip\",\r\n"
    "   \".\",\r\n"
    "   \"site-packages\",\r\n"
    "   \"..\\\\engine\",\r\n"
    "   \"import site\"\r\n"
    "  ]\r\n"
    " },\r\n"
    " \"wheels\": [\r\n"
    "  {\r\n"
    "   \"filename\": \"certifi-2026.7.22-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 136983,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"charset_normalizer-3.5.2-cp311-cp311-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 214932,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"coloredlogs-15.0.1-py2.py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 46018,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"filelock-4.1.1-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 132460,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"flatbuffers-25.12.19-py2.py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 26661,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"fsspec-2026.9.0-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 221738,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"hf_xet-1.7.0-cp38-abi3-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 3822644,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"huggingface_hub-0.36.2-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 566395,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"humanfriendly-10.0-py2.py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 86794,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"idna-3.20-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 69583,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"mpmath-1.3.0-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 536198,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"numpy-1.26.4-cp311-cp311-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 15811913,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"onnxruntime-1.19.2-cp311-cp311-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 11085695,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"opencv_python-4.11.0.86-cp37-abi3-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 39488044,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"packaging-26.3-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 129956,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"pillow-12.3.0-cp311-cp311-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 7233653,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"protobuf-7.36.2-cp310-abi3-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 456514,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"pyclipper-1.4.0-cp311-cp311-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 104362,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"pypdfium2-4.30.0-py3-none-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 2892098,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"pyyaml-6.0.3-cp311-cp311-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 158763,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"rapidocr_onnxruntime-1.3.24-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 14910742,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"requests-2.34.2-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 73075,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"shapely-2.2.0-cp311-cp311-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 1795293,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"six-1.17.0-py2.py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 11050,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"sympy-1.14.0-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 6299353,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"tokenizers-0.20.1-cp311-none-win_amd64.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 2384963,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"tqdm-4.70.1-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 80199,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"typing_extensions-4.16.0-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 45571,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "   \"filename\": \"urllib3-2.8.0-py3-none-any.whl\",\r\n"
    "   \"url\": \"\",\r\n"
    "   \"bytes\": 135717,\r\n"
    "   \"sha256\": \"\"\r\n"
    "  }\r\n"
    " ],\r\n"
    " \"model\": {\r\n"
    "  \"name\": \"bge-m3-int8\",\r\n"
    "  \"dim\": 1024,\r\n"
    "  \"note\": \"BGE-M3 公开权重（MIT 许可）的 int8 动态量化版本，与全精度模型的检索结果基本一致。\",\r\n"
    "  \"license\": \"MIT\",\r\n"
    "  \"default\": true,\r\n"
    "  \"files\": [\r\n"
    "   {\r\n"
    "    \"url\": \"\",\r\n"
    "    \"filename\": \"model.onnx\",\r\n"
    "    \"bytes\": 568456694,\r\n"
    "    \"sha256\": \"\"\r\n"
    "   },\r\n"
    "   {\r\n"
    "    \"url\": \"\",\r\n"
    "    \"filename\": \"tokenizer.json\",\r\n"
    "    \"bytes\": 17082821,\r\n"
    "    \"sha256\": \"\"\r\n"
    "   }\r\n"
    "  ]\r\n"
    " }\r\n"
    "}\r\n";

namespace {

DownloadItem read_item(const Json* entry, const fs::path& folder) {
  DownloadItem it;
  auto str = [&](const char* key) {
    const Json* v = entry ? entry->find(key) : nullptr;
    return v && v->is_string() ? *v->as_string() : std::string();
  };
  it.url = str("url");
  it.sha256 = str("sha256");
  const Json* b = entry ? entry->find("bytes") : nullptr;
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
      if (!parts || parts->empty()) {
        const std::string e = "bad path";
        return std::unexpected(api_error("E_INTERNAL", "err.ai.engineManifestDamaged", "引擎清单损坏：" + e,
                                         Json::object({{"e", Json(e)}})));
      }
      fs::path rel;
      for (const auto& c : *parts) rel /= c;
      DownloadItem it = read_item(&f, paths.root);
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
  return static_cast<uint32_t>(total / 1000000);
}

bool verify_component_file(const DownloadItem& item, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != item.bytes || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(kVerifyChunk);
  uint64_t left = item.bytes;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    in.read(buf.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<size_t>(in.gcount());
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
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex == item.sha256;
}

}  // namespace qv
