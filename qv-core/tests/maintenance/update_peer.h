// A loopback HTTPS peer for the updater tests: a throw-away CA and server
// certificate for 127.0.0.1 made with the openssl program, a cpp-httplib TLS
// server on a free port, and an Ed25519 key pair to sign feeds with. The CA is
// trusted through SSL_CERT_FILE while the peer lives.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv::testing {

// Two lower-case digits a byte, high nibble first, so 0x0a gives "0a" and n = 0 gives an empty
// text.
inline std::string to_hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// An Ed25519 key pair of the test.
class TestSigner {
 public:
  // Each signer draws a fresh random key, so a second TestSigner stands for a stranger's key. The
  // object owns the key and frees it once, which is why copying is deleted.
  TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestSigner() { EVP_PKEY_free(key_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;
  std::string public_hex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return to_hex(raw, len);
  }
  std::string sign_hex(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    // The digest argument stays null because Ed25519 does its own hashing and signs the whole
    // message in one call. `len` goes in as the buffer size and comes back as the signature's
    // length.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return to_hex(sig, len);
  }

 private:
  EVP_PKEY* key_;
};

class UpdatePeer {
 public:
  UpdatePeer() {
    const std::string d = dir_.path().string();
    // The certificate names the IP address itself, since that is the host a client finds in url()
    // and checks against it.
    std::ofstream(dir_.path() / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    // The steps are chained with &&, so a missing openssl or a failed step gives a non-zero
    // status. The CA comes first because the last step signs the server's request with it.
    std::string cmd =
        "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj /CN=qv-test-ca 2>/dev/null && openssl req -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null && openssl "
        "x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf "
        "2>/dev/null >/dev/null";
    ok_ = std::system(cmd.c_str()) == 0;
    if (!ok_) return;
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old) old_cert_file_ = old;
    setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "srv.pem").c_str(), (dir_.path() / "srv.key").c_str());
    // Binding happens here, before the thread starts, so the port is known to url() as soon as the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits at most 200 times 10 ms, about two seconds, for the accept loop to run.
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~UpdatePeer() {
    // stop() has to come before join(): the thread sits in listen_after_bind() until the server is
    // stopped.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    if (old_cert_file_) setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
  }
  bool ok() const { return ok_ && port_ > 0; }
  // Only to be called when ok() holds: after a failed openssl run there is no server to refer to.
  httplib::SSLServer& server() { return *server_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  ScratchDir dir_;
  bool ok_ = false;
  int port_ = 0;
  std::optional<std::string> old_cert_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

// A feed signed by the signer (or with the given signature).
inline std::string signed_feed(const TestSigner& signer, const std::string& version, const std::string& sha256,
                               uint64_t size, const std::string& url, std::optional<std::string> sig = std::nullopt) {
  // Must match what update_signed_message() builds, without a final line feed. The url and the
  // notes are not in it, so a test may change them under the same signature.
  std::string message = "morvanta-update/1\n" + version + "\n" + sha256 + "\n" + std::to_string(size);
  return json_write(Json::object({{"version", Json(version)},
                                  {"url", Json(url)},
                                  {"size", Json(size)},
                                  {"sha256", Json(sha256)},
                                  {"notes", Json::object({{"en", Json("Faster search")}})},
                                  {"sig", Json(sig ? *sig : signer.sign_hex(message))}}));
}

}  // namespace qv::testing
