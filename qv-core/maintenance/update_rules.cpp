/*
 * Turns the updater's texts into checked values: versions into three comparable numbers,
 * hexadecimal digits into bytes, and a feed into the message whose Ed25519 signature OpenSSL
 * verifies. Malformed input ends in an empty optional or false at the first test it fails, so
 * callers need no separate error path. The signature check rebuilds its message from the feed's
 * own fields, and installer names are built from parsed numbers rather than from the feed's text.
 * The feed address is picked from up to three sources in a fixed order.
 */
#include "qv-core/maintenance/update_rules.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "qv-base/utf8.h"
#include "qv-core/core/catalogue.h"
#include "qv-core/core/version.h"

namespace qv {
namespace {

constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SigBytes = 64;
constexpr size_t kSha256HexDigits = 64;

std::string_view trim(std::string_view s) { return trim_white_space(s); }

// Takes one optional "+" and then digits only: "+9" gives 9, while "", "+" and "9a" give none. A
// number beyond 64 bits, such as 18446744073709551616, makes from_chars report an error and is
// refused rather than wrapped.
std::optional<uint64_t> parse_piece(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  for (char c : p)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<UpdateVersion> parse_update_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto v = parse_piece(text.substr(0, dot));
    if (!v) return std::nullopt;
    parts[i] = *v;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return UpdateVersion{parts[0], parts[1], parts[2]};
}

// An empty text decodes to an empty vector, not to none, so callers that need a certain length
// check the size themselves. Example: "aF" gives 10 * 16 + 15 = 175.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::vector<uint8_t>> update_public_key(std::string_view key_text) {
  auto key = hex_decode(key_text);
  if (!key || key->size() != kUpdateKeyBytes) return std::nullopt;
  return key;
}

// Must produce exactly the bytes that were signed; a change to the order, the line feeds or the
// first line makes existing signatures fail. The digest is put in lower case, so either case
// verifies alike, but the version is only trimmed: "v1.10.0" and "1.10.0" give different messages.
std::string update_signed_message(std::string_view version, std::string_view sha256, uint64_t size) {
  std::string digest(trim(sha256));
  for (char& c : digest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "morvanta-update/1\n" + std::string(trim(version)) + "\n" + digest + "\n" + std::to_string(size);
}

bool verify_update_signature(const Feed& feed, const std::vector<uint8_t>& public_key) {
  auto sig = hex_decode(trim(feed.sig));
  if (!sig) return false;
  std::string_view digest = trim(feed.sha256);
  // Checked before any cryptography, so the digest line of the message is 64 hexadecimal digits
  // and cannot bring in an extra line.
  if (digest.size() != kSha256HexDigits || !hex_decode(digest)) return false;
  if (public_key.size() != kEd25519KeyBytes || sig->size() != kEd25519SigBytes) return false;
  std::string message = update_signed_message(feed.version, feed.sha256, feed.size);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest algorithm is named, and the whole message goes to
  // one EVP_DigestVerify call instead of being fed in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; 0 and negative error results both count as a mismatch.
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::filesystem::path> installer_path(const std::filesystem::path& data_dir, std::string_view version) {
  auto v = parse_update_version(version);
  if (!v) return std::nullopt;
  // Built from the parsed numbers, so " v1.10.0 " and "1.10.0" lead to the same file, and no path
  // separator from the text can reach the name.
  return data_dir / kUpdatesFolder /
         ("morvanta-" + std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch) +
          "-setup.exe");
}

std::string current_app_version() { return std::string(kAppVersion); }

std::string update_manifest_url(const std::optional<std::string>& library_setting) {
  // The environment variable counts only when the build label holds this mark; other builds ignore
  // it. A blank value falls through to the library setting.
  if (build_label().find("测试版") != std::string_view::npos) {
    if (const char* env = std::getenv("QV_UPDATE_URL")) {
      std::string_view v = trim(env);
      if (!v.empty()) return std::string(v);
    }
  }
  if (library_setting) {
    std::string_view v = trim(*library_setting);
    // Only an encrypted address: a feed is trusted by its signature, but the
    // installer address it names should not be learnt over plain HTTP either.
    if (v.starts_with("https://")) return std::string(v);
  }
  return std::string(built_in_update_url());
}

}  // namespace qv
