/*
 * Maps a request path to an entry of the embedded table, reads a client's stand on Brotli, unpacks
 * an entry's stored stream, and makes random text tokens. The functions do not call one another
 * and keep no state between calls. Entries are returned as pointers into the table, so nothing is
 * copied until one is decoded.
 */
#include "app/page_files.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <string>

#include "qv-base/utf8.h"

namespace qv::app {

const EmbeddedAsset* resolve_page_file(std::string_view path) {
  auto find = [](std::string_view key) -> const EmbeddedAsset* {
    for (const auto& a : embedded_assets())
      if (a.key == key) return &a;
    return nullptr;
  };
  const EmbeddedAsset* entry = find("/index.html");
  if (path.empty() || path == "/" || path.front() != '/') return entry;
  if (auto* a = find(path)) return a;
  std::string p(path);
  if (auto* a = find(p + ".html")) return a;
  // "/docs/" becomes "/docs" here, so the last lookup asks for "/docs/index.html" and not
  // "/docs//index.html".
  if (p.back() == '/') p.pop_back();
  if (auto* a = find(p + "/index.html")) return a;
  return entry;
}

bool accepts_brotli(std::string_view value) {
  bool star = false;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t semi = item.find(';');
    std::string coding = ascii_lower(trim_white_space(item.substr(0, semi)));
    bool zero = false;
    if (semi != std::string_view::npos) {
      std::string params = ascii_lower(trim_white_space(item.substr(semi + 1)));
      params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
      if (params.rfind("q=", 0) == 0) {
        std::string_view q = std::string_view(params).substr(2);
        // "q=0" and "q=0.000" count as zero, "q=0.5" does not; an empty weight is not zero.
        zero = !q.empty() && std::all_of(q.begin(), q.end(), [](char c) { return c == '0' || c == '.'; });
      }
    }
    if (coding == "br") return !zero;  // its own entry decides, whatever "*" says
    if (coding == "*") star = !zero;
  }
  return star;
}

std::optional<std::string> decode_page_file(const EmbeddedAsset& asset) {
  std::string out(asset.raw_size, '\0');
  size_t n = asset.raw_size;
  if (asset.raw_size == 0) return out;
  // n goes in as the buffer's capacity and comes back as the bytes written: a longer stream fails
  // for want of room, a shorter one by the size check.
  auto r = BrotliDecoderDecompress(asset.size, asset.data, &n, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != asset.raw_size) return std::nullopt;
  return out;
}

std::string random_token(size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may give fewer bytes than asked, so the loop goes on from what has arrived.
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    // Old bits shift out at the top harmlessly, as at most 12 are still unread.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // 16 bytes are 128 bits: 21 characters take 126, and the last 2 bits, padded with four zeros,
  // make a 22nd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace qv::app
