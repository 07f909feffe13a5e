/*
 * Stores, reads and deletes secrets through libsecret's blocking calls. Set, Get and Delete name
 * an item by the same schema and the same service and account attributes, so these must stay in
 * step or a stored item is no longer found. A GError from any of them goes to FromGError, which
 * takes it over and turns it into a base::Error.
 */
#include "internal/secret/keychain.h"

#include <libsecret/secret.h>

#include <memory>

namespace varlo::secret {
namespace {

const SecretSchema* Schema() {
  // SECRET_SCHEMA_NONE makes libsecret match the schema name as well as the attributes, so
  // renaming it would hide items already stored. The entry with a null name ends the attribute
  // list.
  static const SecretSchema schema = {"org.varlo.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

constexpr const char* kService = "varlo";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// A missing bus or keyring daemon is the one failure a user can fix by
// themselves, so it gets a text that says what is missing.
base::Error FromGError(GError* raw) {
  // Takes ownership, so callers must not free or reuse the GError. Null is accepted and reads
  // "unknown error", which covers a store call that returns false without setting one.
  std::unique_ptr<GError, GErrorFree> err(raw);
  std::string message = err && err->message ? err->message : "unknown error";
  bool unavailable =
      err && (g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
              g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
              g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
              err->domain == G_IO_ERROR);
  if (unavailable) {
    return base::Error::New(
        "secret: no Secret Service is available (a keyring such as gnome-keyring must be "
        "running and unlocked): " +
        message);
  }
  return base::Error::New("secret: secret service: " + message);
}

}  // namespace

base::Status Keychain::Set(const std::string& key, const std::string& value) {
  // Stored as counted bytes, so the value comes back byte for byte whatever
  // it holds (line breaks, NULs, any encoding).
  std::unique_ptr<SecretValue, SecretValueUnref> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  std::string label = "varlo " + key;
  GError* error = nullptr;
  // The last null ends the list of attribute names and values.
  gboolean ok = secret_password_store_binary_sync(
      Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr, &error, "service",
      kService, "account", key.c_str(), nullptr);
  if (!ok || error) return FromGError(error);
  return base::Ok();
}

base::Result<std::string> Keychain::Get(const std::string& key) {
  GError* error = nullptr;
  std::unique_ptr<SecretValue, SecretValueUnref> secret(secret_password_lookup_binary_sync(
      Schema(), nullptr, &error, "service", kService, "account", key.c_str(), nullptr));
  // The error is tested before the null result: a failed lookup also leaves secret null, and
  // reporting it as ErrNotFound would be taken for "no credential".
  if (error) return FromGError(error);
  if (!secret) return ErrNotFound;
  gsize length = 0;
  const gchar* data = secret_value_get(secret.get(), &length);
  // Copied by length, since the bytes belong to secret and may contain NULs.
  return std::string(data, length);
}

base::Status Keychain::Delete(const std::string& key) {
  GError* error = nullptr;
  // FALSE without an error means nothing matched, which is success here.
  secret_password_clear_sync(Schema(), nullptr, &error, "service", kService, "account", key.c_str(),
                             nullptr);
  if (error) return FromGError(error);
  return base::Ok();
}

}  // namespace varlo::secret
