/*
 * Turns a path into a file URI with GLib, then hands it to systemOpen or sends it over the session
 * bus to the file manager. Both routes begin with fileURI, so a path it rejects ends the call
 * before anything is opened. A reveal that gets no D-Bus reply ends in open_folder, whose status
 * becomes the result.
 */
#include "internal/service/desktop/desktop_open.h"

#include <gio/gio.h>

#include <filesystem>

#include "internal/base/format.h"
#include "internal/service/common/system_open.h"

namespace varlo::service {

namespace {

constexpr int kShowItemsTimeoutMs = 5000;

// Takes a GError's text and frees it.
std::string TakeMessage(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

base::Result<std::string> fileURI(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) return base::Errorf("file uri: %s", TakeMessage(err));
  std::string out = uri;
  g_free(uri);
  return out;
}

base::Status openPath(const std::string& path) {
  std::string uri = TRY(fileURI(path));
  return systemOpen(uri);
}

base::Status revealInFileManager(
    const std::string& path,
    const std::function<base::Status(const std::string& folder)>& open_folder) {
  std::string uri = TRY(fileURI(path));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // g_variant_new uses up the builder and the call takes over the floating tuple, so neither is
    // freed here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return base::Ok();
    }
  }
  // No session bus or no file manager on it: the folder is the next best.
  if (err) g_error_free(err);
  // A plain path, not a URI: "/data/a 1/x.sh" gives "/data/a 1", which openPath escapes itself.
  return open_folder(std::filesystem::path(path).parent_path().string());
}

}  // namespace varlo::service
