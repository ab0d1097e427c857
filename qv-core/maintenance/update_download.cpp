// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/maintenance/update_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qv-base/files.h"
#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/maintenance/maintenance_state.h"
#include "qv-core/maintenance/update_http.h"
#include "qv-core/maintenance/update_rules.h"
#include "qv-core/core/helpers.h"

// Fetches the release feed, downloads the installer it names into the data folder and, in a
// separate call, starts that installer. download_update and install_update both begin with
// fetch_signed_feed, so each works from a feed fetched anew and none is remembered in between.
// Downloaded bytes go into a ".part" file, which gets the installer's name only after its size and
// SHA-256 match the feed. install_update checks the signature and hashes the file once more before
// it starts anything. A download that fails these checks is deleted and logged through
// discard_bad_download.
extern char** environ;

namespace qv {
namespace fs = std::filesystem;
namespace {

// Size of the read buffer in digest_file, so hashing an installer takes the same small amount of
// memory whatever its size.
constexpr size_t kPieceBytes = 64 * 1024;
constexpr const char* kBadText = "下载的文件不完整或被改过，已删掉，没有安装。请稍后再试，或到下载页手动下载。";

ApiError update_off() { return api_error("E_UPDATE_OFF", "err.update.off", "这一版没有开启自动更新"); }
ApiError update_bad() { return api_error("E_UPDATE_BAD", "err.update.bad", kBadText); }
ApiError update_offline(const std::string& reason) {
  return api_error("E_UPDATE_OFFLINE", "err.update.offline", fill_template("没连上更新服务器（{}），请稍后再试", {reason}),
                   Json::object({{"reason", Json(reason)}}));
}
ApiError io_error(std::string text) { return api_error_no_key("io", std::move(text)); }

// Brings the feed's digest into the form finish_hex produces, so that " AB12 " and "ab12" compare
// equal. Only ASCII letters are changed, which is enough for hex digits.
std::string lower_trimmed(std::string_view s) {
  std::string out(trim_white_space(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Deletes, logs and returns the error in one call, so a caller can reject a file in a single
// return statement. The precise reason goes to the log only; the user gets the general
// E_UPDATE_BAD text.
ApiError discard_bad_download(CoreState& core, const fs::path& file, const std::string& reason) {
  std::error_code ec;
  fs::remove(file, ec);
  log_activity(core, "warn", "update", std::nullopt,
               bilingual_text(fill_template("下载新版本：{}，已删掉下载的文件，没有安装", {reason}),
                              fill_template("Downloading the new version: {}; the downloaded file was deleted and "
                                            "nothing was installed",
                                            {reason})));
  return update_bad();
}

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The result is null when no context could be allocated, so callers test it before use. The
// deleter frees the context on every return path.
Digest new_digest() {
  Digest d(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (d) EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

// Ends the calculation, so no more data may be added to this context afterwards. Each byte becomes
// two lowercase digits, high half first: 0xAF gives "af", and a whole SHA-256 gives 64 characters.
std::string finish_hex(EVP_MD_CTX* d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(d, out, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

// Feeds the file's bytes to the digest; the bytes read, or the read error.
std::expected<uint64_t, std::string> digest_file(const fs::path& file, EVP_MD_CTX* d) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so only a file really lying
  // at this path is hashed.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<char> buf(kPieceBytes);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal arriving during the read is no error; the read is simply tried again.
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(d, buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return total;
}

// Despite the name, the signature has been checked only if fetch_signed_feed was called with
// check_sig true. The key travels along so that a caller who passed false can do the check itself.
struct VerifiedFeed {
  Feed feed;
  std::vector<uint8_t> key;
};

std::expected<VerifiedFeed, ApiError> fetch_signed_feed(CoreState& core, const UpdaterSetup& setup, bool check_sig) {
  auto key = update_public_key(setup.key_hex);
  // Without a usable key, updating counts as switched off and the function returns before any
  // network request.
  if (!key) return std::unexpected(update_off());
  std::optional<std::string> url_setting;
  {
    // The library lock is held only while the setting is read; holding it through the request
    // below would block other users of the library for as long as the server takes.
    LibraryLock lk(core);
    url_setting = setting_get_string(lk.db(), kSettingUpdateUrl);
  }
  auto feed = fetch_update_manifest(update_manifest_url(url_setting), &core.stop);
  if (!feed) return std::unexpected(update_offline(feed.error()));
  if (check_sig && !verify_update_signature(*feed, *key)) return std::unexpected(update_bad());
  return VerifiedFeed{std::move(*feed), std::move(*key)};
}

}  // namespace

std::expected<std::string, std::string> update_file_sha256(const fs::path& file) {
  Digest d = new_digest();
  if (!d) return std::unexpected(std::string("SHA-256 unavailable"));
  auto r = digest_file(file, d.get());
  if (!r) return std::unexpected(r.error());
  return finish_hex(d.get());
}

std::expected<Json, ApiError> download_update(CoreState& core, const UpdaterSetup& setup) {
  auto got = fetch_signed_feed(core, setup, true);
  if (!got) return std::unexpected(got.error());
  const Feed& feed = got->feed;
  auto offered = parse_update_version(feed.version);
  auto have = parse_update_version(setup.current_version);
  // The offer has to be strictly newer: the running version, an older one or an unreadable version
  // on either side is refused, so a correctly signed feed for an earlier release cannot lead back
  // to it.
  if (!offered || !have || !(*offered > *have)) return std::unexpected(update_bad());
  if (feed.size < 1 || feed.size > kInstallerMaxBytes) return std::unexpected(update_bad());
  const std::string want = lower_trimmed(feed.sha256);
  fs::path installer = *installer_path(core.data_dir, feed.version);
  std::error_code ec;
  fs::create_directories(installer.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  Json answer = Json::object({{"version", Json(feed.version)}, {"path", Json(installer.string())}});

  // One transfer per data folder: a second caller waits here, then finds the
  // verified file below and answers without a request.
  std::lock_guard one_download(core.maintenance.get().download_mu);
  // An existing file counts only if its digest matches the feed. One that differs or cannot be
  // read is downloaded again and replaced at the end.
  if (fs::is_regular_file(installer, ec)) {
    if (auto have_digest = update_file_sha256(installer); have_digest && *have_digest == want) return answer;
  }

  // The partial file sits in the same folder as the final one, so giving it its name is a rename
  // within one file system and not a copy.
  fs::path part = installer;
  part += ".part";
  Digest d = new_digest();
  if (!d) return std::unexpected(io_error("SHA-256 unavailable"));
  // O_TRUNC starts over when an earlier attempt left a partial file; transfers are not resumed.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_error(std::strerror(errno)));

  uint64_t count = 0;
  // Set by the sink, because a failed write also ends the transfer and would otherwise look like a
  // network problem.
  bool write_failed = false;
  // With a feed size of 100 the limit is 101. After a first piece of 64 bytes, a second one of 64
  // is cut to 37; the count is then 101 and the sink returns false, which ends the transfer. An
  // oversized answer thus never fills the drive, and 101 can never pass for 100.
  const uint64_t limit = feed.size + 1;
  auto sink = [&](std::string_view piece) {
    // Never more than size + 1 bytes: one too many is enough to know.
    if (count + piece.size() > limit) piece = piece.substr(0, static_cast<size_t>(limit - count));
    // Hashed as it arrives and after the cut above, so the digest covers the bytes handed to the
    // file, without reading it a second time.
    EVP_DigestUpdate(d.get(), piece.data(), piece.size());
    if (!write_all_fd(fd, piece)) return write_failed = true, false;
    count += piece.size();
    return count < limit;
  };
  StreamOutcome out = update_http_stream(feed.url, sink, &core.stop);
  // Flushed before the checks, so the verified bytes are the ones on the drive
  // when the name is given.
  const bool flushed = ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0 && flushed;
  // A failed write takes precedence over everything else. A failed flush or close is reported only
  // if the transfer itself went well; otherwise the transfer's own failure is the one to name.
  if (write_failed || (!closed && !out.failure)) return std::unexpected(discard_bad_download(core, part, "写不进磁盘"));
  if (out.failure) {
    // No answer, or an error status: the request itself failed and nothing of
    // the installer arrived. An answer cut while its body was read is a
    // rejected download: its bytes are never kept or used.
    if (out.status < 200 || out.status >= 300) {
      fs::remove(part, ec);
      return std::unexpected(update_offline(*out.failure));
    }
    return std::unexpected(discard_bad_download(core, part, fill_template("下载中断（{}）", {*out.failure})));
  }
  if (count != feed.size) {
    return std::unexpected(discard_bad_download(
        core, part,
        fill_template("大小对不上（应为 {} 字节，实际 {}）", {std::to_string(feed.size), std::to_string(count)})));
  }
  if (finish_hex(d.get()) != want) return std::unexpected(discard_bad_download(core, part, "SHA-256 对不上"));
  // The rename below refuses an existing target, so an installer that failed the digest comparison
  // above has to go first.
  fs::remove(installer, ec);
  // No-replace rename (with the fallback for drives that refuse the system's
  // own), the folder flushed: nothing that appeared meanwhile is overwritten.
  if (const int err = rename_no_replace(part, installer); err != 0)
    return std::unexpected(io_error(std::strerror(err)));
  log_activity(core, "info", "update", std::nullopt,
               bilingual_text(fill_template("下载新版本 {}：{} 字节，SHA-256 和签名都对上了",
                                            {feed.version, std::to_string(count)}),
                              fill_template("Downloaded version {}: {} bytes; SHA-256 and signature match",
                                            {feed.version, std::to_string(count)})));
  return answer;
}

// The name is compared in upper case, so "qv_x=1" is dropped just like "QV_X=1". The other entries
// are copied whole, with their original spelling.
std::vector<std::string> environment_without_qv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    std::string name(kv.substr(0, kv.find('=')));
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name.starts_with("QV_")) continue;
    env.emplace_back(kv);
  }
  return env;
}

// Returned as a function object because install_update takes its starter as a parameter, so a
// caller can pass a different one.
InstallerStarter spawn_installer() {
  return [](const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env) -> std::expected<void, std::string> {
    // These arrays only point into the strings of program, args and env, which stay alive through
    // the call. posix_spawn finds the end of each array by its null pointer.
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program keeps its stop signals blocked for its one waiter; the
    // installer gets them as any program does.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The signal mask set above takes effect only with its flag. SETSID puts the installer into a
    // session of its own, so it is not tied to the session of the program that is about to close.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number directly, so rc is used here and not errno.
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return {};
  };
}

// Gives the installer the current folder only if that folder holds an "uninstall.exe"; otherwise
// no argument is passed. Trailing separators are stripped, so "/opt/app/" becomes "/D=/opt/app".
std::optional<std::string> install_dir_argument(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  std::string text = folder->string();
  if (!utf8_valid(text) || text.find('"') != std::string::npos) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*folder / "uninstall.exe", ec)) return std::nullopt;
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  // Empty, or separators alone: no folder the installer could take.
  if (text.empty()) return std::nullopt;
  return "/D=" + text;
}

std::expected<Json, ApiError> install_update(CoreState& core, const std::string& version, const UpdaterSetup& setup,
                                             const InstallerStarter& start, const std::optional<fs::path>& program_dir) {
  // The signature check is left out here on purpose and done below, so that a bad signature also
  // leads to the downloaded installer being deleted.
  auto got = fetch_signed_feed(core, setup, false);
  if (!got) return std::unexpected(got.error());
  auto installer = installer_path(core.data_dir, version);
  if (!installer) return std::unexpected(update_bad());
  const Feed& feed = got->feed;
  // The cheap comparison comes first and the file is hashed only if version and signature hold. If
  // the feed has moved on to another version since the download, this fails as well: the installer
  // is deleted and has to be downloaded again.
  bool ok = trim_white_space(version) == trim_white_space(feed.version) && verify_update_signature(feed, got->key);
  if (ok) {
    auto digest = update_file_sha256(*installer);
    ok = digest && *digest == lower_trimmed(feed.sha256);
  }
  if (!ok) return std::unexpected(discard_bad_download(core, *installer, "安装前核对没通过"));
  log_activity(core, "info", "update", std::nullopt,
               bilingual_text(fill_template("打开新版本 {} 的安装向导，览匣随后关闭", {version}),
                              fill_template("Opening the setup wizard for version {}; Morvanta will close next",
                                            {version})));
  // Verified content: only its owner may run or change it.
  if (::chmod(installer->c_str(), 0700) != 0) return std::unexpected(io_error(std::strerror(errno)));
  std::vector<std::string> args;
  if (auto dir = install_dir_argument(program_dir)) args.push_back(std::move(*dir));
  // Success means only that the process was started; how the installation goes is not known here.
  if (auto r = start(installer->string(), args, environment_without_qv()); !r)
    return std::unexpected(io_error(r.error()));
  return Json::object({{"launched", Json(true)}, {"path", Json(installer->string())}});
}

}  // namespace qv
