/*
 * Writes the fixed mark with lsetxattr, where flags 0 replace an earlier mark, and returns errno
 * on failure.
 */
#include "qv-mail/zone_mark.h"

#include <sys/xattr.h>

#include <cerrno>

namespace qv::mail {

std::error_code write_zone_mark(const std::filesystem::path& file) {
  if (::lsetxattr(file.c_str(), kZoneMarkAttribute, kZoneMarkText.data(), kZoneMarkText.size(), 0) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

}  // namespace qv::mail
