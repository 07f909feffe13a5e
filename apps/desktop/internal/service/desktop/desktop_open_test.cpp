/*
 * Checks URI escaping, and both outcomes of a reveal, against a real session bus. FakeFileManager
 * claims the file manager's bus name on its own thread and stores the URIs it receives under a
 * mutex. Its constructor returns only once the thread has finished trying to claim the name, so
 * ok() must be checked before the reveal. Destroying it gives the name up, which sets up the
 * fallback case.
 */
#include "internal/service/desktop/desktop_open.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varlo::service {
namespace {

constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// A file manager on the session bus that records what it was asked to show.
// It answers from a thread of its own, as a separate process would.
class FakeFileManager {
 public:
  FakeFileManager() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Started in the constructor's body, when mu_ and cv_, declared after thread_, already exist
    // for Serve to use.
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return ready_; });
  }
  ~FakeFileManager() {
    // The quit runs as a callback inside the context. Even if it is queued before Serve reaches
    // g_main_loop_run, the loop picks it up once running, so join can't hang on a lost quit.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // Read without the lock: Serve last writes owned_ before it sets ready_ under mu_, and the
  // constructor has waited for that.
  bool ok() const { return owned_; }
  std::vector<std::string> Shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
  void Serve() {
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered, so this push must come first.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusConnection* conn = nullptr;
    if (address) {
      // A private connection rather than the shared one from g_bus_get_sync, which
      // revealInFileManager uses in this same process. Closing it later drops the name without
      // touching the caller's connection.
      conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(address);
    }
    guint registration = 0;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (conn) {
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
            const gchar** uris = nullptr;
            const gchar* startup = nullptr;
            // This format allocates only the array; the strings still belong to params. Hence the
            // copies into shown_ and a single g_free.
            g_variant_get(params, "(^a&s&s)", &uris, &startup);
            auto* fm = static_cast<FakeFileManager*>(self);
            {
              std::lock_guard l(fm->mu_);
              for (const gchar** u = uris; u && *u; ++u) fm->shown_.emplace_back(*u);
            }
            g_free(uris);
            // A null value sends an empty reply, which is enough for revealInFileManager to count
            // the call as taken.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      registration =
          g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      // The name is requested after the object is registered, so a caller who finds the name also
      // finds ShowItems. A failed request leaves owned_ false.
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned_ = code == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    if (err) g_error_free(err);
    {
      // Set even when connecting failed; otherwise the constructor would wait forever.
      std::lock_guard l(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    if (conn) g_main_loop_run(loop_);
    if (registration) g_dbus_connection_unregister_object(conn, registration);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx_);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

TEST(DesktopOpen, FileURIsAreEscaped) {
  // Left bare, # and ? would start a fragment and a query. The é becomes its two UTF-8 bytes,
  // %C3%A9.
  EXPECT_EQ(fileURI("/tmp/a b/é#1?.txt").value(), "file:///tmp/a%20b/%C3%A9%231%3F.txt");
  // A file URI needs an absolute path, so GLib refuses this one.
  EXPECT_FALSE(fileURI("relative/a.txt"));
}

TEST(DesktopOpen, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  std::vector<std::string> folders;
  auto open_folder = [&](const std::string& folder) {
    folders.push_back(folder);
    return base::Ok();
  };
  {
    FakeFileManager fm;
    ASSERT_TRUE(fm.ok());
    // The space and the semicolon would split a shell command; here they must arrive as %20 and
    // %3B within one URI.
    ASSERT_TRUE(revealInFileManager("/data/attachments/a 1/x;rm -rf.sh", open_folder));
    EXPECT_EQ(fm.Shown(),
              std::vector<std::string>{"file:///data/attachments/a%201/x%3Brm%20-rf.sh"});
    EXPECT_TRUE(folders.empty());
  }
  // Nobody owns the name any more: the folder is opened, the file is not.
  ASSERT_TRUE(revealInFileManager("/data/attachments/a 1/x.sh", open_folder));
  EXPECT_EQ(folders, std::vector<std::string>{"/data/attachments/a 1"});
}

}  // namespace
}  // namespace varlo::service
