// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
#include "qv-core/smart/dup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv {

namespace {

constexpr std::string_view kNotPlain = "不是可读的本地普通文件";
// Also returned when the search is stopped, a limit is reached or a drive does not answer, so a
// caller cannot tell these cases apart by the text.
constexpr std::string_view kChanged = "文件已变动或已达到本次比较上限";
constexpr size_t kReadChunk = 65'536;
// Blocks read in one turn of a drive look: 1 MiB, a small part of the look's
// deadline on a healthy drive.
constexpr int kChunksPerTurn = 16;

using Clock = std::chrono::steady_clock;

// Full nanoseconds, so a rewrite within the same second or millisecond can still show as a change.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A candidate with the size and modification time seen at listing. Hashing checks the file against
// both, so a file altered in between is dropped.
struct ListedFile {
  DupFile file;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// Owns one descriptor and closes it once; copying is disabled because two owners would close the
// same number twice. A negative value marks a failed open and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens without following a final link and without blocking on a FIFO.
std::expected<std::unique_ptr<Fd>, std::string> open_for_check(const std::string& path, uint64_t size,
                                                               int64_t mtime) {
  auto fd = std::make_unique<Fd>(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd->get() < 0) return std::unexpected(std::string(kChanged));
  struct stat st{};
  // Looks at the descriptor, not the path, so the file checked is the one that was opened even if
  // the path was replaced after its metadata was read.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(std::string(kChanged));
  if (auto ok = check_file_unchanged(size, mtime, st); !ok) return std::unexpected(ok.error());
  return fd;
}

// A file of a source may lie on a drive that stops answering: each look at it
// runs within the drive look's deadline, and a file whose drive does not answer
// counts as changed (it is not compared this time).
template <class T>
std::expected<T, std::string> on_its_drive(const std::string& path, std::function<std::expected<T, std::string>()> look) {
  // An empty outer result means the drive gave no answer; an error found by the look itself passes
  // through unchanged.
  return look_at_drive<std::expected<T, std::string>>(path, std::move(look))
      .value_or(std::unexpected(std::string(kChanged)));
}

// The hash of one file in progress, a block a turn of a drive look, shared
// with the look's thread: a turn left stuck in a drive that stopped answering
// keeps it alive until it ends.
struct Hashing {
  std::string path;
  uint64_t size;
  int64_t mtime;
  uint64_t allowed;  // bytes this hash may read within the search's budget
  // Counts down from the size seen at listing; 0 means the contents are read and just the final
  // checks remain.
  uint64_t left;
  // Atomic because the search adds up this count even when a stuck turn may still be running on
  // the look's thread.
  std::atomic<uint64_t> read{0};
  std::unique_ptr<Fd> fd;
  // Allocation can fail and leave this null; hash_one checks it before the first turn.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  // Belongs to the shared state, so a read that returns late still writes into live memory.
  std::vector<unsigned char> buf = std::vector<unsigned char>(kReadChunk);
  // Still unset after the last turn means the hash is good.
  std::optional<std::string> error;
  Hashing(std::string p, uint64_t s, int64_t m, uint64_t a) : path(std::move(p)), size(s), mtime(m), allowed(a), left(s) {}

  bool fail(std::string_view why) {
    error = std::string(why);
    return false;
  }
  // Opens and checks the file, hashes its next block, or checks it once more
  // at the end; false once there is no more to do.
  bool turn() {
    // The first turn only checks and opens. The path is examined before the open and the
    // descriptor after it, and reading begins with the next turn.
    if (!fd) {
      auto st = read_plain_file_metadata(path);
      if (!st) return fail(st.error());
      if (auto ok = check_file_unchanged(size, mtime, *st); !ok) return fail(ok.error());
      auto opened = open_for_check(path, size, mtime);
      if (!opened) return fail(opened.error());
      fd = std::move(*opened);
      return true;
    }
    if (left > 0) {
      for (int n = 0; n < kChunksPerTurn && left > 0; ++n) {
        // Takes the smallest of a block, the rest of the file and the rest of the budget, so
        // `read` cannot pass `allowed`. A file of 70,000 bytes with budget to spare is asked for
        // as 65,536 and then 4,464.
        const uint64_t want = std::min<uint64_t>({kReadChunk, left, allowed - read.load()});
        // Since `left` is above 0 here, a want of 0 can only mean that the byte budget is used up.
        if (want == 0) return fail(kChanged);
        const ssize_t got = ::read(fd->get(), buf.data(), static_cast<size_t>(want));
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 is the end of the file before the expected size, so the file has shrunk;
        // negative values are read errors.
        if (got <= 0) return fail(kChanged);
        read += static_cast<uint64_t>(got);
        // Counts what was really read, so a short read simply leaves more for the next round.
        left -= static_cast<uint64_t>(got);
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got));
      }
      return true;
    }
    // The descriptor shows whether the file that was read changed meanwhile; the path is then
    // checked as well, since another file may have taken its place.
    struct stat after{};
    if (::fstat(fd->get(), &after) != 0) return fail(kChanged);
    if (auto ok = check_file_unchanged(size, mtime, after); !ok) return fail(ok.error());
    auto again = read_plain_file_metadata(path);
    if (!again) return fail(again.error());
    if (auto ok = check_file_unchanged(size, mtime, *again); !ok) return fail(ok.error());
    // Ends the turns with no error set, which hash_one takes as success.
    return false;
  }
};

// State of one search: its limits, its start time and the bytes read so far. It refers to the core
// and the limits, so both must outlive it.
struct Run {
  CoreState& core;
  const DupLimits& limits;
  Clock::time_point search_start;
  uint64_t bytes_read = 0;

  bool out_of_time() const { return core.stop.load() || elapsed_ms(search_start) >= limits.max_ms; }
  bool out_of_budget() const { return out_of_time() || bytes_read >= limits.max_total_bytes; }

  // Decides whether a file can be compared and records its size and time. Paths that are not
  // absolute, files over the size limit, cloud files, and files that cannot be opened give an
  // error; a file exactly at the limit is accepted.
  std::expected<ListedFile, std::string> list_one(DupFile f, const std::string& source_path) {
    if (!f.path.starts_with('/') || !source_path.starts_with('/')) return std::unexpected(std::string(kChanged));
    // The closure holds its own copy of the path, because a look stuck in the drive can outlast
    // this call.
    auto st = on_its_drive<struct stat>(f.path, [p = f.path] { return read_plain_file_metadata(p); });
    if (!st) return std::unexpected(st.error());
    if (core_services(core).command.is_cloud_drive_path(f.path)) return std::unexpected(std::string(kNotPlain));
    const uint64_t size = static_cast<uint64_t>(st->st_size);
    if (size > limits.max_file_bytes) return std::unexpected(std::string(kChanged));
    const int64_t mt = mtime_ns(*st);
    // Opens the file just to learn whether it can be read and closes it at once, so a long listing
    // holds no descriptors.
    auto opened = on_its_drive<bool>(f.path, [p = f.path, size, mt]() -> std::expected<bool, std::string> {
      auto fd = open_for_check(p, size, mt);
      if (!fd) return std::unexpected(fd.error());
      return true;
    });
    if (!opened) return std::unexpected(opened.error());
    f.modified_at = stat_mtime_ms(*st);
    return ListedFile{std::move(f), size, mt};
  }

  // Returns the file's SHA-256 as 64 lowercase hex digits. The work runs as turns on the drive's
  // look while this call waits; the digest is finished here once the turns have ended without an
  // error.
  std::expected<std::string, std::string> hash_one(const ListedFile& c) {
    if (out_of_budget()) return std::unexpected(std::string(kChanged));
    if (core_services(core).command.is_cloud_drive_path(c.file.path)) return std::unexpected(std::string(kNotPlain));
    // The budget check above makes this subtraction positive: with a limit of 1000 bytes and 400
    // read, this file may read 600.
    auto h = std::make_shared<Hashing>(c.file.path, c.size, c.mtime_ns, limits.max_total_bytes - bytes_read);
    if (!h->ctx || EVP_DigestInit_ex(h->ctx.get(), EVP_sha256(), nullptr) != 1)
      return std::unexpected(std::string(kChanged));
    // Asked before each block, while this search still waits for the look.
    const std::atomic<bool>* stop = &core.stop;
    const Clock::time_point ends = search_start + std::chrono::milliseconds(limits.max_ms);
    // Stop and deadline are tested before each turn, so either one takes effect after at most one
    // more turn of blocks.
    const bool ended = run_drive_look_turns(mount_point_of(c.file.path), [h, stop, ends] {
      if (stop->load() || Clock::now() >= ends) {
        h->error = std::string(kChanged);
        return false;
      }
      return h->turn();
    });
    // Added before the failure returns, so the bytes of a file that could not be hashed still use
    // up the budget.
    bytes_read += h->read.load();
    // Tested before `error` is read: if the turns have not ended, the look's thread may still be
    // writing that field.
    if (!ended) return std::unexpected(std::string(kChanged));
    if (h->error) return std::unexpected(*h->error);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(h->ctx.get(), digest, &len) != 1) return std::unexpected(std::string(kChanged));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      hex.push_back(kHex[digest[i] >> 4]);
      hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
  }
};

// Bytes freed by keeping one copy: three copies of 5,000 bytes give 10,000. The group must not be
// empty, or the subtraction would wrap.
uint64_t reclaimable(const DupGroup& g, uint64_t size) {
  const uint64_t extra = g.copies.size() - 1;
  // Dividing tests for overflow without causing it; a product too large is capped at the maximum.
  if (size != 0 && extra > std::numeric_limits<uint64_t>::max() / size) return std::numeric_limits<uint64_t>::max();
  return extra * size;
}

}  // namespace

// Uses lstat, so a symbolic link is refused even when it points to a regular file.
std::expected<struct stat, std::string> read_plain_file_metadata(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotPlain));
  return st;
}

// Size and nanosecond time must both match exactly; the contents are not looked at.
std::expected<void, std::string> check_file_unchanged(uint64_t size, int64_t mtime, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size || mtime_ns(st) != mtime) {
    return std::unexpected(std::string(kChanged));
  }
  return {};
}

// Times before 1970 become 0, and huge ones are capped. The spare 1 in the bound leaves room for
// the added milliseconds; 2 s and 500,000,000 ns give 2500.
int64_t stat_mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  const int64_t sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (sec > std::numeric_limits<int64_t>::max() / 1000 - 1) return std::numeric_limits<int64_t>::max();
  return sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Keeps the order of groups and copies as found in the result, so the sorting in find_duplicates
// is what the page receives.
Json dup_result_to_json(const DupResult& r) {
  Json groups = Json::array();
  for (const auto& g : r.groups) {
    Json copies = Json::array();
    for (const auto& f : g.copies) {
      copies.push(Json::object({{"ext", f.ext},
                                {"fileId", f.file_id},
                                {"modifiedAt", f.modified_at},
                                {"name", f.name},
                                {"path", f.path},
                                {"sourceId", f.source_id}}));
    }
    groups.push(Json::object({{"copies", std::move(copies)}, {"key", g.key}, {"sizeKB", g.size_kb}}));
  }
  return Json::object({{"checked", r.checked}, {"groups", std::move(groups)}, {"skipped", r.skipped}});
}

// Lists candidates page by page, groups them by size, hashes the files whose size occurs more than
// once, and groups those by size and hash. A file that fails a check is left out and counted as
// skipped, while a database error ends the search. Reaching a limit is no error: the groups found
// so far are returned.
std::expected<DupResult, ApiError> find_duplicates(CoreState& core, const DupLimits& limits) {
  const auto command_start = Clock::now();
  int64_t registered = 0;
  {
    // The library lock covers just the query here and for each page below, so it is not held while
    // drives are read.
    LibraryLock lk(core);
    auto c = count_dup_rows(lk.db());
    if (!c) return std::unexpected(db_error_to_api_error(c.error()));
    registered = static_cast<int64_t>(*c);
  }
  const std::string reg = std::to_string(registered);
  log_activity(core, "info", "dup", std::nullopt,
               bilingual_text(fill_template("找重复文件开始：登记 {} 个；本次最多检查 20000 个，单文件 256 MiB，总读取 1 "
                                            "GiB，20 秒；只读、不缓存指纹",
                                            {reg}),
                              fill_template("Duplicate search started: {} registered; limits: 20000 files, 256 MiB per "
                                            "file, 1 GiB read, 20 s; read-only, no fingerprint cache",
                                            {reg})));
  // The time limit counts from here, whereas the duration in the closing log line also includes
  // the count above.
  Run run{core, limits, Clock::now()};
  uint64_t seen = 0, checked = 0;
  std::string last_id;
  // Ordered by size, so smaller files are hashed first and a byte budget that runs out affects the
  // largest ones.
  std::map<uint64_t, std::vector<ListedFile>> by_size;
  bool listing = true;
  while (listing && seen < limits.max_rows) {
    if (run.out_of_time()) break;
    // The last page is cut to the row limit: with a limit of 20,000, 19,900 seen and pages of 500,
    // it asks for 100.
    const int64_t page = static_cast<int64_t>(std::min(limits.page_rows, limits.max_rows - seen));
    DbResult<std::vector<DupCandidate>> rows;
    {
      LibraryLock lk(core);
      rows = read_dup_candidate_page(lk.db(), last_id, page);
    }
    if (!rows) return std::unexpected(db_error_to_api_error(rows.error()));
    if (rows->empty()) break;
    for (auto& row : *rows) {
      DupFile file{std::move(row.id), std::move(row.name), std::move(row.ext), std::move(row.path),
                   std::move(row.source_id), 0};
      // Not moved out like the other fields, so this reference stays valid for the call below.
      const std::string& source_path = row.source_path;
      if (run.out_of_time()) {
        listing = false;
        break;
      }
      // Advanced before the file is examined, so a rejected file still moves the paging forward.
      last_id = file.file_id;
      ++seen;
      auto c = run.list_one(std::move(file), source_path);
      if (!c) continue;
      // Empty files count as checked but form no group, since removing them would free nothing.
      if (c->size == 0) {
        ++checked;
      } else {
        by_size[c->size].push_back(std::move(*c));
      }
    }
  }

  auto progress = [&] {
    // The registered count was taken before listing, and the library may have grown since. With
    // 100 registered and 103 checked the unsigned difference would wrap, so it is given as 0.
    const uint64_t open = registered > 0 && static_cast<uint64_t>(registered) > checked
                              ? static_cast<uint64_t>(registered) - checked
                              : 0;
    const std::string a = std::to_string(checked), b = std::to_string(open), c = std::to_string(run.bytes_read),
                      d = std::to_string(elapsed_ms(run.search_start));
    log_activity(core, "info", "dup", std::nullopt,
                 bilingual_text(fill_template("找重复文件进度：已检查 {} 个，暂未比较 {} 个，读取 {} 字节，用时 {} 毫秒",
                                              {a, b, c, d}),
                                fill_template("Duplicate search progress: {} checked, {} not compared, {} bytes read, {} "
                                              "ms elapsed",
                                              {a, b, c, d})));
  };
  std::map<std::pair<uint64_t, std::string>, std::vector<DupFile>> by_hash;
  uint64_t compared = 0;
  for (auto& [size, files] : by_size) {
    // A size that occurs once among the listed files cannot have a duplicate there, so the file
    // counts as checked without being read.
    if (files.size() == 1) {
      ++checked;
      continue;
    }
    for (auto& c : files) {
      auto h = run.hash_one(c);
      // Failures are not counted as checked. Once time or budget is gone, hash_one returns at once
      // and the remaining files pass quickly.
      if (h) {
        ++checked;
        by_hash[{size, *h}].push_back(std::move(c.file));
      }
      // Counts failed hashes too, so progress is logged even when many files cannot be read.
      // `progress_every` must not be 0.
      if (++compared % limits.progress_every == 0) {
        progress();
        std::this_thread::yield();
      }
    }
  }
  progress();

  DupResult out;
  std::vector<std::pair<uint64_t, DupGroup>> groups;
  for (auto& [key, files] : by_hash) {
    if (files.size() < 2) continue;
    // The size in KB is rounded up: 2,049 bytes give 3 and a single byte gives 1.
    DupGroup g{key.second, key.first / 1024 + (key.first % 1024 ? 1 : 0), std::move(files)};
    // Oldest copy first; equal times are ordered by file id.
    std::sort(g.copies.begin(), g.copies.end(), [](const DupFile& a, const DupFile& b) {
      return a.modified_at != b.modified_at ? a.modified_at < b.modified_at : a.file_id < b.file_id;
    });
    // Here `std::move` is only a cast, and the group is moved inside emplace_back after both
    // arguments are evaluated, so `reclaimable` still sees all the copies.
    groups.emplace_back(reclaimable(g, key.first), std::move(g));
  }
  // Groups that free the most space come first; the hash breaks ties.
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.key < b.second.key;
  });
  for (auto& [_, g] : groups) out.groups.push_back(std::move(g));
  out.checked = checked;
  out.skipped = registered > 0 && static_cast<uint64_t>(registered) > checked ? static_cast<uint64_t>(registered) - checked : 0;
  const std::string n_groups = std::to_string(out.groups.size()), a = std::to_string(out.checked),
                    b = std::to_string(out.skipped), ms = std::to_string(elapsed_ms(command_start));
  log_activity(core, "info", "dup", std::nullopt,
               bilingual_text(fill_template("找重复文件完成：{} 组，已检查 {} 个，跳过 {} 个，用时 {} "
                                            "毫秒；跳过含不可读、云端、读取时变动和超出上限",
                                            {n_groups, a, b, ms}),
                              fill_template("Duplicate search completed: {}, {} checked, {} skipped, {} ms; skips "
                                            "include unreadable, cloud-only, changed while reading and over-limit files",
                                            {count_phrase(uint64_t{out.groups.size()}, "group", "groups"), a, b, ms})));
  return out;
}

// Runs the search with its default limits.
std::expected<Json, ApiError> find_duplicates_json(CoreState& core) {
  auto r = find_duplicates(core);
  if (!r) return std::unexpected(std::move(r.error()));
  return dup_result_to_json(*r);
}

}  // namespace qv
