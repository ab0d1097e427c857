// The SHA-256 of a byte string in lower-case hex, as manifests and kits carry it.
#pragma once

#include <openssl/sha.h>

#include <string>

namespace qv::testing {

inline std::string sha_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace qv::testing
