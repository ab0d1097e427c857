// A file's SHA-256 as the parse step takes it, against a plain OpenSSL loop
// over the same bytes (read a MiB, hash it), in the same run with a warm
// cache: the file on the data folder's own drive (no look) and on another
// drive (one look thread serving every block). The three take turns, seven
// rounds, and each keeps its best time, so a machine busy with other work
// weighs on all three alike. Both are to stay within 1.3x the plain loop's time.
//
//   bench_hash [FILE] [MIB]
// FILE (default: a file in the temporary folder) is made with MIB MiB (default
// 512) of random bytes when it does not exist yet, and left in place.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qv-core/jobs/drive_wait.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(auto&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string plain_sha256(const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;)
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  if (fd >= 0) ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", md[i]);
    out += h;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path file = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qv-bench-hash.bin";
  const int mib = argc > 2 ? std::atoi(argv[2]) : 512;
  if (!fs::exists(file)) {
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block((1 << 20) / 8);
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < mib; ++i) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::string path = file.string();
  const double bytes = static_cast<double>(fs::file_size(file));
  const std::string want = plain_sha256(path);  // also warms the cache

  std::string own, other;
  double plain = 1e9, on_own = 1e9, on_other = 1e9;
  for (int round = 0; round < 7; ++round) {
    plain = std::min(plain, seconds_of([&] { (void)plain_sha256(path); }));
    // The data folder beside the file: its own drive.
    on_own = std::min(on_own, seconds_of([&] { own = qv::file_sha256_within_looks(path, file.parent_path()).value_or(""); }));
    // No data folder given: every drive is another's, read through the look.
    on_other = std::min(on_other, seconds_of([&] { other = qv::file_sha256_within_looks(path, {}).value_or(""); }));
  }
  if (own != want || other != want) {
    std::fprintf(stderr, "bench_hash: the digests differ\n");
    return 1;
  }
  const double mb = bytes / (1 << 20);
  std::printf("file: %s, %.0f MiB\n", path.c_str(), mb);
  std::printf("plain OpenSSL loop:        %8.1f ms  (%.0f MiB/s)\n", plain * 1e3, mb / plain);
  std::printf("data folder's own drive:   %8.1f ms  %.2fx\n", on_own * 1e3, on_own / plain);
  std::printf("another drive (one look):  %8.1f ms  %.2fx\n", on_other * 1e3, on_other / plain);
  return 0;
}
