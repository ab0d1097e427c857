// The updater's rules, its settings commands and the check against a loopback
// HTTPS peer serving feeds signed with the test's own key.
#include "qv-core/maintenance/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "qv-base/utf8.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/maintenance/maintenance_install.h"
#include "qv-core/maintenance/update_download.h"
#include "qv-core/maintenance/update_rules.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/tests/maintenance/update_peer.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;

// As long as a SHA-256 digest in hex. The feed tests need only its form, as no installer is
// fetched against it.
const std::string kDigest(64, 'a');

// Blanks around the text, a run of v or V, a plus sign and leading zeros are accepted, but there
// must be exactly three numbers. The last case is 2^64, one more than a 64-bit unsigned number
// holds.
TEST(UpdateRules, VersionTextsAndOrder) {
  struct Case {
    const char* text;
    std::optional<UpdateVersion> want;
  } cases[] = {
      {" 1.9.0 ", UpdateVersion{1, 9, 0}}, {"v1.9.0", UpdateVersion{1, 9, 0}},  {"VvV1.9.0", UpdateVersion{1, 9, 0}},
      {"+1.+9.0", UpdateVersion{1, 9, 0}}, {"01.9.0", UpdateVersion{1, 9, 0}},  {"1.9", std::nullopt},
      {"1.9.0.1", std::nullopt},           {"1.9.0-beta", std::nullopt},        {"1..0", std::nullopt},
      {"1.9.", std::nullopt},              {"", std::nullopt},                  {"1.9.-0", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_version(c.text), c.want) << c.text;
  // Parts compare as numbers: as text, "1.10.0" would sort before "1.9.0".
  EXPECT_GT(*parse_update_version("1.10.0"), *parse_update_version("1.9.0"));
  EXPECT_GT(*parse_update_version("1.9.10"), *parse_update_version("1.9.9"));
  // The file name is built from the parsed version, so the "v" is gone from it, and a text that is
  // no version gives no path.
  EXPECT_EQ(installer_path("/d", "v1.10.0"), fs::path("/d/updates/morvanta-1.10.0-setup.exe"));
  EXPECT_FALSE(installer_path("/d", "1.10").has_value());
  // An odd number of digits or a character outside hex gives no bytes at all, while both letter
  // cases are read.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  EXPECT_EQ(hex_decode("0aFf"), (std::vector<uint8_t>{0x0a, 0xff}));
}

TEST(UpdateRules, SignatureCoversExactlyTheFourLines) {
  TestSigner signer;
  auto key = *hex_decode(signer.public_hex());
  // The version keeps its "v" and the digest is in upper case on purpose: the signed message takes
  // the version as written but the digest in lower case.
  Feed feed{"v1.10.0", "https://x/i.exe", std::string(64, 'A'), 1024, Json::object(), ""};
  std::string lower(64, 'a');
  EXPECT_EQ(update_signed_message(feed.version, feed.sha256, feed.size),
            "morvanta-update/1\nv1.10.0\n" + lower + "\n1024");
  struct Case {
    const char* what;
    std::string signed_text;
    bool verifies;
  } cases[] = {
      {"the four lines", "morvanta-update/1\nv1.10.0\n" + lower + "\n1024", true},
      {"a final line feed", "morvanta-update/1\nv1.10.0\n" + lower + "\n1024\n", false},
      {"the normalised version", "morvanta-update/1\n1.10.0\n" + lower + "\n1024", false},
      {"an upper-case digest", "morvanta-update/1\nv1.10.0\n" + std::string(64, 'A') + "\n1024", false},
  };
  // The feed stays the same and only the signed text varies, so each row shows whether that one
  // variation still matches the message rebuilt from the feed.
  for (const auto& c : cases) {
    feed.sig = signer.sign_hex(c.signed_text);
    EXPECT_EQ(verify_update_signature(feed, key), c.verifies) << c.what;
  }
  // Puts the good signature back, so that each refusal below comes from the one thing changed
  // after it.
  feed.sig = signer.sign_hex(cases[0].signed_text);
  // One digit short, one digit long, and the right length with a character that is not hex.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    Feed f = feed;
    f.sha256 = bad;
    EXPECT_FALSE(verify_update_signature(f, key)) << bad;
  }
  Feed odd = feed;
  // Leaves 127 digits, an odd number that cannot be decoded to bytes.
  odd.sig.pop_back();
  EXPECT_FALSE(verify_update_signature(odd, key));
  // An Ed25519 public key has 32 bytes. One of 31 must give a plain false.
  EXPECT_FALSE(verify_update_signature(feed, std::vector<uint8_t>(31, 1)));
  TestSigner other;
  EXPECT_FALSE(verify_update_signature(feed, *hex_decode(other.public_hex())));
}

TEST(UpdateRules, FeedAddressComesFromTheTestSwitchThenTheLibraryThenTheBuild) {
  // This test build's label carries the test marker, so QV_UPDATE_URL counts here.
  unsetenv("QV_UPDATE_URL");
  // The library's address is used without its surrounding blanks and only when it is https. The
  // plain http one below falls back to the built-in address, as does having none.
  EXPECT_EQ(update_manifest_url(std::string(" https://127.0.0.1:9/f.json ")), "https://127.0.0.1:9/f.json");
  EXPECT_EQ(update_manifest_url(std::string("http://127.0.0.1:9/f.json")), std::string(built_in_update_url()));
  EXPECT_EQ(update_manifest_url(std::nullopt), std::string(built_in_update_url()));
  // With both set, the environment's address wins over the library's.
  setenv("QV_UPDATE_URL", "  https://127.0.0.1:7/t.json ", 1);
  EXPECT_EQ(update_manifest_url(std::string("https://127.0.0.1:9/f.json")), "https://127.0.0.1:7/t.json");
  // A blank value counts as not set, so the library's address is used again.
  setenv("QV_UPDATE_URL", "   ", 1);
  EXPECT_EQ(update_manifest_url(std::string("https://127.0.0.1:9/f.json")), "https://127.0.0.1:9/f.json");
  // The environment belongs to the whole process: left set, the switch would override the address
  // that UpdaterTest stores in the library.
  unsetenv("QV_UPDATE_URL");
}

// Runs real checks against the loopback peer. A test puts a feed in `feed_body`, then calls
// check() or reason(), which read the address from the library setting and fetch over TLS. `setup`
// carries the key and the current version, so a test can change either without another build.
class UpdaterTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // Has to come before peer.server(), which has nothing to refer to when the certificate could
    // not be made. A skip in SetUp also keeps the test body from running.
    if (!peer.ok()) GTEST_SKIP() << "no openssl program to make the test certificate";
    setup = {signer.public_hex(), "1.9.0"};
    // The body is read when a request comes in, so a test changes the feed by assigning
    // `feed_body` between two checks.
    peer.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++feed_hits;
      res.set_content(feed_body, "application/json");
    });
    // Redirects to itself without end, so only the client's own limit can finish the request.
    peer.server().Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(peer.url("/loop"));
    });
    use_url(peer.url("/latest.json"));
  }
  void use_url(const std::string& url) { ASSERT_TRUE(setting_put_string(db(), kSettingUpdateUrl, url).has_value()); }
  Json check(bool manual) { return check_for_update(*core, manual, setup); }
  // Gives "<offer>" whenever the answer has no reason text. That includes the answer of a
  // switched-off check, so tests of that state compare the whole JSON instead.
  std::string reason(bool manual) {
    Json r = check(manual);
    const Json* why = r.find("reason");
    return why && why->as_string() ? *why->as_string() : "<offer>";
  }

  UpdatePeer peer;
  TestSigner signer;
  UpdaterSetup setup;
  std::string feed_body;
  // Atomic because the handler counts on a server thread while the test reads it on its own.
  std::atomic<int> feed_hits{0};
};

TEST_F(UpdaterTest, NewerSignedFeedIsOfferedAndEverythingElseHasItsReason) {
  feed_body = signed_feed(signer, "1.10.0", kDigest, 4096, peer.url("/i.exe"));
  Json offer = check(false);
  // The whole answer is compared, which also shows that the url, the digest and the signature are
  // not passed on in the offer.
  EXPECT_EQ(json_write(offer),
            R"({"available":{"notes":{"en":"Faster search"},"size":4096,"version":"1.10.0"},"current":"1.9.0","enabled":true,"skipped":false})");
  EXPECT_EQ(logs().back().msg, "检查更新：有新版本 1.10.0（现在是 1.9.0）");

  // Three outcomes are told apart. A properly signed feed that is not newer, or whose version
  // cannot be read, is "latest". A readable feed whose signature does not hold is "bad_sig", even
  // for the 63-digit digest that was signed as it stands. A body that is not JSON, or has a
  // missing or mistyped field, is "offline".
  struct Case {
    const char* what;
    std::string body;
    const char* reason;
  } cases[] = {
      {"equal version", signed_feed(signer, "1.9.0", kDigest, 1, "u"), "latest"},
      {"older version", signed_feed(signer, "1.8.9", kDigest, 1, "u"), "latest"},
      {"not a version", signed_feed(signer, "1.10", kDigest, 1, "u"), "latest"},
      {"rc version", signed_feed(signer, "1.10.0-rc1", kDigest, 1, "u"), "latest"},
      {"bad signature", signed_feed(signer, "1.10.0", kDigest, 1, "u", std::string(128, '0')), "bad_sig"},
      {"signed by another key", signed_feed(TestSigner(), "1.10.0", kDigest, 1, "u"), "bad_sig"},
      {"63-digit digest", signed_feed(signer, "1.10.0", std::string(63, 'a'), 1, "u"), "bad_sig"},
      {"wrong type", R"({"version":"1.10.0","url":"u","size":"1","sha256":"aa","sig":"00"})", "offline"},
      {"fractional size", R"({"version":"1.10.0","url":"u","size":1.5,"sha256":"aa","sig":"00"})", "offline"},
      {"negative size", R"({"version":"1.10.0","url":"u","size":-1,"sha256":"aa","sig":"00"})", "offline"},
      {"no sig", R"({"version":"1.10.0","url":"u","size":1,"sha256":"aa"})", "offline"},
      {"not json", "<html>", "offline"},
  };
  for (const auto& c : cases) {
    feed_body = c.body;
    EXPECT_EQ(reason(true), c.reason) << c.what;
  }
  // A bad signature is a failed check with its own warning, never "latest".
  feed_body = cases[4].body;
  // The body is row 4 of the table, the bad signature, so a row added above it would shift this
  // index.
  EXPECT_EQ(reason(false), "bad_sig");
  EXPECT_EQ(logs().back().level, "warn");
  EXPECT_EQ(logs().back().msg, "检查更新：版本说明 1.10.0 的签名对不上，当作没有新版，不提示");
  feed_body = "<html>";
  (void)check(false);
  EXPECT_EQ(logs().back().level, "info");
  // rfind with position 0 tests for a prefix. Only the start is compared because the parser's own
  // detail follows it.
  EXPECT_EQ(logs().back().msg.rfind("检查更新：没读到版本说明（格式不对：", 0), 0u) << logs().back().msg;
}

TEST_F(UpdaterTest, AKeyTextThatIsNot32BytesSwitchesUpdatesOff) {
  feed_body = signed_feed(signer, "1.10.0", kDigest, 4096, peer.url("/i.exe"));
  const std::string key = signer.public_hex();
  // With 64 digits for 32 bytes, the 62 and 66 digit rows below are 31 and 33 bytes, one off on
  // either side.
  ASSERT_EQ(key.size(), 64u);
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  } cases[] = {
      {"empty", "", false},           {"not hex", "zz", false},           {"62 digits", key.substr(0, 62), false},
      {"64 digits", key, true},       {"66 digits", key + "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setup.key_hex = c.text;
    // Both counts are taken before the check, so the comparisons below see only what this row
    // caused.
    const size_t logged = logs().size();
    const int hits = feed_hits;
    EXPECT_EQ(get_update_state(*core, setup).find("available_in_build")->as_bool(), c.usable);
    EXPECT_EQ(reason(false), c.usable ? "<offer>" : "no_key");
    // The rest holds only for a build without a usable key. With the good key a request is made.
    if (c.usable) continue;
    // No key: no request, no log line on each look, and no download or install.
    EXPECT_EQ(feed_hits, hits);
    EXPECT_EQ(logs().size(), logged);
    EXPECT_EQ(download_update(*core, setup).error().code, "E_UPDATE_OFF");
    // Stands in for the program starter. It fails the test if called, so the refusal must come
    // before anything is started.
    auto never = [](const std::string&, const std::vector<std::string>&,
                    const std::vector<std::string>&) -> std::expected<void, std::string> {
      ADD_FAILURE() << "an installer was started";
      return {};
    };
    EXPECT_EQ(install_update(*core, "1.10.0", setup, never, std::nullopt).error().code, "E_UPDATE_OFF");
  }
}

TEST_F(UpdaterTest, FeedSizeLimitRedirectLoopsAndUnreachablePeers) {
  // Padding after the object keeps the signed fields and grows the body to the exact size.
  std::string base = signed_feed(signer, "1.10.0", kDigest, 1, "u");
  // Blanks after the object are valid JSON, and the signature covers field values, not the text of
  // the body, so the feed stays good at exactly the limit.
  feed_body = base + std::string(kFeedMaxBytes - base.size(), ' ');
  ASSERT_EQ(feed_body.size(), 65'536u);
  EXPECT_EQ(reason(false), "<offer>");
  // One byte more, 65,537 in all, and the same feed is refused.
  feed_body += " ";
  EXPECT_EQ(reason(false), "offline");
  EXPECT_EQ(logs().back().msg, "检查更新：没读到版本说明（版本说明文件太大），这次不提示");

  // Ten megabytes that travel gzip-compressed as a few kilobytes: the limit
  // applies to the decoded bytes.
  feed_body = base + std::string(10'000'000, ' ');
  EXPECT_EQ(reason(false), "offline");
  EXPECT_EQ(logs().back().msg, "检查更新：没读到版本说明（版本说明文件太大），这次不提示");

  use_url(peer.url("/loop"));
  EXPECT_EQ(reason(false), "offline");
  use_url(peer.url("/missing.json"));  // status 404
  EXPECT_EQ(reason(false), "offline");
  // Nothing normally listens on port 1, so the connection itself fails, unlike the 404 above,
  // where the peer did answer.
  use_url("https://127.0.0.1:1/latest.json");
  EXPECT_EQ(reason(false), "offline");
  // Plain http from the library setting is not used; with no other address there is nothing to read.
  use_url("http://127.0.0.1:1/latest.json");
  EXPECT_EQ(reason(false), "offline");
  // Checked over all lines logged so far, as the failure messages carry details of differing
  // length.
  for (const auto& e : logs()) EXPECT_LE(utf8_length(e.msg), 400u);
}

TEST_F(UpdaterTest, SettingsSkipsAndSwitchingOff) {
  EXPECT_EQ(json_write(get_update_state(*core, setup)),
            R"({"available_in_build":true,"current":"1.9.0","on":true,"skip":null})");
  feed_body = signed_feed(signer, "1.10.0", kDigest, 1, "u");

  // The version is stored without its blanks but with its "v". It still matches the feed's
  // "1.10.0" below, so the comparison is by version and not by text.
  ASSERT_TRUE(skip_update_version(*core, "  v1.10.0 ").has_value());
  EXPECT_EQ(setting_get_string(db(), kSettingUpdateSkip), "v1.10.0");
  EXPECT_EQ(reason(false), "skipped");
  // A check asked for by hand still shows the skipped version, marked as such, where the automatic
  // one holds it back.
  Json manual = check(true);
  EXPECT_EQ(manual.find("skipped")->as_bool(), true);
  // Skipping covers that one version: 1.11.0 is offered again by the automatic check.
  feed_body = signed_feed(signer, "1.11.0", kDigest, 1, "u");
  EXPECT_EQ(check(false).find("skipped")->as_bool(), false);
  // A refused text comes back as the error's message and, as checked after the loop, leaves the
  // stored skip alone.
  for (const char* bad : {"1.10", ""}) {
    auto r = skip_update_version(*core, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "bad_version");
    EXPECT_EQ(r.error().msg, bad);
  }
  EXPECT_EQ(setting_get_string(db(), kSettingUpdateSkip), "v1.10.0");
  // Written straight to the setting, since skip_update_version() would refuse such a text.
  ASSERT_TRUE(setting_put_string(db(), kSettingUpdateSkip, "someday").has_value());
  EXPECT_EQ(reason(false), "skipped");  // an unreadable skip hides every automatic offer

  // Through the commands: only JSON true switches checks on.
  CoreServices s = default_core_services();
  // The maintenance services go into a separate set first. Only the two update commands are copied
  // to the fixture's `svc`, and its other services stay as they were.
  install_maintenance(s);
  svc.update_set = s.command.update_set;
  svc.update_get = s.command.update_get;
  // The command answers with the resulting state, so the text "true", the number 1 and a missing
  // field all read back as false.
  for (const char* on : {R"({"on":"true"})", R"({"on":1})", "{}"}) EXPECT_EQ(text("update.set", on), "false") << on;
  EXPECT_EQ(text("update.set", R"({"on":true})"), "true");
  // An empty request after a true one switches checks off again, and the lines below rely on that
  // state.
  EXPECT_EQ(text("update.set", R"({})"), "false");
  fs::create_directories(dir.path() / "updates");
  // An installer older than 1.9.0, which a check that is switched on would clear. Its survival
  // shows that a switched-off check touches no files.
  std::ofstream(dir.path() / "updates" / "morvanta-1.8.0-setup.exe") << "old";
  int hits = feed_hits;
  // Even a check asked for by hand makes no request while checks are off, as the unchanged hit
  // count shows.
  EXPECT_EQ(json_write(check(true)), R"({"available":null,"current":"1.9.0","enabled":false})");
  EXPECT_EQ(feed_hits, hits);
  EXPECT_TRUE(fs::exists(dir.path() / "updates" / "morvanta-1.8.0-setup.exe"));

  setup.key_hex = "not hex";
  // Checks have to be on again first: switched off, the answer would have no reason, and "no_key"
  // could not be seen.
  ASSERT_TRUE(set_update_check(*core, true).has_value());
  EXPECT_EQ(reason(true), "no_key");
  EXPECT_EQ(get_update_state(*core, setup).find("available_in_build")->as_bool(), false);
}

// With 1.9.0 running, files of that version or older go, and a .part file follows the same rule as
// a finished one. "latest" fits the name pattern but is no version, so it goes too. Names outside
// the pattern stay, such as morvanta-1.10.0.exe, which lacks "-setup".
TEST_F(UpdaterTest, CheckClearsInstallersThatAreNoLongerNewer) {
  fs::path u = dir.path() / "updates";
  fs::create_directories(u);
  struct Case {
    const char* name;
    bool stays;
  } cases[] = {
      {"morvanta-1.9.0-setup.exe", false},      {"morvanta-1.8.2-setup.exe.part", false},
      {"morvanta-1.10.0-setup.exe", true},      {"morvanta-1.10.0-setup.exe.part", true},
      {"morvanta-latest-setup.exe", false},     {"other-setup.exe", true},
      {"morvanta-1.10.0.exe", true},
  };
  for (const auto& c : cases) std::ofstream(u / c.name) << "x";
  // The feed is unreadable on purpose: clearing depends on the running version and must not need a
  // good answer from the peer.
  feed_body = "<html>";
  (void)check(false);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(u / c.name), c.stays) << c.name;
}

}  // namespace
}  // namespace qv::testing
