/*
 * Implements SecretStore on libsecret's synchronous password calls, with one schema whose two
 * string attributes, gateway and account, identify each password. Every call first checks for a
 * session bus and without one does nothing. DesktopSecretStore hands out a single static instance.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <string>

namespace tessaly::platform {
namespace {

const SecretSchema* Schema() {
  // The attribute list ends at the entry with a null name; every call passes gateway then account
  // and a closing nullptr to match it.
  static const SecretSchema schema = {"org.tessaly.Password",
                                      SECRET_SCHEMA_NONE,
                                      {{"gateway", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Without a session bus libsecret would try to start one, which needs a display; no bus means
// no Secret Service.
bool HaveSessionBus() {
  const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // A bus counts as present when DBUS_SESSION_BUS_ADDRESS is non-empty or $XDG_RUNTIME_DIR/bus
  // exists.
  return (bus && *bus) || (runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
}

class LibsecretStore final : public SecretStore {
 public:
  bool Store(std::string_view gateway, std::string_view account, std::string_view password) override {
    if (!HaveSessionBus()) return false;
    // Copies into std::string so the C calls get NUL-terminated text.
    std::string g(gateway), a(account), p(password);
    std::string label = "Tessaly SSL VPN: " + a + "@" + g;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(), nullptr,
                                             &error, "gateway", g.c_str(), "account", a.c_str(), nullptr);
    // The error detail is dropped: Store reports only success, and in Lookup a failure reads the
    // same as no password.
    if (error) g_error_free(error);
    return ok;
  }

  std::optional<std::string> Lookup(std::string_view gateway, std::string_view account) override {
    if (!HaveSessionBus()) return std::nullopt;
    std::string g(gateway), a(account);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(Schema(), nullptr, &error, "gateway", g.c_str(), "account",
                                                  a.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!password) return std::nullopt;
    std::string out(password);
    secret_password_free(password);
    return out;
  }

  void Clear(std::string_view gateway, std::string_view account) override {
    if (!HaveSessionBus()) return;
    std::string g(gateway), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &error, "gateway", g.c_str(), "account", a.c_str(), nullptr);
    if (error) g_error_free(error);
  }
};

}  // namespace

SecretStore& DesktopSecretStore() {
  static LibsecretStore store;
  return store;
}

}  // namespace tessaly::platform
