// Secrets (API keys, mailbox passwords, the store's key) are wiped from memory
// as soon as they are no longer needed, so a freed buffer does not keep them.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace qv {

// Overwrites the string's bytes and empties it.
inline void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes the string it names when it goes out of scope, whichever way that is.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { wipe(s); }
};

}  // namespace qv
