// The installer download over loopback HTTPS: a 512 MiB installer served by a
// local TLS peer with a throw-away certificate, downloaded, hashed and verified
// by the updater. Prints the rate (goal: 100 MB/s) and how much the resident
// memory grew (goal: under 16 MiB; the installer is streamed, never held).
//
//   bench_update_download [MiB]
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "qv-base/json.h"
#include "qv-core/core/core.h"
#include "qv-core/core/settings.h"
#include "qv-core/db/db.h"
#include "qv-core/db/migrations.h"
#include "qv-core/maintenance/update_download.h"
#include "qv-core/platform/platform_process_stats.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

// Gives two lower-case digits per byte, high half first, so the byte 0xAF becomes "af". The
// digest, the signature and the public key all pass through here.
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) (s += d[p[i] >> 4]) += d[p[i] & 15];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  const size_t size = mib * 1024 * 1024;
  // mkdtemp replaces the six X's in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-update-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  // The address goes into subjectAltName because a client connecting to a bare IP checks it there.
  // -nodes leaves the key without a passphrase, so the server can load it unattended.
  std::string cmd = "cd '" + dir.string() +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout k.pem -out "
                    "c.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::fprintf(stderr, "no openssl program\n"), 1;
  // OpenSSL consults this variable when it loads its default trust store, so it is set before any
  // TLS context exists in this process.
  setenv("SSL_CERT_FILE", (dir / "c.pem").c_str(), 1);

  // One 1 MiB block repeated: the peer never holds the whole installer either.
  std::string block(1024 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // Hashing the block once per MiB gives the digest of the whole served body, since size is an
  // exact multiple of the block.
  for (size_t i = 0; i < mib; ++i) EVP_DigestUpdate(md, block.data(), block.size());
  unsigned char d[32];
  unsigned dl = 0;
  EVP_DigestFinal_ex(md, d, &dl);
  EVP_MD_CTX_free(md);
  const std::string digest = hex(d, dl);

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char pub[32];
  size_t pl = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &pl);
  // The signed text is four parts joined by newlines, with none at the end. Its version, digest
  // and size must stay equal to those in the feed below.
  std::string message = "morvanta-update/1\n9.0.0\n" + digest + "\n" + std::to_string(size);
  unsigned char sig[64];
  size_t sl = sizeof sig;
  EVP_MD_CTX* sc = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and signs in a single call.
  EVP_DigestSignInit(sc, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(sc, sig, &sl, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(sc);
  EVP_PKEY_free(key);

  httplib::SSLServer server((dir / "c.pem").c_str(), (dir / "k.pem").c_str());
  // Binding comes before the feed is built because the installer's URL needs the port the system
  // picked.
  int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string feed = json_write(Json::object({{"version", Json("9.0.0")},
                                                    {"url", Json(base + "/i.exe")},
                                                    {"size", Json(uint64_t{size})},
                                                    {"sha256", Json(digest)},
                                                    {"sig", Json(hex(sig, sl))}}));
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(feed, "text/plain"); });
  server.Get("/i.exe", [&](const httplib::Request&, httplib::Response& res) {
    // Called repeatedly with a growing offset; each call writes at most up to the end of the
    // block. At offset 1,500,000 it starts at byte 451,424 of the block and writes no more than
    // 597,152 bytes.
    res.set_content_provider(size, "application/octet-stream", [&](size_t offset, size_t length, httplib::DataSink& s) {
      size_t in_block = offset % block.size();
      s.write(block.data() + in_block, std::min(length, block.size() - in_block));
      return true;
    });
  });
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto core = std::make_shared<CoreState>();
  core->data_dir = dir / "data";
  fs::create_directories(core->data_dir);
  {
    // The lock is held for this block only, so it is released before download_update gets the same
    // core.
    LibraryLock lk(*core);
    lk.db() = std::move(*open_library_db(core->data_dir / "library.db"));
    (void)migrate_library(lk.db());
    (void)setting_put_string(lk.db(), "update_url", base + "/latest.json");
  }
  // The peer runs in this same process, so its transfer buffers count towards the growth too.
  uint64_t rss_before = read_process(static_cast<int>(getpid()))->rss_bytes;
  auto start = std::chrono::steady_clock::now();
  auto r = download_update(*core, UpdaterSetup{hex(pub, pl), "1.9.0"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t rss_after = read_process(static_cast<int>(getpid()))->rss_bytes;
  // Stopping makes the listening thread return, so join can finish. Both come before the result
  // check, as returning with a joinable thread would terminate the program.
  server.stop();
  t.join();
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().msg.c_str());
    return 1;
  }
  // The rate uses decimal megabytes: 512 MiB is 536.9 MB, so 4 s gives 134.2 MB/s. Memory is
  // converted to double before subtracting, so a shrink prints as negative instead of wrapping.
  std::printf("installer %zu MiB: %.2f s, %.1f MB/s, resident memory grew %.1f MiB\n", mib, secs,
              static_cast<double>(size) / 1e6 / secs,
              (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / (1024.0 * 1024.0));
  // The core goes first because its database lies inside the folder being removed.
  core.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
