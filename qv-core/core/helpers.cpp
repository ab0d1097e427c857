// File-system calls here are direct: it is a file-system helper (every caller hands it a path the check
// sees at the call).
// Shared helpers: safe file steps, local time, texts and vectors.
#include "qv-core/core/helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "qv-base/files.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The number is passed in, not read from errno here, so a caller can save it before a cleanup call
// overwrites errno.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a descriptor when leaving scope.
struct Fd {
  // Holds an open descriptor or a negative value for a failed open. An Fd must not be copied,
  // since both copies would close the same number.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A temporary name in the target's folder, unique to this call.
fs::path temp_name_for(const fs::path& target) {
  // For /a/b.db this gives /a/.b.db.<id>.tmp. Sharing the folder with the target keeps the later
  // rename on one file system, where it needs no copying.
  return target.parent_path() / ("." + target.filename().string() + "." + new_id() + ".tmp");
}

}  // namespace

// ---- Files -------------------------------------------------------------------

std::expected<void, std::string> copy_file_durably(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno_text(errno));
  const fs::path tmp = temp_name_for(to);
  // O_EXCL refuses a name that already exists, links included, so nothing is overwritten. The mode
  // is fixed at 0644 less the umask; the source's permissions are not carried over.
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) return std::unexpected(errno_text(errno));
  // Used for every failure once the temporary file exists. The error arrives by value, so the
  // unlink cannot change which one is reported.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (!write_all_fd(out.fd, std::string_view(buf.data(), static_cast<size_t>(n)))) return fail(errno);
  }
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an incomplete file.
  if (::fsync(out.fd) != 0) return fail(errno);
  // Give the copy the source's modification time, so a restored backup keeps
  // the age it had.
  struct stat st{};
  // This has to follow the last write, because each write sets the modification time anew. It is
  // best effort: a copy whose times cannot be set still succeeds.
  if (::fstat(in.fd, &st) == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
  }
  // Fails when the target name is already taken; the temporary copy is then deleted and the
  // existing file stays untouched.
  if (const int err = rename_no_replace(tmp, to); err != 0) return fail(err);
  return {};
}

std::expected<void, std::string> move_file_no_replace(const fs::path& from, const fs::path& to) {
  const int err = rename_no_replace(from, to);
  if (err == 0) return {};
  // Only a move to another file system is done as a copy.
  if (err != EXDEV) return std::unexpected(errno_text(err));
  // The source is deleted only after the copy is flushed and has its final name, so a failure at
  // any point leaves at least one complete file. If the unlink fails, both files exist and the
  // error is returned.
  if (auto copied = copy_file_durably(from, to); !copied) return copied;
  if (::unlink(from.c_str()) != 0) return std::unexpected(errno_text(errno));
  (void)fsync_folder(from.parent_path());
  return {};
}

std::expected<void, std::string> write_file_replacing(const fs::path& path, std::string_view content) {
  const fs::path tmp = temp_name_for(path);
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) return std::unexpected(errno_text(errno));
  if (!write_all_fd(out.fd, std::string_view(content.data(), content.size())) || ::fsync(out.fd) != 0) {
    // Saved first because the unlink may set errno itself.
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  // The rename swaps the name in one step, so a reader opening the path finds either the whole old
  // content or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  // A failure here comes after the new content has taken the name, so an error from this function
  // does not prove that the old content is still there.
  if (const int err = fsync_folder(path.parent_path()); err != 0) return std::unexpected(errno_text(err));
  return {};
}

std::expected<void, std::string> remove_tree_no_follow(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder does not count as a directory
  // below and is removed as a single entry.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return {};
  }
  if (fs::is_directory(st)) {
    // The directory itself, not a link to one: its entries are removed one by
    // one, each looked at without following links.
    fs::directory_iterator it(path, ec), end;
    if (ec) return std::unexpected(ec.message());
    for (; it != end; it.increment(ec)) {
      if (auto r = remove_tree_no_follow(it->path()); !r) return r;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished; only this check tells the two apart.
    if (ec) return std::unexpected(ec.message());
  }
  // By now a directory is empty. The first entry that could not be removed has already ended the
  // call, leaving the rest of the tree in place.
  fs::remove(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::optional<int64_t> file_mtime_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Whole seconds plus the nanoseconds cut to milliseconds: 5 s and 1,999,999 ns give 5001.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::string local_time_text(int64_t unix_ms, const char* pattern) {
  // Rounds down on both sides of 1970, where plain division would round negative times towards
  // zero: -1 gives second -1, -1000 gives -1 and -1001 gives -2.
  time_t secs = static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000));
  struct tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "";
  char buf[128];
  // strftime returns 0 when the text does not fit the 128 bytes, so an overlong result comes back
  // empty.
  size_t n = strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// ---- Texts and file names --------------------------------------------------------

void escape_xml(std::string_view text, std::string& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = utf8_next(text, pos);
    if (c < 0x20 && c != 0x09 && c != 0x0a && c != 0x0d) continue;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Copies the source bytes that utf8_next stepped over instead of encoding the character
      // again.
      default: out.append(text.substr(start, pos - start));
    }
  }
}

void append_numbered_snippets(const std::vector<std::string>& snippets, uint64_t& counter, std::string& out) {
  for (const auto& s : snippets) {
    // Counting up before use lets successive calls continue one numbering: a counter of 3 and two
    // snippets give [4] and [5], and the counter ends at 5.
    ++counter;
    out += "[" + std::to_string(counter) + "] ";
    out += s;
    out += '\n';
  }
}

// ---- Paths -----------------------------------------------------------------------

// ---- Vectors -------------------------------------------------------------------------

std::vector<std::vector<float>> unit_vectors(std::vector<std::vector<float>> vectors, size_t dim) {
  for (auto& v : vectors) {
    v.resize(dim, 0.0f);
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    float len = std::sqrt(sum);
    // A zero vector would divide by zero, and one whose sum overflowed or is NaN has no usable
    // length; these stay unscaled. With dim 3, {3, 4} becomes {3, 4, 0}, has length 5 and ends as
    // {0.6, 0.8, 0}.
    if (sum > 0.0f && std::isfinite(len)) {
      for (float& x : v) x /= len;
    }
  }
  return vectors;
}

std::vector<std::vector<float>> sum_group_vectors(const std::vector<std::vector<size_t>>& groups,
                                                  const std::vector<std::vector<float>>& vectors, size_t dim) {
  std::vector<std::vector<float>> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    std::vector<float> sum(dim, 0.0f);
    for (size_t member : g) {
      // Positions past the end are skipped, but each group still yields one vector, so result i
      // belongs to group i. An empty group gives zeros, and a position listed twice is added
      // twice.
      if (member >= vectors.size()) continue;
      const auto& v = vectors[member];
      size_t n = std::min(dim, v.size());
      for (size_t i = 0; i < n; ++i) sum[i] += v[i];
    }
    out.push_back(std::move(sum));
  }
  return out;
}

// ---- Task rows ---------------------------------------------------------------------

// ---- Errors ----------------------------------------------------------------------

ApiError archive_extraction_error(std::string_view error_text) {
  std::string e(error_text);
  return api_error("E_IO", "err.ai.archiveExtractionFailed", "解压失败：" + e, Json::object({{"e", e}}));
}

bool is_disk_full_text(std::string_view msg) {
  std::string lower(msg);
  // Only A to Z are changed, independent of the locale, so the bytes of multi-byte characters stay
  // as they are. The words searched for must therefore be written in lower case.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view words : {"os error 112", "no space", "disk is full"})
    if (lower.find(words) != std::string::npos) return true;
  return false;
}

bool write_all_fd(int fd, std::string_view data) {
  // A pipe whose reader has gone (a child that ended) must report failure
  // here, not end the program with SIGPIPE: the signal is blocked for this
  // thread during the write and one it raised is taken off before unblocking.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  // A negative descriptor fails without a write; empty data on any other succeeds without one.
  bool ok = fd >= 0;
  while (ok && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as failure, as retrying it could loop forever. A partial
    // write drops the written part and goes round again.
    if (n <= 0) ok = false;
    else data.remove_prefix(static_cast<size_t>(n));
  }
  // If the caller already had SIGPIPE blocked, a pending one may be the caller's own and is left
  // alone.
  if (!ok && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
    const int saved = errno;
    timespec zero{};
    siginfo_t info;
    while (sigtimedwait(&pipe_only, &info, &zero) > 0) {
    }
    // sigtimedwait ends the loop by failing, which sets errno, while callers read errno for the
    // cause of the failed write.
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

std::string exception_text(std::exception_ptr e) {
  try {
    // Rethrowing is the only way to reach the object behind the pointer, which must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qv
