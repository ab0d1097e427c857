// File-system calls here are direct: it touches only the data folder (the library's own files).
// The verified, resumable download of the offline components, with kits on
// drives taken first. One libcurl handle per candidate request; the body goes
// straight into the `.part` file, never into memory.
#include "qv-core/core/private_files.h"
#include "qv-core/engine/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "qv-base/utf8.h"
#include "qv-core/core/core.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/http_transfer.h"
#include "qv-core/core/texts.h"
#include "qv-core/engine/install_progress.h"
#include "qv-core/engine/kit_entries.h"
#include "qv-core/engine/kits.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// One chunk of a transfer: the disk write and the pause check both happen this often.
constexpr long kChunkBytes = 1L << 20;
// A longer redirect chain makes the request fail, and the next candidate is tried.
constexpr long kMaxRedirects = 3;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 are where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The error is dropped on purpose: a file that was not there is as good as one removed.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Appends to the full name instead of replacing the extension, so "a.whl" and "a.zip" get
// "a.whl.part" and "a.zip.part" and do not share one partial file.
fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

// Opening and closing the stream is enough to leave an empty file. A failure goes unreported; a
// later run that finds the component verified but unmarked writes the marker again.
void write_ok_marker(const fs::path& dest) { std::ofstream(with_suffix(dest, ".ok"), std::ios::binary | std::ios::trunc); }

// A missing or unreadable file counts as 0 bytes, which makes try_candidate() ask for the whole
// file.
uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool paused_or_closing(CoreState& core) { return core.stop.load() || core.paused.load(); }

ApiError pause_error() { return api_error("E_CANCELLED", "err.ai.downloadPaused", "已暂停，下次接着下载"); }

ApiError io_text_error(std::string text) { return api_error_no_key("E_IO", std::move(text)); }

// Runs before the first easy handle is made; call_once keeps two threads from initialising libcurl
// together.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A Content-Length value: white space trimmed, an optional "+", decimal digits, no overflow.
std::optional<uint64_t> parse_content_length(std::string_view raw) {
  const std::string_view t = trim_white_space(raw);
  std::string_view d = t;
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  // Catches a blank value as well as a lone "+".
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since the product itself could wrap. With v = 1844674407370955161
    // a next digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// What happened to one candidate.
struct Outcome {
  // Next lets the following address have a go, Stop ends the whole fetch with `error`. Done from
  // Transfer::run() means a full-length body on disk, not yet checked against the digest; from
  // try_candidate() it means the component has taken its final name.
  enum Kind { Done, Next, Stop } kind = Next;
  std::string last_error;        // Next
  std::optional<ApiError> error;  // Stop
};

Outcome next(std::string text) { return {Outcome::Next, std::move(text), std::nullopt}; }
Outcome stop(ApiError e) { return {Outcome::Stop, {}, std::move(e)}; }

// One request for one candidate, its body appended to or written over `.part`.
class Transfer {
 public:
  // Keeps references to the arguments, so they must outlive the object. It serves a single run(),
  // as the counters and flags are not reset.
  Transfer(CoreState& core, const DownloadItem& item, const fs::path& part, const std::string& candidate,
           uint64_t have, uint64_t total, std::chrono::steady_clock::time_point& last_mark,
           const DownloadPolicy& policy)
      : core_(core), item_(item), part_(part), candidate_(candidate), have_(have), total_(total),
        last_mark_(last_mark), policy_(policy) {}
  ~Transfer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sets up the request, lets the callbacks write the body, then judges the result. The order of
  // judgement matters: a verdict left by a callback first, then libcurl's error, then the length,
  // and the sync to disk last.
  Outcome run() {
    global_init_once();
    // Owns the handle; c_ is a borrowed copy for begin() and is not valid once run() has returned.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return next(fill_template("{}：{}", {candidate_, "HTTP client unavailable"}));
    c_ = h.get();
    char err[CURL_ERROR_SIZE] = {0};
    const std::string range = std::to_string(have_) + "-";
    curl_easy_setopt(c_, CURLOPT_URL, candidate_.c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its time-outs, which does not suit a worker thread.
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c_, CURLOPT_PROXY, "");
    curl_easy_setopt(c_, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects have their own protocol list, so a hop to plain http is refused as well.
    curl_easy_setopt(c_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c_, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Turns a status of 400 or above into an error before its body is delivered, so a server's
    // error page does not end up in `.part`.
    curl_easy_setopt(c_, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(policy_.connect_timeout.count()));
    // The read time-out: no byte for that long ends the request; a slow but
    // moving transfer may take as long as it needs.
    curl_easy_setopt(c_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy_.read_timeout.count()));
    curl_easy_setopt(c_, CURLOPT_BUFFERSIZE, kChunkBytes);
    curl_easy_setopt(c_, CURLOPT_ERRORBUFFER, err);
    if (!policy_.ca_bundle.empty()) curl_easy_setopt(c_, CURLOPT_CAINFO, policy_.ca_bundle.c_str());
    // With 400 bytes in hand the range is "400-", that is from byte 400 (counted from 0) to the
    // end. Without a `.part` the whole file is requested.
    if (have_ > 0) curl_easy_setopt(c_, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, this);
    // Looked at while the connection is quiet too, every quarter second, so a
    // pause or the program's close never waits for the next byte.
    const CURLcode rc = perform_until_stopped(c_, [this] { return paused_or_closing(core_); });
    // Without this call expected_ would still be 0, so the length check below would pass with no
    // file open.
    if (rc == CURLE_OK && !begun_) begin();  // an empty body is judged like any other
    // Comes before rc: a callback that returned 0 shows up in libcurl as a mere write error, while
    // the verdict holds the real reason.
    if (verdict_) return finish_open_part(std::move(*verdict_));
    if (rc != CURLE_OK) {
      const std::string why = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
      // A stop during the transfer also arrives here as a libcurl error. It is sorted out before
      // the deletion below, so that `.part` stays for the next run.
      if (paused_or_closing(core_)) return finish_open_part(stop(pause_error()));
      // A connection that broke after the body had begun gives up its bytes, so the next candidate
      // starts from 0.
      if (begun_) {
        close_part();
        remove_quietly(part_);
        return next(fill_template("{}：下载响应无效（{}），已删除未完成文件", {candidate_, why}));
      }
      long status = 0;
      curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
      // 416 means the server cannot serve the requested range. Were `.part` kept, the next
      // candidate would be asked for the same range.
      if (rc == CURLE_HTTP_RETURNED_ERROR && status == 416) {
        remove_quietly(part_);
        return next(fill_template("{}：续传位置不对，已清掉重下", {candidate_}));
      }
      // Nothing was written for this request, so an earlier `.part` stays and the next candidate
      // can continue it.
      return next(fill_template("{}：{}", {candidate_, why}));
    }
    // Reached when the response declared no length and ended early: 600 bytes due and 500
    // received, for example. Too many bytes cannot get this far, since on_body() refuses them.
    if (received_ < expected_) {
      close_part();
      if (paused_or_closing(core_)) return stop(pause_error());
      remove_quietly(part_);
      return next(fill_template("{}：下载响应无效（{}），已删除未完成文件", {candidate_, "响应长度短于清单字节数"}));
    }
    // The data is flushed before settle_part() gives the file its final name, so that name does
    // not get ahead of its contents.
    const bool synced = ::fsync(fd_) == 0;
    if (!close_part() || !synced) return stop(io_text_error(std::error_code(errno, std::generic_category()).message()));
    return {Outcome::Done, {}, std::nullopt};
  }

 private:
  // Called by libcurl once for each header line. The line is not null-terminated, hence the
  // string_view built from its length.
  static size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(p, size * n);
    // Every response of a redirect chain starts with its status line; only the
    // last response's headers count.
    if (line.starts_with("HTTP/")) t->content_length_.reset();
    const size_t colon = line.find(':');
    // Header names are case-insensitive, and HTTP/2 sends them in lower case.
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-length") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
      // Copied because libcurl's buffer is valid only during the callback.
      t->content_length_ = std::string(v);
    }
    return size * n;
  }

  // Returning less than the block's length makes libcurl abort the transfer, so the refusals here
  // leave a verdict_ and return 0.
  static size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (!t->begun_ && !t->begin()) return 0;
    // Checked before writing, so `.part` does not grow past the manifest size: with 600 expected
    // and 590 received, a block of 20 is refused whole.
    if (t->received_ + len > t->expected_) {
      t->fail_body("响应超过清单字节上限");
      return 0;
    }
    if (!write_all_fd(t->fd_, std::string_view(p, len))) {
      t->verdict_ = stop(io_text_error(std::error_code(errno, std::generic_category()).message()));
      return 0;
    }
    t->received_ += len;
    add_download_progress(t->core_, len, t->total_, t->last_mark_);
    // Looked at after the write, so the block just received is kept and counted in the next
    // resume.
    if (paused_or_closing(t->core_)) {
      t->verdict_ = stop(pause_error());
      return 0;
    }
    return len;
  }

  // The checks before the first body byte: the final address, the declared
  // length; then `.part` opened for appending or anew.
  bool begin() {
    // Set before the checks, so they run once even when one fails, and run() can tell that a
    // response body was reached.
    begun_ = true;
    long status = 0;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    const char* final_url = nullptr;
    curl_easy_getinfo(c_, CURLINFO_EFFECTIVE_URL, &final_url);
    const std::string final_address = final_url ? final_url : "";
    if (!is_trusted_download_url(final_address, policy_)) {
      remove_quietly(part_);
      verdict_ = next(fill_template("{}：最终跳转到非可信 HTTPS 主机（{}），已删除未完成文件", {candidate_, final_address}));
      return false;
    }
    // Only a 206 honours the range. For an item of 1000 bytes with 400 in hand, a 206 leaves 600
    // to come and appends; a 200 sends the file from byte 0, so 1000 are expected and the old
    // bytes are cut off.
    const uint64_t start = status == 206 ? have_ : 0;
    // Cannot wrap: try_candidate() passes on a have_ below the item's size, or 0.
    expected_ = item_.bytes - start;
    // A response may omit the length; then the running count in on_body() and the final check in
    // run() decide.
    if (content_length_) {
      const auto declared = parse_content_length(*content_length_);
      if (!declared) {
        remove_quietly(part_);
        verdict_ = next(fill_template("{}：响应 Content-Length 无效，已删除未完成文件", {candidate_}));
        return false;
      }
      const std::string d = std::to_string(*declared), e = std::to_string(expected_);
      if (*declared > expected_) {
        remove_quietly(part_);
        verdict_ = next(fill_template("{}：响应声明 {} 字节，超过剩余清单上限 {} 字节，已删除", {candidate_, d, e}));
        return false;
      }
      if (*declared < expected_) {
        remove_quietly(part_);
        verdict_ = next(fill_template("{}：响应声明 {} 字节，少于剩余清单字节 {}，已删除", {candidate_, d, e}));
        return false;
      }
    }
    const bool append = start > 0;
    // O_NOFOLLOW makes the open fail when `.part` is a symbolic link, instead of writing to its
    // target. The mode applies only when the file is created.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), kPrivateFileMode);
    if (fd_ < 0) {
      verdict_ = stop(io_text_error(std::error_code(errno, std::generic_category()).message()));
      return false;
    }
    // The resumed bytes are reported only once the server has agreed to continue. Counting them
    // earlier would count them twice if a 200 restarted the file.
    if (append) add_download_progress(core_, have_, total_, last_mark_);
    if (paused_or_closing(core_)) {
      verdict_ = stop(pause_error());
      return false;
    }
    return true;
  }

  // Only flags the deletion, because the file is still open inside the callback;
  // finish_open_part() removes it after libcurl has returned.
  void fail_body(std::string_view why) {
    verdict_ = next(fill_template("{}：下载响应无效（{}），已删除未完成文件", {candidate_, why}));
    delete_part_ = true;
  }

  // Closes `.part` once the transfer has ended; a pause keeps it whatever else
  // went wrong, a failed body deletes it.
  Outcome finish_open_part(Outcome o) {
    close_part();
    // Other Next verdicts come from begin(), which has already removed the file itself.
    if (o.kind == Outcome::Next && delete_part_) {
      if (paused_or_closing(core_)) return stop(pause_error());
      remove_quietly(part_);
    }
    return o;
  }

  bool close_part() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    // Cleared even when close() fails, so the destructor does not close a number that may by then
    // belong to another file.
    fd_ = -1;
    return ok;
  }

  CoreState& core_;
  const DownloadItem& item_;
  const fs::path& part_;
  const std::string& candidate_;
  // Length of `.part` when the request was built; both the range and the progress of a resume rest
  // on it.
  const uint64_t have_;
  const uint64_t total_;
  std::chrono::steady_clock::time_point& last_mark_;
  const DownloadPolicy& policy_;
  CURL* c_ = nullptr;
  // Raw text from the final response, parsed in begin(); no value means the header was absent.
  std::optional<std::string> content_length_;
  bool begun_ = false;
  bool delete_part_ = false;
  int fd_ = -1;
  // Bytes this response has to bring, without those already in `.part`; received_ counts against
  // it.
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
  // How the callbacks hand a full Outcome to run(), as they can return only a byte count to
  // libcurl.
  std::optional<Outcome> verdict_;
};

// `.part` verified and moved to `dest` with its marker; false when it does not verify.
Answer<bool> settle_part(const DownloadItem& item, const fs::path& part) {
  if (!verify_component_file(item, part)) return false;
  // Does not replace, so `dest` must be free: fetch_engine_files() has removed a file there that
  // failed verification. The marker follows the move, so it is not written for a file that did not
  // arrive.
  if (auto m = move_file_no_replace(part, item.dest); !m) return std::unexpected(io_text_error(m.error()));
  write_ok_marker(item.dest);
  return true;
}

// Brings one item in from one address, using what an earlier attempt left in `.part`. For an item
// of 1000 bytes, a `.part` of 1200 is discarded, one of 1000 is verified without a request, and
// one of 400 is continued.
Outcome try_candidate(CoreState& core, const DownloadItem& item, const fs::path& part, const std::string& candidate,
                      uint64_t total, std::chrono::steady_clock::time_point& last_mark, const DownloadPolicy& policy) {
  if (!is_trusted_download_url(candidate, policy)) {
    remove_quietly(part);
    return next(fill_template("{}：下载地址不是可信 HTTPS 主机，已删除未完成文件", {candidate}));
  }
  uint64_t have = file_length(part);
  if (have > item.bytes) {
    remove_quietly(part);
    have = 0;
  }
  // The test against 0 is needed because file_length() also answers 0 for a missing file.
  if (have == item.bytes && have != 0) {
    auto settled = settle_part(item, part);
    if (!settled) return stop(settled.error());
    if (*settled) {
      add_download_progress(core, item.bytes, total, last_mark);
      return {Outcome::Done, {}, std::nullopt};
    }
    remove_quietly(part);
    have = 0;
  }
  Transfer t(core, item, part, candidate, have, total, last_mark, policy);
  Outcome o = t.run();
  if (o.kind != Outcome::Done) return o;
  // The digest covers the whole file, including bytes from an earlier run or another mirror, so a
  // wrong join is found here.
  auto settled = settle_part(item, part);
  if (!settled) return stop(settled.error());
  if (!*settled) {
    remove_quietly(part);
    return next(fill_template("{}：校验不对（文件可能被改过），已删除", {candidate}));
  }
  return o;
}

bool kit_holds(const std::string& kit, const std::string& name) {
  // The lambda copies kit and name because a look stuck on the drive may outlive this call. A
  // drive that does not answer counts as not holding the file.
  const auto held = look_at_drive<bool>(kit, [kit, name] {
    std::error_code ec;
    for (const char* sub : {"", "python", "wheels", "models"}) {
      const fs::path p = *sub ? fs::path(kit) / sub / name : fs::path(kit) / name;
      if (fs::exists(p, ec)) return true;
    }
    return false;
  });
  return held && *held;
}

// A kit whose drive stopped answering while a file was taken from it: the
// installation ends here rather than wait on the drive.
ApiError kit_not_answering_error(const std::string& kit) {
  return api_error_no_key("E_IO", fill_template("离线组件所在的磁盘没有响应：{}。等它恢复（或重新插好 U 盘）后再安装 AI 引擎", {kit}));
}

}  // namespace

// Built on first use and shared from then on; initialisation of a local static is thread-safe.
const DownloadPolicy& product_download_policy() {
  static const DownloadPolicy policy = [] {
    DownloadPolicy p;
    // These names must match exactly. The mirrors' hosts have to be listed too, or try_candidate()
    // would refuse the addresses made from the rules below.
    p.trusted_hosts = {"www.python.org",   "files.pythonhosted.org",    "huggingface.co",
                       "hf-mirror.com",    "pypi.tuna.tsinghua.edu.cn", "mirrors.aliyun.com",
                       "registry.npmmirror.com"};
    p.trusted_domains = {"huggingface.co", "hf.co"};
    // One prefix may have several rules: a package address yields three candidates, itself and two
    // mirrors in this order.
    p.mirrors = {
        {"https://huggingface.co/", "https://hf-mirror.com/"},
        {"https://files.pythonhosted.org/packages/", "https://pypi.tuna.tsinghua.edu.cn/packages/"},
        {"https://files.pythonhosted.org/packages/", "https://mirrors.aliyun.com/pypi/packages/"},
        {"https://www.python.org/ftp/python/", "https://registry.npmmirror.com/-/binary/python/"},
    };
    return p;
  }();
  return policy;
}

// Splits the address with libcurl's own parser, so the host judged here is the one the request
// would use. Anything that does not parse is refused.
bool is_trusted_download_url(std::string_view url, const DownloadPolicy& policy) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || url.empty()) return false;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || lower(*scheme) != "https") return false;
  // Only a port named in the address is returned; none means the scheme's own.
  if (const auto port = part(CURLUPART_PORT); port && *port != std::to_string(policy.port)) return false;
  // An address without a port means 443, so under a policy with another port it must name that
  // port.
  if (!part(CURLUPART_PORT) && policy.port != 443) return false;
  const auto host_raw = part(CURLUPART_HOST);
  if (!host_raw) return false;
  const std::string host = lower(*host_raw);
  if (std::find(policy.trusted_hosts.begin(), policy.trusted_hosts.end(), host) != policy.trusted_hosts.end())
    return true;
  // The added dot keeps the match on a label boundary: for domain "d" the host "a.d" passes, while
  // "ad" and plain "d" do not.
  return std::any_of(policy.trusted_domains.begin(), policy.trusted_domains.end(),
                     [&](const std::string& d) { return host.ends_with("." + d); });
}

std::vector<std::string> download_candidates(const std::string& url, const DownloadPolicy& policy) {
  std::vector<std::string> out{url};
  for (const MirrorRule& r : policy.mirrors)
    if (url.starts_with(r.source_prefix)) out.push_back(r.mirror_prefix + url.substr(r.source_prefix.size()));
  return out;
}

// Needs at least one kit, since the last message names kits.front(). A kit that holds the file
// points to a bad copy; otherwise the text depends on whether a kit has its folders.
std::string kit_download_error_text(const std::vector<std::string>& kits, const std::string& name,
                                    const std::string& err) {
  const bool found = std::any_of(kits.begin(), kits.end(), [&](const std::string& k) { return kit_holds(k, name); });
  const std::string damaged = fill_template("U 盘离线组件不完整：{} 拷坏了（大小或校验对不上），网上也下载不了（{}）", {name, err});
  for (const auto& kit : kits) {
    // Fewer than three missing entries means the kit is at least partly there, so the message
    // speaks of an incomplete kit. When this holds for none of them, the place itself is reported
    // as wrong.
    if (missing_kit_entries_bounded(kit).size() < 3)
      return found ? damaged : fill_template("U 盘离线组件不完整：缺少 {}，网上也下载不了（{}）", {name, err});
  }
  if (found) return damaged;
  return fill_template("U 盘离线组件位置不对：{} 里没有 python、wheels、models 子文件夹，也找不到 {}，网上也下载不了（{}）",
                       {kits.front(), name, err});
}

// Takes each item from the cheapest source that works: the file in place, then a kit, then the
// network. The first failure ends the call, but items already placed remain and are only verified
// again on the next run.
Answer<void> fetch_engine_files(CoreState& core, const std::vector<DownloadItem>& items, uint64_t total,
                                const std::vector<std::string>& kits, const DownloadPolicy& policy) {
  // Starts one interval in the past, so the first progress mark is already due; all items share
  // it.
  auto last_mark = std::chrono::steady_clock::now() - kProgressMarkInterval;
  for (const DownloadItem& item : items) {
    const fs::path ok = with_suffix(item.dest, ".ok");
    const fs::path part = with_suffix(item.dest, ".part");
    std::error_code ec;
    fs::create_directories(item.dest.parent_path(), ec);
    if (ec) return std::unexpected(io_error_to_api_error(ec));
    // A component in place is hashed once: kept (its marker written when
    // missing) when it verifies, deleted with its marker otherwise.
    if (fs::exists(item.dest, ec)) {
      if (verify_component_file(item, item.dest)) {
        if (!fs::exists(ok, ec)) write_ok_marker(item.dest);
        add_download_progress(core, item.bytes, total, last_mark);
        continue;
      }
      remove_quietly(item.dest);
    }
    // Also done when `dest` was missing, so a leftover marker cannot vouch for a file that has yet
    // to arrive.
    remove_quietly(ok);
    std::string not_answering;
    if (copy_from_offline_kit(
            item, kits, part, [&](uint64_t n) { add_download_progress(core, n, total, last_mark); }, &not_answering))
      continue;
    // An empty name means the kits merely had no usable copy, and the download may go on.
    if (!not_answering.empty()) return std::unexpected(kit_not_answering_error(not_answering));
    // Set only when the network is really needed, and not again for later items while the stage
    // still stands.
    if (engine_install_progress(core).stage_id != "download") set_install_stage(core, "download");
    std::string last_error;
    bool done = false;
    // The candidates share one `.part`, so a mirror can continue what an unreachable address left.
    // Only the last candidate's error is kept for the message.
    for (const std::string& candidate : download_candidates(item.url, policy)) {
      Outcome o = try_candidate(core, item, part, candidate, total, last_mark, policy);
      if (o.kind == Outcome::Stop) return std::unexpected(std::move(*o.error));
      if (o.kind == Outcome::Done) {
        done = true;
        break;
      }
      last_error = std::move(o.last_error);
    }
    if (done) continue;
    ApiError e = api_error("E_NETWORK", "err.ai.downloadFailed", "下载失败：" + last_error,
                           Json::object({{"last_err", Json(last_error)}}));
    if (!kits.empty()) {
      // File names may hold bytes that are not valid UTF-8, which the message text must not carry.
      const std::string name = utf8_sanitize(item.dest.filename().string());
      e = api_error_no_key("E_NETWORK", kit_download_error_text(kits, name, e.msg));
    }
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace qv
