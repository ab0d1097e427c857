// Installer download and start against a loopback HTTPS peer: verified
// downloads, reuse, cut transfers, refused sizes and bodies, bad signatures,
// two downloads at once, the install-folder argument, and a real start of a
// stand-in installer that must not see the program's QV_ variables.
#include "qv-core/maintenance/update_download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "qv-base/utf8.h"
#include "qv-core/core/settings.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/tests/maintenance/update_peer.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return to_hex(d, sizeof d);
}

// A file that does not exist gives an empty string and no error. The wait loop for the started
// installer relies on this.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Members are public because the case tables change the fixture through an UpdateDownload
// reference. The peer serves a signed feed and the installer it points to; a test sets both with
// offer() and then calls the real download and install functions.
class UpdateDownload : public CommandsTest {
 public:
  void SetUp() override {
    CommandsTest::SetUp();
    // GTEST_SKIP returns from SetUp, and the test body is then not run, so nothing below is
    // reached without a working peer.
    if (!peer.ok()) GTEST_SKIP() << "no openssl program to make the test certificate";
    // The running version is 1.9.0 and the default offer is 1.10.0: higher when compared as
    // numbers, lower when compared as text.
    setup = {signer.public_hex(), "1.9.0"};
    installer_body = std::string(300'000, 'i');
    peer.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads, while offer() replaces these texts from the test's
      // thread, so both take the lock.
      std::lock_guard g(mu);
      res.set_content(feed_body, "application/json");
    });
    peer.server().Get("/i.exe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      ++installer_hits;
      // Without a Range header this records an empty string, which stands for a request from byte
      // 0.
      ranges.push_back(req.get_header_value("Range"));
      std::string body = served;
      // The flag is cleared at once, so one request is cut and the next gets the whole body.
      size_t cut = cut_next ? body.size() / 2 : body.size();
      cut_next = false;
      // The full size is announced even for a cut transfer, so that the client can notice the
      // loss. The body is captured by value because the provider is still called after the handler
      // has returned and released the lock.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // the connection drops mid-body
                                 // At most 16 KiB go out per call, and never past the cut. For
                                 // 300,000 bytes the cut is at 150,000: nine full pieces reach
                                 // 147,456, the tenth sends 2,544, and the next call returns
                                 // false.
                                 size_t n = std::min<size_t>({cut - offset, length, 16 * 1024});
                                 sink.write(body.data() + offset, n);
                                 return true;
                               });
    });
    ASSERT_TRUE(setting_put_string(db(), kSettingUpdateUrl, peer.url("/latest.json")).has_value());
    offer(installer_body);
  }
  // Serves `body` as the installer under a feed signed for it.
  void offer(const std::string& body, std::optional<uint64_t> size = std::nullopt, std::string version = "1.10.0",
             std::optional<std::string> sig = std::nullopt) {
    std::lock_guard g(mu);
    served = body;
    // Hash and size come from installer_body and not from the body served. Passing another body
    // therefore gives a properly signed feed with a download that does not match it.
    feed_body = signed_feed(signer, version, sha_hex(installer_body), size.value_or(installer_body.size()),
                            peer.url("/i.exe"), sig);
  }
  fs::path updates() const { return dir.path() / "updates"; }
  fs::path installer() const { return updates() / "morvanta-1.10.0-setup.exe"; }
  // The bytes gather under this name, and the tests expect it to be gone after a success as well
  // as after a refusal.
  fs::path part() const { return updates() / "morvanta-1.10.0-setup.exe.part"; }

  UpdatePeer peer;
  TestSigner signer;
  UpdaterSetup setup;
  std::mutex mu;
  std::string feed_body, served, installer_body;
  // Atomic because the tests read it without taking the lock.
  std::atomic<int> installer_hits{0};
  std::vector<std::string> ranges;
  bool cut_next = false;
};

TEST_F(UpdateDownload, VerifiedDownloadIsReusedAndStartsWithoutQvVariables) {
  // The stand-in installer writes its arguments and environment where the test
  // can read them; the program folder is an installed copy.
  fs::path seen = dir.path() / "seen-env.txt";
  // The script writes to a .tmp file and renames it, so the test does not see a half-written
  // result under the final name.
  installer_body = "#!/bin/sh\n{ echo \"args:$*\"; env; } > '" + seen.string() + ".tmp'; mv '" + seen.string() +
                   ".tmp' '" + seen.string() + "'\n";
  const fs::path program = dir.path() / "Program Files" / "Morvanta";
  fs::create_directories(program);
  // This file is what marks the folder as an installed copy; without it no /D= argument would be
  // passed.
  std::ofstream(program / "uninstall.exe") << "x";
  // SetUp signed the feed for the earlier body, so the new script needs a feed with its own hash
  // and size.
  offer(installer_body);
  auto r = download_update(*core, setup);
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(json_write(*r), R"({"path":")" + installer().string() + R"(","version":"1.10.0"})");
  EXPECT_EQ(read_all(installer()), installer_body);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(logs().back().msg, "下载新版本 1.10.0：" + std::to_string(installer_body.size()) + " 字节，SHA-256 和签名都对上了");
  size_t logged = logs().size();
  auto again = download_update(*core, setup);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *r);
  // The second call gave the same answer from the file on disk: the installer was not requested
  // again, and no further log line was written.
  EXPECT_EQ(installer_hits, 1);
  EXPECT_EQ(logs().size(), logged);

  setenv("QV_DATA_DIR", "/should/not/leak", 1);
  // The lower-case name shows that the prefix is matched without regard to case when variables are
  // removed.
  setenv("qv_lower", "x", 1);
  // The folder is passed with a trailing slash, which must be gone in the argument the installer
  // receives.
  auto started = install_update(*core, "1.10.0", setup, spawn_installer(), fs::path(program.string() + "/"));
  unsetenv("QV_DATA_DIR");
  unsetenv("qv_lower");
  ASSERT_TRUE(started.has_value()) << started.error().msg;
  EXPECT_EQ(json_write(*started), R"({"launched":true,"path":")" + installer().string() + R"("})");
  struct stat st{};
  ASSERT_EQ(::stat(installer().c_str(), &st), 0);
  // The installer has to be executable to start, and it is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The started program runs on its own, so the test polls for its output: 2400 waits of 25 ms
  // allow up to 60 seconds.
  for (int i = 0; i < 2400 && read_all(seen).find("PATH=") == std::string::npos; ++i) std::this_thread::sleep_for(25ms);
  std::string env = read_all(seen);
  // rfind with position 0 tests for a beginning. The newline right after the folder shows that /D=
  // was the only argument, and the space in "Program Files" arrived without quotes.
  EXPECT_EQ(env.rfind("args:/D=" + program.string() + "\n", 0), 0u) << env.substr(0, 200);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("QV_DATA_DIR"), std::string::npos);
  EXPECT_EQ(env.find("qv_lower"), std::string::npos);
}

// A transfer cut while the body is read is a rejected download: its bytes are
// deleted, one warning says why, and the next download starts from byte 0.
TEST_F(UpdateDownload, ACutTransferIsRejectedAndTheNextStartsAfresh) {
  cut_next = true;
  auto cut = download_update(*core, setup);
  ASSERT_FALSE(cut.has_value());
  // A transfer that breaks off halfway counts as a bad download. E_UPDATE_OFFLINE is the code for
  // an address that does not answer, as tested further down.
  EXPECT_EQ(cut.error().code, "E_UPDATE_BAD");
  EXPECT_EQ(cut.error().key, "err.update.bad");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(installer()));
  const std::string logged = logs().back().msg;
  EXPECT_EQ(logged.rfind("下载新版本：下载中断（", 0), 0u) << logged;
  EXPECT_NE(logged.find("），已删掉下载的文件，没有安装"), std::string::npos) << logged;
  EXPECT_EQ(logs().back().level, "warn");

  auto done = download_update(*core, setup);
  ASSERT_TRUE(done.has_value()) << logs().back().msg;
  // Two requests were made, and neither carried a Range header.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", ""})) << "no part of a cut transfer is asked for again";
  EXPECT_EQ(read_all(installer()), installer_body);
}

TEST(UpdateInstallFolder, OnlyAnInstalledCopyWithAPlainPathNamesItsFolder) {
  ScratchDir dir;
  const fs::path installed = dir.path() / "Morvanta";
  const fs::path loose = dir.path() / "loose";
  const fs::path quoted = dir.path() / "a\"b";
  for (const auto& f : {installed, loose, quoted}) fs::create_directories(f);
  std::ofstream(installed / "uninstall.exe") << "x";
  std::ofstream(quoted / "uninstall.exe") << "x";
  struct Case {
    const char* what;
    std::optional<fs::path> folder;
    std::optional<std::string> want;
  } const cases[] = {
      {"no program folder", std::nullopt, std::nullopt},
      {"an installed copy", installed, "/D=" + installed.string()},
      {"trailing separators dropped", fs::path(installed.string() + "//"), "/D=" + installed.string()},
      {"no uninstall.exe", loose, std::nullopt},
      {"a double quote in the path", quoted, std::nullopt},
      {"an empty path", fs::path(), std::nullopt},
      {"separators alone", fs::path("/"), std::nullopt},
  };
  // Separators are stripped before the path is judged: two slashes at the end leave the plain
  // folder, while "/" alone leaves nothing and gives no argument. The folder with a quote does
  // hold an uninstall.exe, so it is the quote that rules it out.
  for (const auto& c : cases) EXPECT_EQ(install_dir_argument(c.folder), c.want) << c.what;
}

TEST_F(UpdateDownload, RefusedFeedsAndBodiesLeaveNoInstallerBehind) {
  struct Case {
    const char* what;
    std::function<void(UpdateDownload&)> set;
    const char* code;
    bool requested;       // the installer was asked for
    const char* log_msg;  // the warning logged, when the body was rejected
  };
  // The first four cases fail on the feed, so the installer is not requested. The last three have
  // a valid feed and fail on the body: one byte added gives 300,001, one removed gives 299,999,
  // and the changed body keeps the right size so that the hash comparison is what refuses it. The
  // size case is one byte above 1 GiB.
  const Case cases[] = {
      {"bad signature", [](UpdateDownload& t) { t.offer(t.installer_body, std::nullopt, "1.10.0", std::string(128, '0')); },
       "E_UPDATE_BAD", false, nullptr},
      {"size 0", [](UpdateDownload& t) { t.offer(t.installer_body, 0); }, "E_UPDATE_BAD", false, nullptr},
      {"size over 1 GiB", [](UpdateDownload& t) { t.offer(t.installer_body, (1ull << 30) + 1); }, "E_UPDATE_BAD", false,
       nullptr},
      {"same version", [](UpdateDownload& t) { t.offer(t.installer_body, std::nullopt, "1.9.0"); }, "E_UPDATE_BAD", false,
       nullptr},
      {"one byte too many", [](UpdateDownload& t) { t.offer(t.installer_body + "x"); }, "E_UPDATE_BAD", true,
       "下载新版本：大小对不上（应为 300000 字节，实际 300001），已删掉下载的文件，没有安装"},
      {"short body", [](UpdateDownload& t) { t.offer(t.installer_body.substr(1)); }, "E_UPDATE_BAD", true,
       "下载新版本：大小对不上（应为 300000 字节，实际 299999），已删掉下载的文件，没有安装"},
      {"changed bytes", [](UpdateDownload& t) { t.offer(std::string(300'000, 'j')); }, "E_UPDATE_BAD", true,
       "下载新版本：SHA-256 对不上，已删掉下载的文件，没有安装"},
  };
  for (const auto& c : cases) {
    // The counter runs on through all the cases, so each compares it with its value from before
    // the call.
    int hits = installer_hits;
    c.set(*this);
    auto r = download_update(*core, setup);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(installer_hits > hits, c.requested) << c.what;
    if (c.log_msg) {
      EXPECT_EQ(logs().back().msg, c.log_msg) << c.what;
    }
    EXPECT_FALSE(fs::exists(installer())) << c.what;
    EXPECT_FALSE(fs::exists(part())) << c.what;
  }
  // An installer address nobody answers.
  {
    std::lock_guard g(mu);
    // This feed is correctly signed and still served by the peer. The failure can therefore come
    // just from the installer's address, where port 1 on the loopback is not expected to answer.
    feed_body = signed_feed(signer, "1.10.0", sha_hex(installer_body), installer_body.size(),
                            "https://127.0.0.1:1/i.exe");
  }
  auto off = download_update(*core, setup);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().code, "E_UPDATE_OFFLINE");
  // The reason is limited in characters and not in bytes, which matters for texts that are not
  // ASCII.
  EXPECT_LE(utf8_length(*off.error().args.find("reason")->as_string()), 160u);
  EXPECT_FALSE(fs::exists(part()));
  // This is not hexadecimal, so there is no usable public key. Updates then count as switched off,
  // for the download and for the install.
  setup.key_hex = "zz";
  EXPECT_EQ(download_update(*core, setup).error().code, "E_UPDATE_OFF");
  EXPECT_EQ(install_update(*core, "1.10.0", setup, spawn_installer(), std::nullopt).error().code, "E_UPDATE_OFF");
}

TEST_F(UpdateDownload, InstallChecksAgainAndNeverStartsAnUnverifiedFile) {
  ASSERT_TRUE(download_update(*core, setup).has_value());
  std::vector<std::string> started;
  // This starter notes the path and reports success without running anything, so the test can tell
  // whether an install got as far as the start.
  InstallerStarter record = [&](const std::string& p, const std::vector<std::string>&,
                               const std::vector<std::string>&) -> std::expected<void, std::string> {
    started.push_back(p);
    return {};
  };
  // Not a version: nothing deleted, nothing started.
  EXPECT_EQ(install_update(*core, "1.10", setup, record, std::nullopt).error().code, "E_UPDATE_BAD");
  EXPECT_TRUE(fs::exists(installer()));
  // Changed on disk after the download.
  { std::ofstream(installer(), std::ios::app) << "tampered"; }
  EXPECT_EQ(install_update(*core, "1.10.0", setup, record, std::nullopt).error().code, "E_UPDATE_BAD");
  EXPECT_FALSE(fs::exists(installer()));
  EXPECT_EQ(logs().back().msg, "下载新版本：安装前核对没通过，已删掉下载的文件，没有安装");
  // The server moved on to another version after the download.
  ASSERT_TRUE(download_update(*core, setup).has_value());
  // The bytes on disk still match their hash; what differs is the version now offered. The install
  // asks the feed again, refuses the older file and deletes it.
  offer(installer_body, std::nullopt, "1.11.0");
  EXPECT_EQ(install_update(*core, "1.10.0", setup, record, std::nullopt).error().code, "E_UPDATE_BAD");
  EXPECT_FALSE(fs::exists(installer()));
  // A bad signature is never installed either.
  offer(installer_body, std::nullopt, "1.10.0", std::string(128, '0'));
  EXPECT_EQ(install_update(*core, "1.10.0", setup, record, std::nullopt).error().code, "E_UPDATE_BAD");
  EXPECT_TRUE(started.empty());
}

TEST_F(UpdateDownload, TwoDownloadsAtOnceFetchTheInstallerOnce) {
  // Both start as errors, so a thread that stored no result would fail the checks below. Each
  // thread writes its own variable, and these are read after the joins.
  std::expected<Json, ApiError> a = std::unexpected(ApiError{}), b = std::unexpected(ApiError{});
  std::thread t1([&] { a = download_update(*core, setup); });
  std::thread t2([&] { b = download_update(*core, setup); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value()) << a.error().msg;
  ASSERT_TRUE(b.has_value()) << b.error().msg;
  EXPECT_EQ(*a, *b);
  // The later caller must end up with the file fetched by the earlier one; two parallel transfers
  // would also write to the same .part file.
  EXPECT_EQ(installer_hits, 1);
  EXPECT_EQ(read_all(installer()), installer_body);
}

}  // namespace
}  // namespace qv::testing
