/*
 * Tests the notifier at two levels. The first tests put a recording FakeCenter behind
 * nativeNotifier and check texts, identifiers and error wrapping. The later ones use the real
 * notifier from New and the real SetBadge against a session bus, where FakeNotificationService
 * plays the desktop's daemon on its own thread and Receive listens for the badge signal. The bus
 * tests need DBUS_SESSION_BUS_ADDRESS to name a private bus on which no other daemon owns the
 * notification name.
 */
#include "internal/notify/notify.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varlo::notify {
namespace {

// Answers with whatever auth and delivery hold at that moment, so a test can change them between
// sends.
class FakeCenter : public notificationCenter {
 public:
  base::Result<bool> auth = true;
  base::Status delivery;
  std::vector<notificationRequest> delivered;
  int asked = 0;

  base::Status deliver(const notificationRequest& r) override {
    // The request is recorded before the outcome is returned, so delivered counts attempts, failed
    // ones included.
    delivered.push_back(r);
    return delivery;
  }
  base::Result<bool> requestAuthorization() override {
    ++asked;
    return auth;
  }
};

TEST(Notify, TextsByCategoryAndCount) {
  struct Case {
    Category category;
    int count;
    std::string title, body, id;
  } cases[] = {
      {kNewMail, 1, "New Mail", "1 new message", "new-mail"},
      {kNewMail, 4, "New Mail", "4 new messages", "new-mail"},
      {kSnoozedMail, 1, "Snoozed Mail", "1 conversation returned", "snoozed-mail"},
      {kSnoozedMail, 5, "Snoozed Mail", "5 conversations returned", "snoozed-mail"},
  };
  for (const auto& c : cases) {
    // A fresh center per case keeps the recorded list at one entry.
    auto center = std::make_shared<FakeCenter>();
    nativeNotifier n(center);
    ASSERT_TRUE(n.Send(c.category, c.count)) << c.body;
    ASSERT_EQ(center->delivered.size(), 1u);
    notificationPayload want;
    want.title = c.title;
    want.body = c.body;
    want.categoryIdentifier = c.id;
    want.threadIdentifier = c.id;
    // Comparing whole payloads also catches a field that should have stayed empty, such as
    // subtitle or userInfo.
    EXPECT_EQ(center->delivered[0].payload, want);
  }
}

// Uses the default random source, since the notifier gets no RandomFunc. The set drops duplicates,
// so three entries prove three different identifiers.
TEST(Notify, EachRequestHasItsOwnIdentifier) {
  auto center = std::make_shared<FakeCenter>();
  nativeNotifier n(center);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(n.Send(kNewMail, 1));
  for (const auto& r : center->delivered) {
    EXPECT_EQ(r.identifier.size(), 32u);
    EXPECT_EQ(r.identifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(r.identifier);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(Notify, Failures) {
  auto center = std::make_shared<FakeCenter>();
  nativeNotifier n(center);
  EXPECT_EQ(n.Send(kNewMail, 0).error().text(), "unsupported notification");
  EXPECT_EQ(n.Send(3, 1).error().text(), "unsupported notification");
  // Both sends above failed while building the request, so authorization was never requested.
  EXPECT_EQ(center->asked, 0);

  // Shares the center but replaces the random source, which makes buildRequest fail after the
  // category and count have passed.
  nativeNotifier broken_random(
      center, [](uint8_t*, size_t) -> base::Status { return base::Error::New("no entropy"); });
  EXPECT_EQ(broken_random.Send(kNewMail, 1).error().text(),
            "create notification request identifier: no entropy");

  center->auth = false;
  auto st = n.Send(kNewMail, 1);
  EXPECT_TRUE(base::Is(st.error(), errNotificationAuthorizationDenied));

  // Code -1 is neither 1 nor -2, so nativeResult gives its general text, which Send then prefixes
  // with the name of its own step.
  center->auth = nativeResult("authorization", -1).error();
  EXPECT_EQ(n.Send(kNewMail, 1).error().text(),
            "request notification authorization: native notification authorization failed");

  center->auth = true;
  center->delivery = nativeResult("delivery", -1);
  EXPECT_EQ(n.Send(kNewMail, 1).error().text(),
            "deliver native notification: native notification delivery failed");
  // Of all the sends in this test, just the last got past authorization. Its request is recorded
  // even though the delivery was reported as failed.
  EXPECT_TRUE(center->delivered.size() == 1u);
}

TEST(Notify, CategoryText) {
  EXPECT_EQ(String(kNewMail), "new-mail");
  EXPECT_EQ(String(kSnoozedMail), "snoozed-mail");
  EXPECT_EQ(String(0), "unknown");
}

// The test runs on a private session bus without a notification daemon:
// sending fails with a clear error instead of hanging or crashing.
TEST(Notify, WithoutADaemonSendingFailsClearly) {
  auto st = New()->Send(kNewMail, 1);
  // The error text shows that the send already stops at authorization, before a delivery is tried.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "request notification authorization: native notification authorization failed");
}

// A desktop notification service on the test's private session bus, started
// when the test wants it: it owns org.freedesktop.Notifications and records
// the summary and body of every Notify call.
class FakeNotificationService {
 public:
  FakeNotificationService() {
    thread_ = std::thread([this] { run(); });
    // The predicate is checked under the lock before waiting, so a result that the thread sets
    // early is not missed. The time limit keeps a bus that never answers from hanging the test;
    // ready() then returns false.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return owned_ || failed_; });
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop_.load());
    // The thread reaches the mutex, the condition variable and the list through this object, so it
    // must end before they are destroyed.
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  // The argument order matters to onCall: in Notify, index 3 is the summary and index 4 the body.
  static constexpr char kXML[] =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    std::string m = method;
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (m == "GetCapabilities") {
      // An empty array has no element type to infer, so "@as" states it. The trailing comma makes
      // a tuple of one, the form a method's return value must have.
      g_dbus_method_invocation_return_value(call, g_variant_new_parsed("(@as [],)"));
    } else if (m == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      // With "&s" the pointers refer to memory inside params and must not be freed. The text is
      // copied into shown_ below.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        // Recorded before the reply goes out, so once the sender's call returns, shown() already
        // contains the text.
        std::lock_guard lock(self->mu_);
        self->shown_.push_back(std::string(summary) + ": " + body);
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  void run() {
    // GDBus runs callbacks in the context that was the thread's default at registration. Pushing a
    // private one first makes onCall and the name callback run on this thread, inside the loop
    // below.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    loop_ = loop;
    // Opens a separate connection rather than the shared one from g_bus_get_sync, so the service
    // is a bus client of its own, as a real daemon would be.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
    guint owner = 0;
    if (bus != nullptr && node != nullptr) {
      // The object is registered before the name is requested, so a client that sees the name also
      // finds the object.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<FakeNotificationService*>(data);
            // Runs once the bus has granted the name, which is what the constructor waits for.
            std::lock_guard lock(self->mu_);
            self->owned_ = true;
            self->cv_.notify_all();
          },
          nullptr, this, nullptr);
    } else {
      std::lock_guard lock(mu_);
      // Wakes the constructor at once instead of letting it wait out its 30 seconds.
      failed_ = true;
      cv_.notify_all();
    }
    g_main_loop_run(loop);
    if (owner != 0) g_bus_unown_name(owner);
    if (bus != nullptr) {
      // Sends what is still queued, such as the release of the name, before the connection's
      // reference is dropped.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<std::string> shown_;
  // Atomic because the service thread stores it and the destructor reads it from another thread.
  std::atomic<GMainLoop*> loop_{nullptr};
  std::thread thread_;
};

// No service at first: the notification is reported as not delivered. Once
// a service appears on the bus, the same notifier's next ones reach it.
TEST(Notify, AServiceThatAppearsLaterIsUsed) {
  auto notifier = New();
  auto before = notifier->Send(kNewMail, 1);
  ASSERT_FALSE(before);
  // Started after the first send, so the same notifier has to go from failing to working without
  // being created again.
  FakeNotificationService service;
  ASSERT_TRUE(service.ready());
  auto after = notifier->Send(kNewMail, 2);
  ASSERT_TRUE(after) << after.error().text();
  // The list has one entry: the earlier send was not kept and delivered later.
  EXPECT_EQ(service.shown(), std::vector<std::string>{"New Mail: 2 new messages"});
}

// The initial values differ from what a hidden badge sends: a count left at -1 shows that the
// signal carried none, while an explicit 0 is expected.
struct Badge {
  int64_t count = -1;
  bool visible = false;
  std::string app;
  bool got = false;
};

void OnBadge(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer data) {
  auto* b = static_cast<Badge*>(data);
  const gchar* app = nullptr;
  GVariantIter* props = nullptr;
  // app points into params and is copied right away. props is a new iterator that has to be freed
  // after the loop.
  g_variant_get(params, "(&sa{sv})", &app, &props);
  b->app = app;
  const gchar* key;
  GVariant* value;
  // g_variant_iter_loop releases the previous value on the next step, so the body must not unref
  // it. Leaving the loop early would leak the current one.
  while (g_variant_iter_loop(props, "{&sv}", &key, &value)) {
    if (std::string(key) == "count") b->count = g_variant_get_int64(value);
    if (std::string(key) == "count-visible") b->visible = g_variant_get_boolean(value);
  }
  g_variant_iter_free(props);
  b->got = true;
}

Badge Receive(GDBusConnection* bus, int count) {
  Badge b;
  // The subscription comes before SetBadge, since a signal sent earlier would be lost. The null
  // sender accepts any connection; interface, member and object path do the filtering.
  guint sub = g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry",
                                                 "Update", kLauncherObjectPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, OnBadge, &b, nullptr);
  SetBadge(count);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // OnBadge runs only while the default main context is iterated, so this thread has to drive it.
  // The iterations do not block, which lets the deadline end the wait if no signal comes.
  while (!b.got && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  // The subscription holds a pointer to the local b, so it must end before this function returns.
  g_dbus_connection_signal_unsubscribe(bus, sub);
  return b;
}

TEST(Notify, BadgeSignal) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr) << "the test runs under dbus-run-session";
  Badge b = Receive(bus, 12);
  ASSERT_TRUE(b.got);
  EXPECT_EQ(b.app, kLauncherAppURI);
  EXPECT_EQ(b.count, 12);
  EXPECT_TRUE(b.visible);
  // Zero and negative counts alike must arrive as a hidden badge with count 0, not as the negative
  // number.
  for (int none : {0, -3}) {
    b = Receive(bus, none);
    ASSERT_TRUE(b.got);
    EXPECT_FALSE(b.visible);
    EXPECT_EQ(b.count, 0);
  }
  g_object_unref(bus);
}

}  // namespace
}  // namespace varlo::notify
