// The credential store: where secrets such as LLM API keys live, never in the
// library, a log or a backup. On a desktop with a Secret Service the secrets go
// there (libsecret, loaded when present); otherwise into a file encrypted with
// AES-256-GCM whose key sits in a key file outside the data folder; tests use
// the in-memory store.
//
// Implementations are safe to call from any thread. Callers must not hold the
// library lock while they call: a Secret Service may ask the user or be slow.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The service name every secret of this program is filed under.
inline constexpr std::string_view kCredentialService = "Orrindesk";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of (service, user): nothing when none is stored; an error text
  // when the store could not be read.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                      std::string_view user) = 0;
  // Stores or replaces the secret.
  virtual std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                                 std::string_view secret) = 0;
  // Removes the secret; removing a missing one succeeds.
  virtual std::expected<void, std::string> remove(std::string_view service, std::string_view user) = 0;
};

// Secrets in memory only; for tests. Can be told to fail every call.
class MemoryCredentialStore : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view user) override;
  std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view user) override;
  void set_failing(bool failing);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  bool failing_ = false;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

// Secrets in one file, sealed with AES-256-GCM (a fresh 12-byte nonce per write,
// the 16-byte tag checked on every read). The 32-byte key is created once with
// mode 0600 in `key_file`; a store whose key is lost reads as empty.
class EncryptedFileCredentialStore : public CredentialStore {
 public:
  EncryptedFileCredentialStore(std::filesystem::path store_file, std::filesystem::path key_file);
  std::expected<std::optional<std::string>, std::string> read(std::string_view service, std::string_view user) override;
  std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view user) override;

 private:
  std::mutex mu_;
  std::filesystem::path store_file_;
  std::filesystem::path key_file_;
};

// The Secret Service through libsecret, when the library loads and a service
// answers on the session bus; nothing otherwise.
std::unique_ptr<CredentialStore> open_secret_service_store();

// Where the fallback store keeps its key: $XDG_CONFIG_HOME (default ~/.config)
// /com.quarvel.odsk/credentials.key, outside any data folder.
std::filesystem::path default_credential_key_file();

// The store of this machine: the Secret Service when one answers, else the
// encrypted file `credentials.bin` in the data folder under the default key file.
std::shared_ptr<CredentialStore> open_default_credential_store(const std::filesystem::path& data_dir);

// The user name under which an LLM provider's API key is filed.
std::string llm_credential_user(std::string_view provider);

}  // namespace qv
