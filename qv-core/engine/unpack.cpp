// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/core/private_files.h"
#include "qv-core/engine/unpack.h"

#include "qv-core/platform/platform_spawn.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "qv-core/core/helpers.h"
#include "qv-core/core/texts.h"
#include "qv-core/engine/engine_paths.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// For failures that libzip reports itself: its own text goes into both the message and the "e"
// argument, all under one key. Refusals decided here go through `corrupt`, with a key of their
// own.
ApiError zip_error_to_api_error(const std::string& text) {
  return api_error("E_CORRUPT", "err.ai.archiveExtractionFailed", fill_template("解压失败：{}", {text}),
                   Json::object({{"e", Json(text)}}));
}

ApiError corrupt(std::string_view key, std::string msg, Json args) {
  return api_error("E_CORRUPT", key, std::move(msg), std::move(args));
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// The system's Node.js, the engine's runtime: the first `node` (or Debian's
// older `nodejs`) on the search path.
std::optional<fs::path> find_node_runtime() {
  // PATH may name a folder on a share that stops answering: its folders are
  // looked at only through the drive gate, and the answer kept.
  for (const char* name : {"node", "nodejs"}) {
    if (auto found = find_in_path(name)) return fs::path(*found);
  }
  return std::nullopt;
}

struct ZipCloser {
  // The archive is only read, so it is discarded rather than closed with `zip_close`, which would
  // be the call that writes changes back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
// Held inside the entry loop, so each entry's handle is closed before the next entry is opened and
// before the archive itself is discarded.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The runtime's search-path file: five lines, each ended by CR LF, the fourth
// naming the folder that holds the engine package.
std::string search_path_text(const EnginePaths& paths) {
  return "python311.zip\r\n.\r\nsite-packages\r\n" + paths.package_root.string() + "\r\nimport site\r\n";
}

// Replaces `target` with exactly `text`: written under a temporary name,
// flushed, then renamed over it, so the file is either the old one or the whole
// new one, and a link standing at that name is replaced, never written through.
Answer<void> write_search_path_file(const fs::path& target, const std::string& text) {
  // The temporary name lies in the target's own folder, so the rename stays on one file system;
  // across two it would fail.
  const fs::path tmp = target.string() + ".tmp";
  std::error_code ec;
  // Clears what an interrupted run may have left at that name, since the O_EXCL open below fails
  // if anything stands there.
  fs::remove(tmp, ec);
  // Takes the errno by value, so the removal of the temporary file cannot change the error that is
  // reported.
  const auto fail = [&](int e) {
    fs::remove(tmp, ec);
    return std::unexpected(io_error_to_api_error(std::error_code(e, std::generic_category())));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail(errno);
  const bool written = write_all_fd(fd, text) && ::fsync(fd) == 0;
  // Kept before `close`, which may set errno itself; it is looked at only when the write or flush
  // failed.
  const int write_errno = errno;
  // A close error counts only after a good write; otherwise the earlier write error is the one to
  // report.
  if (::close(fd) != 0 && written) return fail(errno);
  // EIO stands in when no errno was set, as code 0 would read as success.
  if (!written) return fail(write_errno ? write_errno : EIO);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

// Walks the name once, keeping a stack of components: "a/./b//../c.txt" pushes a and b, drops b at
// "..", and gives {a, c.txt}. "a/../../x" is refused, because the second ".." finds the stack
// empty. An empty name gives an empty list, not a refusal, and the caller takes that as the
// destination itself.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty()) return std::vector<std::string>{};
  if (name[0] == '/' || name[0] == '\\') return std::nullopt;
  // `std::isalpha` is undefined for negative values, which a plain char holding a non-ASCII byte
  // can have.
  const unsigned char c0 = static_cast<unsigned char>(name[0]);
  if (name.size() >= 2 && std::isalpha(c0) && name[1] == ':') return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last component, which has no separator after it, is
  // handled too.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    std::string_view comp = name.substr(start, i - start);
    start = i + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.emplace_back(comp);
  }
  return out;
}

// Entries are checked and written one by one in archive order, and the first failure ends the run.
// Entries already unpacked stay in `dest`, so a caller must not take a filled folder for a
// finished one.
Answer<void> extract_archive(const fs::path& archive, const fs::path& dest, const UnpackLimits& limits) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(api_error_no_key("E_IO", errno_text(errno)));
  zip_error_t zerr;
  zip_error_init(&zerr);
  // From here the stream owns the descriptor: closing the stream closes it, and only a failed
  // `fdopen` leaves it to be closed by hand.
  FILE* fp = fdopen(fd, "rb");
  if (!fp) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(api_error_no_key("E_IO", errno_text(e)));
  }
  // Start 0 and length -1 take the whole file. Once made, the source owns the stream.
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &zerr);
  if (!src) {
    std::fclose(fp);
    std::string t = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return std::unexpected(zip_error_to_api_error(t));
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    std::string t = zip_error_strerror(&zerr);
    // A successful open hands the source to the archive; after a failed one it is still ours to
    // free. The error text is copied first, since `zip_error_fini` releases it.
    zip_source_free(src);
    zip_error_fini(&zerr);
    return std::unexpected(zip_error_to_api_error(t));
  }
  zip_error_fini(&zerr);
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  // The sign is tested first, because a negative count cast to unsigned would be a huge number.
  if (n < 0 || static_cast<uint64_t>(n) > limits.max_entries) {
    const std::string count = std::to_string(n), max = std::to_string(limits.max_entries);
    return std::unexpected(corrupt("err.ai.archiveEntryLimitExceeded",
                                   fill_template("解压失败：压缩包有 {} 项，超过上限 {}", {count, max}),
                                   Json::object({{"count", Json(count)}, {"unzip_max_entries", Json(max)}})));
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(archive_extraction_error(ec.message()));
  // Content bytes written so far over all entries. It never exceeds `max_bytes`, so the
  // subtraction for the allowance below cannot wrap.
  uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < n; ++i) {
    const zip_uint64_t idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), idx, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(zip_error_to_api_error(zip_strerror(za.get())));
    const std::string name = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // For entries made on Unix the upper 16 bits hold the file mode. Mode 0120777 masked with
    // 0170000 gives 0120000, a symbolic link, and is refused; 0100644 gives 0100000, a regular
    // file, and passes.
    if (zip_file_get_external_attributes(za.get(), idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attr >> 16) & 0170000) == 0120000) {
      return std::unexpected(corrupt("err.ai.archiveSymbolicLinkRejected",
                                     fill_template("解压失败：压缩包里有符号链接（{}），已拒绝", {name}),
                                     Json::object({{"name", Json(name)}})));
    }
    auto comps = safe_entry_components(name);
    if (!comps) {
      return std::unexpected(corrupt("err.ai.archiveUnsafePathRejected",
                                     fill_template("解压失败：压缩包里的路径不安全（{}），已拒绝", {name}),
                                     Json::object({{"name", Json(name)}})));
    }
    fs::path out = dest;
    for (const auto& c : *comps) out /= c;
    const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    // No components are left for names such as "./" or "a/..": the path is then `dest` itself,
    // which cannot be opened as a file.
    if (folder || comps->empty()) {
      fs::create_directories(out, ec);
      if (ec) return std::unexpected(archive_extraction_error(ec.message()));
      continue;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), idx, 0));
    if (!zf) return std::unexpected(zip_error_to_api_error(zip_strerror(za.get())));
    // An archive need not list a folder before the files in it, so the parents are made here as
    // well.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(archive_extraction_error(ec.message()));
    // Never write through a link planted in the destination.
    const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (ofd < 0) return std::unexpected(archive_extraction_error(errno_text(errno)));
    // Read at most one byte beyond what is left, so an oversized archive stops early.
    const uint64_t allowance = limits.max_bytes - total;
    uint64_t written = 0;
    std::optional<ApiError> failure;
    while (written <= allowance) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), allowance + 1 - written));
      const zip_int64_t got = zip_fread(zf.get(), buf.data(), want);
      if (got < 0) {
        failure = archive_extraction_error(zip_file_strerror(zf.get()));
        break;
      }
      if (got == 0) break;
      size_t off = 0;
      // `write` may take fewer bytes than asked or be interrupted by a signal, so it goes on from
      // `off` until the block is out.
      while (off < static_cast<size_t>(got)) {
        const ssize_t w = ::write(ofd, buf.data() + off, static_cast<size_t>(got) - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failure = archive_extraction_error(errno_text(errno));
          break;
        }
        off += static_cast<size_t>(w);
      }
      if (failure) break;
      written += static_cast<uint64_t>(got);
    }
    // The loops above leave by `break`, never by `return`, so the descriptor is closed on every
    // path. A late write error may show only at the close, but it does not replace an earlier
    // failure.
    if (::close(ofd) != 0 && !failure) failure = archive_extraction_error(errno_text(errno));
    if (failure) return std::unexpected(std::move(*failure));
    if (written > allowance) {
      fs::remove(out, ec);
      const std::string mb = std::to_string(limits.max_bytes >> 20);
      return std::unexpected(corrupt("err.ai.extractedSizeLimitExceeded",
                                     fill_template("解压失败：解开后超过 {} MiB 上限", {mb}),
                                     Json::object({{"mb", Json(mb)}})));
    }
    total += written;
  }
  return {};
}

// The limits hold for each archive separately, not for their sum. Items that are neither runtime
// nor wheel are passed over. The entry link and the search-path file come after the archives, so
// they replace whatever the runtime archive put at those names.
Answer<void> unpack_engine_components(const EnginePaths& paths, const std::vector<DownloadItem>& items,
                                      const UnpackLimits& limits) {
  const fs::path python = paths.root / "python";
  std::error_code ec;
  fs::create_directories(python / "site-packages", ec);
  if (ec) return std::unexpected(io_error_to_api_error(ec));
  for (const auto& it : items) {
    if (it.is_runtime) {
      if (auto r = extract_archive(it.dest, python, limits); !r) return r;
    } else if (it.is_wheel) {
      if (auto r = extract_archive(it.dest, python / "site-packages", limits); !r) return r;
    }
  }
  // The runtime entry is a link to the system's Node.js in place of the
  // archive's own interpreter, which this system cannot run.
  const fs::path entry = python / "python.exe";
  const auto node = find_node_runtime();
  if (!node) return std::unexpected(api_error_no_key("E_ENGINE", "找不到系统的 Node.js（node），AI 引擎无法运行"));
  // `create_symlink` fails on an existing name, so the old entry goes first. An error of this
  // removal is not looked at: the next call overwrites `ec` and fails itself if the name is still
  // taken.
  fs::remove(entry, ec);
  fs::create_symlink(*node, entry, ec);
  if (ec) return std::unexpected(io_error_to_api_error(ec));
  if (auto w = write_search_path_file(python / "python311._pth", search_path_text(paths)); !w) return w;
  return {};
}

}  // namespace qv
