// The mail index's part of the mail slot: the lock that serialises work on the
// index, the background vector pass's memory of sources whose vectors could
// not be built, so one bad message neither starves the rest nor fills the log,
// and the two doors saved copies go through to the outside world (marking a
// copied file, opening a verified copy), so a test can make them fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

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

  // Writes the Internet zone mark on a copied file; the file system's error
  // when it cannot carry it. Set once before the first copy, then only read.
  std::function<std::error_code(const std::filesystem::path&)> write_zone_mark;
  // Opens a verified copy's original with the desktop; the opener's code on failure.
  std::function<std::expected<void, int>(const std::filesystem::path&)> open_copy;

  MailIndexState();
};

}  // namespace qv
