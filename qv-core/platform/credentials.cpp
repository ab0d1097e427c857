// File-system calls here are direct: it touches only the data folder, and the credential key's own folder in
// the user's settings only as work handed to the drive gate (look_at_drive).
// The credential stores: in memory, the AES-256-GCM file store, and the choice
// of the machine's store.
#include "qv-core/platform/credentials.h"

#include "qv-core/platform/platform_drive_look.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/json_read.h"
#include "qv-core/core/private_files.h"
#include "qv-core/core/secret_wipe.h"

namespace qv {

// Keeps secrets filed under a service and a user, either in a map in memory or as one JSON object
// sealed in a file, and picks the store that serves a data folder. Once the file exists, an
// operation on it loads the key, decrypts everything and looks up, sets or erases one entry; a
// change then reseals all entries and replaces the file by rename. Only a write may create the
// key, and the key is on disk before anything is sealed with it. Each store has its own mutex,
// which in the file store spans the whole load, change and rewrite.
std::string llm_credential_user(std::string_view provider) { return "llm:" + std::string(provider); }

// ---- in memory ----

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::read(std::string_view service,
                                                                                   std::string_view user) {
  std::lock_guard lk(mu_);
  if (failing_) return std::unexpected(std::string("credential store unavailable"));
  auto it = secrets_.find({std::string(service), std::string(user)});
  // A missing entry is a success holding an empty optional; the error branch is kept for a store
  // that cannot answer, so callers can tell the two apart.
  if (it == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::write(std::string_view service, std::string_view user,
                                                              std::string_view secret) {
  std::lock_guard lk(mu_);
  if (failing_) return std::unexpected(std::string("credential store unavailable"));
  secrets_[{std::string(service), std::string(user)}] = std::string(secret);
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(std::string_view service, std::string_view user) {
  std::lock_guard lk(mu_);
  if (failing_) return std::unexpected(std::string("credential store unavailable"));
  // Erasing a key that is not in the map does nothing, which gives the success the interface
  // promises for a missing secret.
  secrets_.erase({std::string(service), std::string(user)});
  return {};
}

// Makes read, write and remove fail until it is switched off again. The stored secrets stay as
// they are, and size() keeps answering.
void MemoryCredentialStore::set_failing(bool failing) {
  std::lock_guard lk(mu_);
  failing_ = failing;
}

size_t MemoryCredentialStore::size() const {
  std::lock_guard lk(mu_);
  return secrets_.size();
}

// ---- encrypted file ----

namespace {

// Start of the sealed file, whose layout is magic, nonce, ciphertext, tag. The fixed overhead is 4
// + 12 + 16 = 32 bytes; seal and open_sealed must agree on this order.
constexpr std::string_view kMagic = "QVC1";
constexpr size_t kKeyBytes = 32;    // AES-256
constexpr size_t kNonceBytes = 12;  // the GCM standard nonce
constexpr size_t kTagBytes = 16;
// A store file larger than this is not ours (a handful of keys is a few hundred bytes).
constexpr size_t kMaxStoreBytes = 1 << 20;

// Reads a file up to `limit` bytes. The error text "missing" is a contract: load_key and
// load_entries compare against it to tell a first use from a real failure, so it must not be
// reworded on one side only. O_NOFOLLOW makes a symbolic link as the last path component come back
// as "unreadable".
std::expected<std::string, std::string> read_whole(const std::filesystem::path& p, size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(errno == ENOENT ? "missing" : "unreadable"));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::unexpected(std::string("unreadable"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one 4096-byte buffer beyond the limit is ever held,
    // whatever the file's size.
    if (out.size() > limit) {
      ::close(fd);
      return std::unexpected(std::string("too large"));
    }
  }
  ::close(fd);
  return out;
}

// Writes to a temporary name with mode 0600, syncs, and renames over `p`. A
// folder made on the way is the owner's alone (0700): the key's folder holds
// what opens every stored secret.
std::expected<void, std::string> write_private(const std::filesystem::path& p, std::string_view data) {
  // The folder error is not looked at: without the folder the open below fails and reports it.
  std::error_code ec;
  (void)create_private_folders(p.parent_path(), ec);
  // The temporary file lies beside the target because rename cannot cross file systems.
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses an existing name, so a leftover from an interrupted run has to be unlinked
  // first. It also ensures that mode 0600 applies, since the mode counts only when the file is
  // created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot create " + tmp.string());
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop carries on from `done`.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("cannot write " + tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file. Until the rename succeeds the previous file is untouched.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), p.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected("cannot replace " + p.string());
  }
  return {};
}

// The store's key, created on first use.
std::expected<std::string, std::string> load_key(const std::filesystem::path& key_file, bool create) {
  // One byte above the key size lets a 33-byte file be read and rejected by size below; a longer
  // one already fails as "too large".
  auto k = read_whole(key_file, kKeyBytes + 1);
  if (k && k->size() == kKeyBytes) return k;
  // A key file of the wrong size is reported and never replaced, since a new key could not open an
  // existing store.
  if (k) return std::unexpected(std::string("key file has the wrong size"));
  if (k.error() != "missing" || !create) return std::unexpected(k.error());
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeyBytes)) != 1)
    return std::unexpected(std::string("no random bytes"));
  // The key is returned only after it has been saved, so no store can be sealed with a key that
  // exists only in memory.
  if (auto w = write_private(key_file, key); !w) return std::unexpected(w.error());
  return key;
}

std::expected<std::string, std::string> seal(const std::string& key, const std::string& plain) {
  // GCM must never see the same nonce twice under one key, so each sealing draws a new one and
  // stores it in clear beside the ciphertext.
  std::string nonce(kNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceBytes)) != 1)
    return std::unexpected(std::string("no random bytes"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(kMagic);
  out += nonce;
  // GCM output is as long as its input; the extra 16 bytes are slack and keep the buffer non-empty
  // for an empty text.
  std::vector<unsigned char> ct(plain.size() + 16);
  int len = 0, fin = 0;
  // The order matters: cipher first, then the nonce length, then key and nonce. The chain stops at
  // the first failure, including a null context.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx, ct.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, ct.data() + len, &fin) == 1;
  unsigned char tag[kTagBytes];
  // The tag exists only after EncryptFinal has run.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::unexpected(std::string("encryption failed"));
  out.append(reinterpret_cast<const char*>(ct.data()), static_cast<size_t>(len + fin));
  out.append(reinterpret_cast<const char*>(tag), kTagBytes);
  return out;
}

std::expected<std::string, std::string> open_sealed(const std::string& key, const std::string& data) {
  // Checking the length first keeps the subtraction for ct_len from wrapping below zero. A 34-byte
  // file gives ct_len 34 - 32 = 2, with the nonce at offset 4, the ciphertext at 16 and the tag at
  // 18.
  if (data.size() < kMagic.size() + kNonceBytes + kTagBytes || !data.starts_with(kMagic))
    return std::unexpected(std::string("not a credential store"));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* nonce = p + kMagic.size();
  const unsigned char* ct = nonce + kNonceBytes;
  size_t ct_len = data.size() - kMagic.size() - kNonceBytes - kTagBytes;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, ct + ct_len, kTagBytes);
  std::string plain(ct_len + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // DecryptUpdate already writes plain text, but only DecryptFinal compares the tag, so nothing in
  // `plain` may be used before the whole chain has succeeded.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, out, &len, ct, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // The buffer may hold decrypted but unverified bytes; they are wiped and not handed out.
    wipe(plain);
    return std::unexpected(std::string("credential store does not open with its key"));
  }
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

// The separator keeps pairs apart that would otherwise join to the same text: "ab" + "c" and "a" +
// "bc" both give "abc" without it.
std::string entry_name(std::string_view service, std::string_view user) {
  return std::string(service) + '\x1f' + std::string(user);
}

}  // namespace

EncryptedFileCredentialStore::EncryptedFileCredentialStore(std::filesystem::path store_file,
                                                           std::filesystem::path key_file)
    : store_file_(std::move(store_file)), key_file_(std::move(key_file)) {}

namespace {

// All entries of the store; an empty object when there is no store yet.
std::expected<Json, std::string> load_entries(const std::filesystem::path& store, const std::filesystem::path& key_file,
                                              bool create_key, std::string* key_out) {
  // The key lies in the home folder's settings, which may be on a share that
  // stops answering: it is read (and made) only through the drive gate.
  auto looked = look_at_drive<std::expected<std::string, std::string>>(
      key_file, [key_file, create_key] { return load_key(key_file, create_key); });
  // Two results are nested here: the outer one says whether the drive answered, the inner one
  // whether load_key succeeded.
  if (!looked) return std::unexpected(std::string("the drive holding the credential key does not answer"));
  auto key = std::move(*looked);
  if (!key) return std::unexpected(key.error());
  auto data = read_whole(store, kMaxStoreBytes);
  Json entries = Json::object();
  if (data) {
    auto plain = open_sealed(*key, *data);
    if (!plain) {
      wipe(*key);
      return std::unexpected(plain.error());
    }
    auto parsed = json_value_from_str(*plain);
    wipe(*plain);
    // The tag matched but the content is not a JSON object. Callers rely on getting an object,
    // remove() even without a check.
    if (!parsed || !parsed->is_object()) {
      wipe(*key);
      return std::unexpected(std::string("credential store is damaged"));
    }
    entries = std::move(*parsed);
  } else if (data.error() != "missing") {
    // Only a missing file counts as an empty store. If another read failure did too, the next
    // write would replace all stored secrets with a single one.
    wipe(*key);
    return std::unexpected(data.error());
  }
  // The key passes to the caller only on success, and seal_and_write then wipes it. On every error
  // path it is wiped here, so a caller that gets an error holds no key.
  if (key_out) *key_out = std::move(*key);
  else wipe(*key);
  return entries;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> EncryptedFileCredentialStore::read(std::string_view service,
                                                                                          std::string_view user) {
  std::lock_guard lk(mu_);
  std::error_code ec;
  // Without a store file there is nothing to look up, so the key's drive is not touched.
  if (!std::filesystem::exists(store_file_, ec)) return std::optional<std::string>{};
  // Reading never creates a key, and passing no key_out has load_entries wipe it.
  auto entries = load_entries(store_file_, key_file_, false, nullptr);
  if (!entries) return std::unexpected(entries.error());
  const Json* v = entries->find(entry_name(service, user));
  if (v == nullptr || !v->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(*v->as_string());
}

namespace {

// Seals the entries with the key and writes them over the store; the key and
// the plain text are wiped whatever happens.
std::expected<void, std::string> seal_and_write(const std::filesystem::path& store_file, std::string& key,
                                                const Json& entries) {
  std::string plain = json_write(entries);
  auto sealed = seal(key, plain);
  wipe(plain);
  wipe(key);
  if (!sealed) return std::unexpected(sealed.error());
  return write_private(store_file, *sealed);
}

}  // namespace

std::expected<void, std::string> EncryptedFileCredentialStore::write(std::string_view service, std::string_view user,
                                                                     std::string_view secret) {
  // Held from load to rename: two overlapping writes would otherwise start from the same entries,
  // and the later rename would drop the other's secret.
  std::lock_guard lk(mu_);
  std::string key;
  auto entries = load_entries(store_file_, key_file_, true, &key);
  if (!entries) return std::unexpected(entries.error());
  entries->set(entry_name(service, user), Json(secret));
  return seal_and_write(store_file_, key, *entries);
}

std::expected<void, std::string> EncryptedFileCredentialStore::remove(std::string_view service,
                                                                      std::string_view user) {
  std::lock_guard lk(mu_);
  std::error_code ec;
  // Nothing to remove means success, without a key or a store being created.
  if (!std::filesystem::exists(store_file_, ec)) return {};
  std::string key;
  auto entries = load_entries(store_file_, key_file_, false, &key);
  if (!entries) return std::unexpected(entries.error());
  JsonObject* obj = entries->as_object();
  obj->erase(entry_name(service, user));
  return seal_and_write(store_file_, key, *entries);
}

std::filesystem::path default_credential_key_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // Only an absolute path counts; a relative or empty XDG_CONFIG_HOME falls back to the .config
  // folder.
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/tmp") / ".config";
  }
  return base / "com.quarvel.odsk" / "credentials.key";
}

// Returns one shared store per data folder path for the life of the process. Sharing matters for
// the file store, whose mutex protects its rewrite only among callers of the same object. The
// choice is made on the first call and kept, so a Secret Service that starts later is not picked
// up. Other callers wait on the lock while the service is being probed.
std::shared_ptr<CredentialStore> open_default_credential_store(const std::filesystem::path& data_dir) {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::shared_ptr<CredentialStore>> stores;
  std::lock_guard lk(mu);
  auto& slot = stores[data_dir];
  if (!slot) {
    if (auto secret = open_secret_service_store()) {
      slot = std::move(secret);
    } else {
      slot = std::make_shared<EncryptedFileCredentialStore>(data_dir / "credentials.bin", default_credential_key_file());
    }
  }
  return slot;
}

}  // namespace qv
