// Shared helpers: safe file steps, local time, texts, paths and vectors.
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
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "qv-base/files.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a descriptor when leaving scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A temporary name in the target's folder, unique to this call.
fs::path temp_name_for(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + new_id() + ".tmp");
}

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// ---- Files -------------------------------------------------------------------

std::expected<void, std::string> copy_file_durably(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno_text(errno));
  const fs::path tmp = temp_name_for(to);
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (!write_all_fd(out.fd, std::string_view(buf.data(), static_cast<size_t>(n)))) return fail(errno);
  }
  if (::fsync(out.fd) != 0) return fail(errno);
  // Give the copy the source's modification time, so a restored backup keeps
  // the age it had.
  struct stat st{};
  if (::fstat(in.fd, &st) == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
  }
  if (const int err = rename_no_replace(tmp, to); err != 0) return fail(err);
  return {};
}

std::expected<void, std::string> move_file_no_replace(const fs::path& from, const fs::path& to) {
  const int err = rename_no_replace(from, to);
  if (err == 0) return {};
  // Only a move to another file system is done as a copy.
  if (err != EXDEV) return std::unexpected(errno_text(err));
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
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  if (const int err = fsync_folder(path.parent_path()); err != 0) return std::unexpected(errno_text(err));
  return {};
}

std::expected<void, std::string> remove_tree_no_follow(const fs::path& path) {
  std::error_code ec;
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
    if (ec) return std::unexpected(ec.message());
  }
  fs::remove(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::optional<int64_t> file_mtime_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::string local_time_text(int64_t unix_ms, const char* pattern) {
  time_t secs = static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000));
  struct tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "";
  char buf[128];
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
      default: out.append(text.substr(start, pos - start));
    }
  }
}

void push_safe_file_name(std::string_view name, std::string& out) {
  size_t pos = 0;
  while (pos < name.size()) {
    size_t start = pos;
    char32_t c = utf8_next(name, pos);
    switch (c) {
      case '"': case '*': case '/': case '<': case '>': case '\\': case '|': out += '_'; break;
      case ':': out += "\xEF\xBC\x9A"; break;  // U+FF1A
      case '?': out += "\xEF\xBC\x9F"; break;  // U+FF1F
      default:
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) {
          out += ' ';
        } else {
          out.append(name.substr(start, pos - start));
        }
    }
  }
}

void append_numbered_snippets(const std::vector<std::string>& snippets, uint64_t& counter, std::string& out) {
  for (const auto& s : snippets) {
    ++counter;
    out += "[" + std::to_string(counter) + "] ";
    out += s;
    out += '\n';
  }
}

std::vector<std::string> normalize_extensions(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    std::string_view v = trim_white_space(t);
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    out.push_back(lower_unicode(v));
  }
  return out;
}

std::vector<std::string> distinct_trimmed_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string v(trim_white_space(t));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> sql_placeholders(const std::vector<std::string>& texts, std::vector<Json>& params) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    params.emplace_back(t);
    out.push_back("?" + std::to_string(params.size()));
  }
  return out;
}

// ---- Paths -----------------------------------------------------------------------

bool relative_path_is_hidden(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  std::string_view rest = path.substr(root.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.starts_with('.') || (part.size() >= 2 && part.starts_with("~$"))) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

RootMatch find_longest_root(const std::vector<std::string>& roots, std::string_view path, RootMatch start) {
  RootMatch best = start;
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string& root = roots[i];
    bool matches = path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
    if (!matches || relative_path_is_hidden(path, root)) continue;
    if (!best.index || root.size() >= best.length) best = RootMatch{i, root.size()};
  }
  return best;
}

std::optional<size_t> find_item_containing_path(const std::vector<std::string>& item_paths, std::string_view folder) {
  for (size_t i = 0; i < item_paths.size(); ++i) {
    std::string key = item_paths[i];
    std::replace(key.begin(), key.end(), '\\', '/');
    while (!key.empty() && key.back() == '/') key.pop_back();
    key = lower_unicode(key);
    if (folder == key || (folder.size() > key.size() && folder.starts_with(key) && folder[key.size()] == '/')) return i;
  }
  return std::nullopt;
}

std::vector<fs::path> drive_engine_dir_candidates(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& r : roots) {
    out.push_back(r / "览匣离线组件" / "ai-engine");
    out.push_back(r / "Morvanta Offline Components" / "ai-engine");
  }
  return out;
}

std::vector<fs::path> engine_dirs_under(const fs::path& base, const std::vector<std::string>& names) {
  std::vector<fs::path> out;
  for (const auto& n : names) out.push_back(base / n / "ai-engine");
  return out;
}

void keep_existing_paths(const std::vector<SourceRecord>& records, std::map<std::string, std::string>& watch) {
  for (const auto& r : records) {
    std::error_code ec;
    if (fs::is_directory(r.path, ec)) watch[r.id] = r.path;
  }
}

void prune_older_than_9s(std::map<std::string, std::chrono::steady_clock::time_point>& seen,
                         std::chrono::steady_clock::time_point now) {
  std::erase_if(seen, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second).count() > 9;
  });
}

// ---- Vectors -------------------------------------------------------------------------

std::vector<std::vector<float>> unit_vectors(std::vector<std::vector<float>> vectors, size_t dim) {
  for (auto& v : vectors) {
    v.resize(dim, 0.0f);
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    float len = std::sqrt(sum);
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
      if (member >= vectors.size()) continue;
      const auto& v = vectors[member];
      size_t n = std::min(dim, v.size());
      for (size_t i = 0; i < n; ++i) sum[i] += v[i];
    }
    out.push_back(std::move(sum));
  }
  return out;
}

std::vector<Partner> best_partner_per_row(const std::vector<float>& matrix, size_t n, const std::vector<uint8_t>& active,
                                          size_t first, size_t last) {
  std::vector<Partner> out;
  for (size_t i = first; i < last && i < n; ++i) {
    Partner p;
    for (size_t l = 0; l < n; ++l) {
      if (l == i || l >= active.size() || active[l] == 0) continue;
      float s = matrix[i * n + l];
      if (!p.found || s > p.similarity) p = Partner{true, s, l};
    }
    out.push_back(p);
  }
  return out;
}

std::vector<std::vector<float>> json_float_vectors(const std::vector<Json>& values) {
  std::vector<std::vector<float>> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::vector<float> vec;
    if (const JsonArray* a = v.as_array(); a != nullptr && !a->empty()) {
      vec.reserve(a->size());
      for (const auto& x : *a) vec.push_back(x.is_number() ? static_cast<float>(*x.as_double()) : 0.0f);
    }
    out.push_back(std::move(vec));
  }
  return out;
}

// ---- Task rows ---------------------------------------------------------------------

std::vector<TaskItem> mail_copy_task_rows(const std::vector<MailCopyStatusCount>& counts) {
  std::vector<TaskItem> out;
  out.reserve(counts.size());
  for (const auto& c : counts) {
    TaskItem t;
    t.id = "mail_b_summary:" + c.status;
    t.kind = "mail_favorite";
    t.title = LocalizedText{"邮件收藏", std::nullopt, Json::object()};
    if (c.status == "complete") {
      t.status = "done";
    } else if (c.status == "partial_failed") {
      t.status = "failed";
    } else {
      t.status = c.status;
    }
    t.total = static_cast<uint32_t>(std::clamp<int64_t>(c.count, 0, UINT32_MAX));
    t.done = t.status == "done" ? t.total : 0;
    t.failed = t.status == "failed" ? t.total : 0;
    t.cancelled = t.status == "cancelled" ? t.total : 0;
    t.note = LocalizedText{"在邮件收藏任务区查看每封邮件的进度、取消或重试。", std::nullopt, Json::object()};
    out.push_back(std::move(t));
  }
  return out;
}

// ---- Errors ----------------------------------------------------------------------

ApiError archive_extraction_error(std::string_view error_text) {
  std::string e(error_text);
  return api_error("E_IO", "err.ai.archiveExtractionFailed", "解压失败：" + e, Json::object({{"e", e}}));
}

bool write_all_fd(int fd, std::string_view data) {
  // A pipe whose reader has gone (a child that ended) must report failure
  // here, not end the program with SIGPIPE: the signal is blocked for this
  // thread during the write and one it raised is taken off before unblocking.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = fd >= 0;
  while (ok && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else data.remove_prefix(static_cast<size_t>(n));
  }
  if (!ok && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
    const int saved = errno;
    timespec zero{};
    siginfo_t info;
    while (sigtimedwait(&pipe_only, &info, &zero) > 0) {
    }
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qv
