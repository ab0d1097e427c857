// Component downloads against a loopback HTTPS peer: trusted addresses and
// mirror candidates, resumed and restarted transfers, refused answers and
// bodies with what they leave on disk, a pause mid-body and its resumption,
// files already in place, and kits on drives tried first.
#include "qv-core/engine/download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "qv-core/core/core.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/install_progress.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/tests/engine/download_peer.h"
#include "qv-core/tests/engine/sha_hex.h"
#include "qv-core/tests/platform/held_drive.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

enum class Mode {
  Ok,                 // full length known, ranges answered with 206
  IgnoreRange,        // the whole body again as 200, chunked
  Status404,
  Status416,
  RedirectHttp,       // to the same path over plain http
  RedirectUntrusted,  // to /c/ (which serves) on a host the download does not trust
  LongChunked,        // one byte too many, no declared length
  LongDeclared,       // one byte too many, declared
  ShortDeclared,      // one byte too few, declared
  ShortChunked,       // one byte too few, no declared length
  Tampered,           // the right length, other bytes
  Stall,              // half the body, then nothing until released
};

class Download : public CommandsTest {
 public:
  void SetUp() override {
    CommandsTest::SetUp();
    if (!peer.ok()) GTEST_SKIP() << "no openssl program to make the test certificate";
    body = make_body(200'000);
    peer.server().Get(R"(/(a|b|c)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Mode m;
      std::string content;
      {
        std::lock_guard g(mu);
        requests.push_back(req.path + " " + req.get_header_value("Range"));
        m = modes.contains(req.path) ? modes[req.path] : Mode::Status404;
        content = body;
      }
      serve(m, content, req, res);
    });
    peer.start();
    policy.trusted_hosts = {"127.0.0.1"};
    policy.port = static_cast<uint16_t>(peer.port());
    policy.ca_bundle = peer.ca_file();
    policy.connect_timeout = 5s;
    policy.read_timeout = 5s;
    item = {peer.url("/a/f.bin"), sha_hex(body), dir.path() / "engine" / "downloads" / "f.bin", body.size()};
  }
  void TearDown() override {
    release.store(true);
    CommandsTest::TearDown();
  }

  std::string damaged() const {
    std::string d = body;
    d[d.size() / 2] ^= 1;
    return d;
  }
  static std::string make_body(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }

  void serve(Mode m, const std::string& content, const httplib::Request& req, httplib::Response& res) {
    auto chunked = [&res](std::string b) {
      res.status = 200;  // whatever the request's Range said
      res.set_chunked_content_provider("application/octet-stream", [b](size_t off, httplib::DataSink& sink) {
        if (off >= b.size()) {
          sink.done();
          return true;
        }
        sink.write(b.data() + off, std::min<size_t>(b.size() - off, 16 * 1024));
        return true;
      });
    };
    auto sized = [&res](std::string b) { res.set_content(std::move(b), "application/octet-stream"); };
    switch (m) {
      case Mode::Ok: return sized(content);
      case Mode::IgnoreRange: return chunked(content);
      case Mode::Status404: res.status = 404; return;
      case Mode::Status416: res.status = 416; return;
      case Mode::RedirectHttp: return res.set_redirect("http://127.0.0.1:" + std::to_string(peer.port()) + req.path);
      case Mode::RedirectUntrusted: return res.set_redirect(peer.url("/c/" + req.path.substr(3), "localhost"));
      case Mode::LongChunked: return chunked(content + "x");
      case Mode::LongDeclared: return sized(content + "x");
      case Mode::ShortDeclared: return sized(content.substr(1));
      case Mode::ShortChunked: return chunked(content.substr(1));
      case Mode::Tampered: {
        std::string t = content;
        t.back() ^= 1;
        return sized(t);
      }
      case Mode::Stall:
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [this, content](size_t off, size_t len, httplib::DataSink& sink) {
                                   const size_t half = content.size() / 2;
                                   if (off < half) {
                                     sink.write(content.data() + off, std::min({half - off, len, size_t{16384}}));
                                     return true;
                                   }
                                   while (!release.load() && sink.is_writable()) std::this_thread::sleep_for(10ms);
                                   return false;
                                 });
        return;
    }
  }

  void set_mode(const std::string& path, Mode m) {
    std::lock_guard g(mu);
    modes[path] = m;
  }
  std::vector<std::string> take_requests() {
    std::lock_guard g(mu);
    return std::exchange(requests, {});
  }
  Answer<void> fetch(const std::vector<std::string>& kits = {}) {
    return fetch_engine_files(*core, {item}, item.bytes, kits, policy);
  }
  fs::path part() const { return item.dest.string() + ".part"; }
  fs::path ok_marker() const { return item.dest.string() + ".ok"; }
  uint64_t done_bytes() { return engine_install_progress(*core).done; }
  void reset_progress() {
    std::lock_guard g(core->engine.get().progress_mu);
    core->engine.get().progress = {};
  }

  DownloadPeer peer;
  DownloadPolicy policy;
  DownloadItem item;
  std::string body;
  std::mutex mu;
  std::map<std::string, Mode> modes;
  std::vector<std::string> requests;
  std::atomic<bool> release{false};
};

TEST(DownloadRules, TrustedAddressesAndCandidates) {
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://files.pythonhosted.org/packages/ab/x.whl", true},
      {"https://FILES.PythonHosted.org/packages/x.whl", true},
      {"https://files.pythonhosted.org:443/packages/x.whl", true},
      {"https://files.pythonhosted.org:8443/packages/x.whl", false},
      {"http://files.pythonhosted.org/packages/x.whl", false},
      {"https://cdn-lfs.huggingface.co/repo/model.onnx", true},
      {"https://cas-bridge.xet.hf.co/x", true},
      {"https://evilhuggingface.co/x", false},
      {"https://huggingface.co.evil.com/x", false},
      {"https://example.com/x", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_download_url(c.url), c.trusted) << c.url;

  using V = std::vector<std::string>;
  EXPECT_EQ(download_candidates("https://files.pythonhosted.org/packages/ab/x.whl"),
            (V{"https://files.pythonhosted.org/packages/ab/x.whl", "https://pypi.tuna.tsinghua.edu.cn/packages/ab/x.whl",
               "https://mirrors.aliyun.com/pypi/packages/ab/x.whl"}));
  EXPECT_EQ(download_candidates("https://www.python.org/ftp/python/3.11.9/p.zip"),
            (V{"https://www.python.org/ftp/python/3.11.9/p.zip",
               "https://registry.npmmirror.com/-/binary/python/3.11.9/p.zip"}));
  EXPECT_EQ(download_candidates("https://huggingface.co/m/resolve/main/model.onnx"),
            (V{"https://huggingface.co/m/resolve/main/model.onnx", "https://hf-mirror.com/m/resolve/main/model.onnx"}));
  EXPECT_EQ(download_candidates(""), V{""});
}

// Each answer starts from a `.part` of the first 1,000 bytes left by an earlier
// run, which the request asks to continue.
TEST_F(Download, AnswersAndWhatTheyLeaveOnDisk) {
  struct Case {
    Mode mode;
    std::string last_error;  // "" for success; "{url}" and "{final}" filled in; a trailing "*" matches any rest
    bool part_kept;
    std::string range;  // the Range the request carried
  } cases[] = {
      {Mode::Ok, "", false, "bytes=1000-"},
      {Mode::IgnoreRange, "", false, "bytes=1000-"},
      {Mode::Status404, "{url}：*", true, "bytes=1000-"},
      {Mode::Status416, "{url}：续传位置不对，已清掉重下", false, "bytes=1000-"},
      {Mode::RedirectHttp, "{url}：*", true, "bytes=1000-"},
      {Mode::RedirectUntrusted, "{url}：最终跳转到非可信 HTTPS 主机（{final}），已删除未完成文件", false, "bytes=1000-"},
      {Mode::LongChunked, "{url}：下载响应无效（响应超过清单字节上限），已删除未完成文件", false, "bytes=1000-"},
      {Mode::LongDeclared, "{url}：响应声明 199001 字节，超过剩余清单上限 199000 字节，已删除", false, "bytes=1000-"},
      {Mode::ShortDeclared, "{url}：响应声明 198999 字节，少于剩余清单字节 199000，已删除", false, "bytes=1000-"},
      {Mode::ShortChunked, "{url}：下载响应无效（响应长度短于清单字节数），已删除未完成文件", false, "bytes=1000-"},
      {Mode::Tampered, "{url}：校验不对（文件可能被改过），已删除", false, "bytes=1000-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    std::error_code ec;
    fs::remove(item.dest, ec);
    fs::remove(ok_marker(), ec);
    write_all(part(), body.substr(0, 1000));
    reset_progress();
    set_mode("/a/f.bin", c.mode);
    set_mode("/c/f.bin", Mode::Ok);
    auto r = fetch();
    const auto reqs = take_requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front(), "/a/f.bin " + c.range);
    if (c.last_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().msg;
      EXPECT_EQ(read_all(item.dest), body);
      EXPECT_TRUE(fs::exists(ok_marker()));
      EXPECT_EQ(done_bytes(), body.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, "E_NETWORK");
      EXPECT_EQ(r.error().key, "err.ai.downloadFailed");
      std::string want = replace_all(replace_all(c.last_error, "{url}", item.url), "{final}", peer.url("/c/f.bin", "localhost"));
      const std::string got = *r.error().args.find("last_err")->as_string();
      if (want.ends_with("*")) {
        want.pop_back();
        EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
      } else {
        EXPECT_EQ(got, want);
      }
      EXPECT_EQ(r.error().msg, "下载失败：" + got);
      EXPECT_FALSE(fs::exists(item.dest));
      EXPECT_EQ(fs::exists(part()), c.part_kept);
      EXPECT_LE(done_bytes(), body.size());
    }
  }
}

TEST_F(Download, MirrorAfterFailedAddressThenNothingFetchedTwice) {
  policy.mirrors = {{peer.url("/a/"), peer.url("/b/")}, {peer.url("/a/"), peer.url("/c/")}};
  set_mode("/b/f.bin", Mode::Ok);
  set_mode("/c/f.bin", Mode::Ok);
  auto r = fetch();
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(take_requests(), (std::vector<std::string>{"/a/f.bin ", "/b/f.bin "}));
  EXPECT_EQ(read_all(item.dest), body);
  EXPECT_EQ(engine_install_progress(*core).stage_id, "download");

  // In place and verified: counted as done without a request, with or without its marker.
  for (bool drop_marker : {false, true}) {
    reset_progress();
    if (drop_marker) fs::remove(ok_marker());
    ASSERT_TRUE(fetch().has_value());
    EXPECT_TRUE(take_requests().empty());
    EXPECT_TRUE(fs::exists(ok_marker()));
    EXPECT_EQ(done_bytes(), body.size());
    EXPECT_EQ(engine_install_progress(*core).stage_id, "");
  }

  // A damaged component is deleted with its marker and fetched again.
  write_all(item.dest, damaged());
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(take_requests().size(), 2u);
  EXPECT_EQ(read_all(item.dest), body);
}

TEST_F(Download, LeftOverPartsByLength) {
  set_mode("/a/f.bin", Mode::Ok);
  // Complete and verifying: moved into place without a request.
  write_all(part(), body);
  ASSERT_TRUE(fetch().has_value());
  EXPECT_TRUE(take_requests().empty());
  EXPECT_EQ(read_all(item.dest), body);
  EXPECT_FALSE(fs::exists(part()));

  // Longer than the item, or complete but wrong: thrown away, the download starts from zero.
  for (const std::string& left : {body + "zz", damaged()}) {
    fs::remove(item.dest);
    write_all(part(), left);
    ASSERT_TRUE(fetch().has_value());
    EXPECT_EQ(take_requests(), std::vector<std::string>{"/a/f.bin "});
    EXPECT_EQ(read_all(item.dest), body);
  }
}

TEST_F(Download, PauseMidBodyKeepsThePartAndTheNextRunContinuesIt) {
  set_mode("/a/f.bin", Mode::Stall);
  // Paused once the half the peer sent is written to the part, however long a
  // loaded machine takes to get there (the bound only keeps a broken run finite).
  std::thread pauser([this] {
    for (int i = 0; i < 12000 && done_bytes() < body.size() / 2; ++i) std::this_thread::sleep_for(5ms);
    core->paused.store(true);
  });
  auto r = fetch();
  pauser.join();
  release.store(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CANCELLED");
  EXPECT_EQ(r.error().key, "err.ai.downloadPaused");
  EXPECT_EQ(r.error().msg, "已暂停，下次接着下载");
  const uint64_t kept = fs::file_size(part());
  EXPECT_EQ(kept, body.size() / 2);
  EXPECT_EQ(read_all(part()), body.substr(0, kept));
  EXPECT_EQ(done_bytes(), kept);

  core->paused.store(false);
  take_requests();
  set_mode("/a/f.bin", Mode::Ok);
  ASSERT_TRUE(fetch().has_value());
  EXPECT_EQ(take_requests(), std::vector<std::string>{"/a/f.bin bytes=" + std::to_string(kept) + "-"});
  EXPECT_EQ(read_all(item.dest), body);
  // The resumed bytes are counted again in this run, never past the total.
  EXPECT_EQ(done_bytes(), body.size());
}

TEST_F(Download, EmptyAddressFailsWithoutTraffic) {
  item.url = "";
  write_all(part(), "abc");
  auto r = fetch();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_NETWORK");
  EXPECT_EQ(r.error().msg, "下载失败：：下载地址不是可信 HTTPS 主机，已删除未完成文件");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_TRUE(take_requests().empty());
}

TEST_F(Download, KitsFirstAndTheirStateInTheFailure) {
  // A kit with the right file: copied, no request, no download stage.
  const fs::path kit = dir.path() / "drive" / "览匣离线组件" / "ai-engine";
  write_all(kit / "models" / "f.bin", body);
  set_install_stage(*core, "usb");
  ASSERT_TRUE(fetch({kit.string()}).has_value());
  EXPECT_TRUE(take_requests().empty());
  EXPECT_EQ(read_all(item.dest), body);
  EXPECT_EQ(engine_install_progress(*core).stage_id, "usb");

  // Without a usable download the failure says what the kit lacks.
  item.url = "";
  const std::string err = "下载失败：：下载地址不是可信 HTTPS 主机，已删除未完成文件";
  const fs::path bare = dir.path() / "bare";
  fs::create_directories(bare);
  struct Case {
    std::string kit_file;  // relative to the kit, "" for none
    std::string kit;
    std::string message;
  } cases[] = {
      {"wheels/f.bin", kit.string(), "U 盘离线组件不完整：f.bin 拷坏了（大小或校验对不上），网上也下载不了（" + err + "）"},
      {"", kit.string(), "U 盘离线组件不完整：缺少 f.bin，网上也下载不了（" + err + "）"},
      {"", bare.string(),
       "U 盘离线组件位置不对：" + bare.string() + " 里没有 python、wheels、models 子文件夹，也找不到 f.bin，网上也下载不了（" +
           err + "）"},
      {"f.bin", bare.string(), "U 盘离线组件不完整：f.bin 拷坏了（大小或校验对不上），网上也下载不了（" + err + "）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove(item.dest);
    fs::remove(kit / "models" / "f.bin");
    fs::remove(kit / "wheels" / "f.bin");
    fs::remove(bare / "f.bin");
    if (!c.kit_file.empty()) write_all(fs::path(c.kit) / c.kit_file, make_body(body.size() - 1));
    auto r = fetch({c.kit});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "E_NETWORK");
    EXPECT_FALSE(r.error().key.has_value());
    EXPECT_EQ(r.error().msg, c.message);
    EXPECT_EQ(engine_install_progress(*core).stage_id, "download");
  }
}

TEST_F(Download, AKitOnADriveThatStopsAnsweringEndsTheFetchWithItsReason) {
  // A USB kit whose drive hangs: the installation names it instead of waiting
  // on the drive, and fetches nothing elsewhere meanwhile.
  HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own to stand for a hung one";
  const fs::path kit = drive.folder() / "览匣离线组件" / "ai-engine";
  write_all(kit / "models" / "f.bin", body);
  ASSERT_TRUE(drive.hold());
  auto r = fetch({kit.string()});
  drive.release();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_IO");
  EXPECT_EQ(r.error().msg, "离线组件所在的磁盘没有响应：" + kit.string() + "。等它恢复（或重新插好 U 盘）后再安装 AI 引擎");
  EXPECT_TRUE(take_requests().empty());
  EXPECT_FALSE(fs::exists(item.dest));
  EXPECT_FALSE(fs::exists(part()));

  // Answering again, the kit is taken as before.
  ASSERT_TRUE(fetch({kit.string()}).has_value());
  EXPECT_EQ(read_all(item.dest), body);
  EXPECT_TRUE(take_requests().empty());
}

}  // namespace
}  // namespace qv::testing
