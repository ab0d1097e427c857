// The mail index's part of the mail slot: the lock that serialises work on the
// index and the background vector pass's memory of sources whose vectors could
// not be built, so one bad message neither starves the rest nor fills the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qv {

// One source whose last vector pass failed or gave no vector.
struct MailEmbedWait {
  std::chrono::steady_clock::time_point last_tried{};
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::seconds wait{0};
};

struct MailIndexState {
  // Taken before the library connection lock or the keyword index's lock,
  // never while holding either; held for a whole indexing, re-index or removal.
  std::mutex index_mu;

  // Guards `embed_waits`; never held across other work.
  std::mutex embed_mu;
  std::map<std::string, MailEmbedWait> embed_waits;  // by source id
};

}  // namespace qv
