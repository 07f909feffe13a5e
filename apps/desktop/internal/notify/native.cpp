// The libnotify notification center and the launcher badge over D-Bus.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "internal/logging/logging.h"
#include "internal/notify/notify.h"

namespace varlo::notify {
namespace {

class libnotifyCenter : public notificationCenter {
 public:
  // A server answering on the session bus is the permission: there is no
  // per-program consent on this desktop. No bus or no daemon is a failure
  // the caller logs.
  base::Result<bool> requestAuthorization() override {
    static std::once_flag once;
    static bool initialised = false;
    std::call_once(once, [] { initialised = notify_init("Varlo"); });
    if (!initialised) return nativeResult("authorization", -1).error();
    char* name = nullptr;
    if (!notify_get_server_info(&name, nullptr, nullptr, nullptr)) {
      return nativeResult("authorization", -1).error();
    }
    g_free(name);
    return true;
  }

  base::Status deliver(const notificationRequest& request) override {
    const auto& p = request.payload;
    for (const std::string* s :
         {&request.identifier, &p.title, &p.body, &p.categoryIdentifier, &p.threadIdentifier}) {
      if (!g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr)) {
        return nativeResult("delivery", -1);
      }
    }
    NotifyNotification* n = notify_notification_new(p.title.c_str(), p.body.c_str(), nullptr);
    if (n == nullptr) return nativeResult("delivery", -1);
    notify_notification_set_category(n, p.categoryIdentifier.c_str());
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("varlo"));
    GError* err = nullptr;
    gboolean shown = notify_notification_show(n, &err);
    if (err != nullptr) g_error_free(err);
    g_object_unref(n);
    return nativeResult("delivery", shown ? 1 : -1);
  }
};

}  // namespace

std::shared_ptr<notificationCenter> newLibnotifyCenter() {
  return std::make_shared<libnotifyCenter>();
}

void SetBadge(int count) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    if (err != nullptr) g_error_free(err);
    return;
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  if (!g_dbus_connection_emit_signal(bus, nullptr, kLauncherObjectPath,
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", kLauncherAppURI, &props), &err)) {
    if (err != nullptr) g_error_free(err);
  }
  // Sends the signal now rather than whenever the shared connection next
  // writes; bounded by the bus's own timeout.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace varlo::notify
