#include "qv-core/jobs/file_change_follow.h"

#include <sqlite3.h>

#include <utility>

namespace qv {

FileChangeFollow::FileChangeFollow(FileChangeFollow&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      at_(std::exchange(other.at_, FileChangePlace{})),
      data_version_(other.data_version_) {}

FileChangeFollow& FileChangeFollow::operator=(FileChangeFollow&& other) noexcept {
  if (this != &other) {
    let_go_others_place(at_);
    library_ = std::exchange(other.library_, nullptr);
    at_ = std::exchange(other.at_, FileChangePlace{});
    data_version_ = other.data_version_;
  }
  return *this;
}

FileChangeFollow::~FileChangeFollow() { let_go_others_place(at_); }

FileChangeFollow FileChangeFollow::begin(Db& library) {
  FileChangeFollow out;
  sqlite3* const handle = library.handle();
  if (!handle || !sqlite3_get_autocommit(handle)) return out;
  // The version first: a commit between it and the place is followed
  // (counted or noted) or seen as a move, never lost.
  auto version = query_count_dynamic(library, "PRAGMA data_version", {});
  if (!version) return out;
  auto at = hold_file_change_place(handle);
  if (!at) return out;
  out.library_ = handle;
  out.at_ = std::move(*at);
  out.data_version_ = *version;
  return out;
}

std::optional<std::vector<int64_t>> FileChangeFollow::changed(Db& library) const {
  if (!library_ || library.handle() != library_) return std::nullopt;
  auto since = file_changes_since(library_, at_);
  if (!since) return std::nullopt;
  auto version = query_count_dynamic(library, "PRAGMA data_version", {});
  if (!version) return std::nullopt;
  // Another connection committed, and none of those followed did: its rows
  // are not among those noted.
  if (*version != data_version_ && since->commits == at_.commits) return std::nullopt;
  return std::move(since->rows);
}

void FileChangeFollow::end(Db& library) {
  if (!library_) return;
  let_go_file_change_place(library.handle() == library_ ? library_ : nullptr, at_);
  library_ = nullptr;
}

}  // namespace qv
