// The Secret Service store through libsecret, loaded at run time so the program
// starts (and falls back to the file store) on machines without it.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "qv-core/platform/credentials.h"

namespace qv {

namespace {

// The public layout of libsecret's schema description and GLib's error value;
// both are part of those libraries' stable ABI.
struct SchemaAttribute {
  const char* name;
  int type;  // 0: string
};
struct Schema {
  const char* name;
  int flags;  // 0: none
  SchemaAttribute attributes[32];
  int reserved;
  void* reserved1[7];
};
struct GErrorLike {
  uint32_t domain;
  int code;
  char* message;
};

using LookupFn = char* (*)(const Schema*, void*, GErrorLike**, ...);
using StoreFn = int (*)(const Schema*, const char*, const char*, const char*, void*, GErrorLike**, ...);
using ClearFn = int (*)(const Schema*, void*, GErrorLike**, ...);
using FreeFn = void (*)(char*);
using ErrorFreeFn = void (*)(GErrorLike*);

const Schema kSchema = {"com.quarvel.odsk.Credential", 0, {{"service", 0}, {"user", 0}, {nullptr, 0}}, 0, {}};

std::string take_error(GErrorLike* e, ErrorFreeFn free_error) {
  std::string msg = e && e->message ? e->message : "secret service error";
  if (e && free_error) free_error(e);
  return msg;
}

class SecretServiceStore : public CredentialStore {
 public:
  SecretServiceStore(void* lib, void* glib) : lib_(lib), glib_(glib) {
    lookup_ = reinterpret_cast<LookupFn>(dlsym(lib, "secret_password_lookup_sync"));
    store_ = reinterpret_cast<StoreFn>(dlsym(lib, "secret_password_store_sync"));
    clear_ = reinterpret_cast<ClearFn>(dlsym(lib, "secret_password_clear_sync"));
    free_ = reinterpret_cast<FreeFn>(dlsym(lib, "secret_password_free"));
    error_free_ = reinterpret_cast<ErrorFreeFn>(dlsym(glib, "g_error_free"));
  }
  bool usable() const { return lookup_ && store_ && clear_ && free_ && error_free_; }

  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view user) override {
    std::string s(service), u(user);
    GErrorLike* err = nullptr;
    char* pw = lookup_(&kSchema, nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err, error_free_));
    if (pw == nullptr) return std::optional<std::string>{};
    std::string out(pw);
    free_(pw);  // libsecret wipes the buffer before freeing it
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override {
    std::string s(service), u(user), pw(secret);
    std::string label = s + " " + u;
    GErrorLike* err = nullptr;
    int ok = store_(&kSchema, "default", label.c_str(), pw.c_str(), nullptr, &err, "service", s.c_str(), "user",
                    u.c_str(), nullptr);
    std::memset(pw.data(), 0, pw.size());
    if (err) return std::unexpected(take_error(err, error_free_));
    if (!ok) return std::unexpected(std::string("secret service refused the secret"));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    GErrorLike* err = nullptr;
    clear_(&kSchema, nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err, error_free_));
    return {};
  }

 private:
  void* lib_;
  void* glib_;
  LookupFn lookup_ = nullptr;
  StoreFn store_ = nullptr;
  ClearFn clear_ = nullptr;
  FreeFn free_ = nullptr;
  ErrorFreeFn error_free_ = nullptr;
};

}  // namespace

std::unique_ptr<CredentialStore> open_secret_service_store() {
  // Without a session bus there is no Secret Service to ask, and asking could
  // try to start a bus of its own.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return nullptr;
  void* lib = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (glib == nullptr) return nullptr;
  auto store = std::make_unique<SecretServiceStore>(lib, glib);
  if (!store->usable()) return nullptr;
  // A lookup of a name nobody stores tells whether a service answers at all.
  if (!store->read(kCredentialService, "probe")) return nullptr;
  return store;
}

}  // namespace qv
