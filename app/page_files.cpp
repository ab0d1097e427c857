#include "app/page_files.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <string>

namespace qv::app {

const EmbeddedAsset* resolve_page_file(std::string_view path) {
  auto find = [](std::string_view key) -> const EmbeddedAsset* {
    for (const auto& a : embedded_assets())
      if (a.key == key) return &a;
    return nullptr;
  };
  if (path.empty() || path == "/") return find("/index.html");
  if (path.front() != '/') return nullptr;
  if (auto* a = find(path)) return a;
  std::string p(path);
  if (auto* a = find(p + ".html")) return a;
  if (p.back() == '/') p.pop_back();
  return find(p + "/index.html");
}

std::optional<std::string> decode_page_file(const EmbeddedAsset& asset) {
  std::string out(asset.raw_size, '\0');
  size_t n = asset.raw_size;
  if (asset.raw_size == 0) return out;
  auto r = BrotliDecoderDecompress(asset.size, asset.data, &n, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != asset.raw_size) return std::nullopt;
  return out;
}

std::string random_token(size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace qv::app
