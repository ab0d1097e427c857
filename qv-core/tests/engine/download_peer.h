// A loopback HTTPS peer for the component downloads: a throw-away CA and a
// server certificate for 127.0.0.1 and localhost made with the openssl program
// (so a redirect can reach a host the download does not trust), and a
// cpp-httplib TLS server on a free port of 127.0.0.1.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "qv-core/tests/db/db_test_support.h"

namespace qv::testing {

class DownloadPeer {
 public:
  DownloadPeer() {
    const std::string d = dir_.path().string();
    std::ofstream(dir_.path() / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    const std::string cmd =
        "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj /CN=qv-test-ca 2>/dev/null && openssl req -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null && openssl "
        "x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf "
        "2>/dev/null >/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "srv.pem").c_str(), (dir_.path() / "srv.key").c_str());
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  ~DownloadPeer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  // Call after the routes are set.
  void start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool ok() const { return server_ && port_ > 0; }
  int port() const { return port_; }
  httplib::SSLServer& server() { return *server_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  ScratchDir dir_;
  int port_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

}  // namespace qv::testing
