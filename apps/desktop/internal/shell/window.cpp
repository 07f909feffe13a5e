/*
 * Runs the program's GTK window around a WebKit view: it serves the page's files, passes the
 * page's calls to workers, sends events into the page and decides where it may navigate.
 * Application claims the single-instance name, and its Run keeps a Window on the stack that the
 * first activation builds. A page message goes through HandlePageMessage to the call pool, and its
 * answer is posted back to the GTK thread. Hooks and callbacks that may outlive the window share a
 * pointer that its destructor clears. Shutdown passes from BeginShutdown to FinishShutdown, a
 * stopper thread and Quit.
 */
#include "internal/shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/native/gtk_thread.h"
#include "internal/shell/bridge.h"
#include "internal/shell/calls.h"
#include "internal/shell/gtk_dialogs.h"

namespace varlo::shell {

namespace {

constexpr int kWidth = 1360;
constexpr int kHeight = 860;
constexpr int kMinWidth = 1000;
constexpr int kMinHeight = 640;
// How long the page may take to save its drafts, and the calls under way
// to end once their context is cancelled, before shutdown goes on. A
// cancelled call ends within a second; once the window has hidden, the
// program must not linger.
constexpr guint kFlushDraftsMs = 2000;
constexpr std::chrono::seconds kCallsDrain{1};
// Events queued for the page and not yet delivered; past it the page is
// not keeping up (or gone) and further events are dropped.
constexpr int kMaxQueuedEvents = 10000;
// Reloads after the web process died, before the window gives up.
constexpr int kMaxPageRestarts = 5;

// The canvas colours of the page's two themes, painted by the web view
// before the page's own first paint.
constexpr GdkRGBA kDarkCanvas{23 / 255.0, 23 / 255.0, 23 / 255.0, 1};
constexpr GdkRGBA kLightCanvas{245 / 255.0, 245 / 255.0, 245 / 255.0, 1};

// Delivers events to the page. The window clears `view` on the GTK thread
// when it goes, so an event that arrives late is dropped.
class PageEvents : public service::ShellContext {
 public:
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override {
    // The slot is taken before the limit is tested, so two threads can't both claim the last one.
    // With 10000 events queued, fetch_add returns 10000, the slot is given back and the event is
    // dropped.
    if (queued_->fetch_add(1) >= kMaxQueuedEvents) {
      queued_->fetch_sub(1);
      logging::Printf("page event dropped: event=%s", std::string(event));
      return;
    }
    std::string script = EventScript(event, data);
    // The task holds the shared view pointer and counter, not this object, so it can still run
    // after the PageEvents is gone.
    native::PostToGtkThread([view = view_, queued = queued_, script = std::move(script)] {
      // The slot is freed before the view is tested; otherwise events that arrive after the window
      // has gone would use up the queue for good.
      queued->fetch_sub(1);
      if (*view == nullptr) return;
      webkit_web_view_evaluate_javascript(*view, script.data(), gssize(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  // GTK thread only.
  void Attach(WebKitWebView* view) { *view_ = view; }

 private:
  // A shared cell holding the pointer, not the pointer itself: when Attach clears it, tasks
  // already queued see the null too.
  std::shared_ptr<WebKitWebView*> view_ = std::make_shared<WebKitWebView*>(nullptr);
  std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
};

// Looks for a session bus without connecting to it: first the explicit address, then the usual
// socket, for example /run/user/1000/bus when XDG_RUNTIME_DIR is /run/user/1000. A true result is
// no promise that the bus answers, so Application's constructor still handles a failed
// registration.
bool HasSessionBus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::string bus = std::string(runtime) + "/bus";
  return g_file_test(bus.c_str(), G_FILE_TEST_EXISTS);
}

// Maps WebKit's navigation types to those DecideNavigation takes. Sending a form again counts as
// sending it, and a type not named here becomes kOther.
NavigationKind KindOf(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationKind::kLinkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationKind::kFormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationKind::kBackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationKind::kReload;
    default:
      return NavigationKind::kOther;
  }
}

// The window and everything it owns. Lives on Application::Run's stack;
// every member is touched on the GTK thread only, except where noted.
class Window {
 public:
  Window(GtkApplication* app, WindowOptions opts)
      : app_(app),
        opts_(std::move(opts)),
        ctx_(base::Context::WithCancel(base::Context::Background())) {}

  ~Window() {
    // The stopper thread uses this object and may still be returning from its post of Quit when
    // the loop ends. It is joined before the members go, and destroying a joinable std::thread
    // would end the program.
    if (stopper_.joinable()) stopper_.join();
    events_->Attach(nullptr);
    *self_ = nullptr;
  }

  // The first activation builds the window and a later one, such as a second start of the program,
  // raises it. Once shutdown has begun the window is left alone, so it does not come back while it
  // is closing.
  void Activate() {
    if (window_ != nullptr) {
      if (phase_ == Phase::kRunning) gtk_window_present(GTK_WINDOW(window_));
      return;
    }
    Build();
  }

  // The ordered shutdown: the page saves its drafts (bounded), the window
  // goes, the calls under way end, the program shuts down, the loop ends.
  void BeginShutdown() {
    // The close button, the Quit action, a signal and the page itself can each ask for shutdown;
    // only the first request gets past this line.
    if (phase_ != Phase::kRunning) return;
    phase_ = Phase::kFlushing;
    // A signal can arrive before the first activation, when there is no page with drafts to save.
    if (view_ == nullptr) {
      FinishShutdown();
      return;
    }
    // The page may never answer (a hung or dead web process): the timer
    // goes on without it, and a late answer finds the shutdown under way.
    flush_timer_ = g_timeout_add(kFlushDraftsMs, OnFlushTimeout, this);
    std::string_view script = FlushDraftsScript();
    // The callback gets its own heap copy of the shared pointer, because the answer may come after
    // the window is gone; OnDraftsFlushed deletes the copy.
    webkit_web_view_call_async_javascript_function(
        view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
        OnDraftsFlushed, new std::shared_ptr<Window*>(self_));
  }

  bool stopping() const { return phase_ != Phase::kRunning; }

 private:
  // Moves only forward. In kFlushing the page's calls are still run, so it can use them while it
  // saves; from kStopping on they are refused.
  enum class Phase { kRunning, kFlushing, kStopping };

  // Builds the window in the order its parts depend on each other: the web context and content
  // manager go into the view when it is created, and the program's startup gets its hooks before
  // the page begins to load.
  void Build() {
    BuildWebContext();
    WebKitUserContentManager* content = BuildContentManager();

#ifdef NDEBUG
    // The web inspector is offered only in builds that keep their assertions.
    const gboolean inspector = FALSE;
#else
    const gboolean inspector = TRUE;
#endif
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", inspector, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-page-cache", FALSE,
        "enable-write-console-messages-to-stdout", FALSE, nullptr);
    // The web context, the content manager and the automation flag can be set only while the view
    // is being constructed, so they are passed here and not by setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation", opts_.automation, nullptr));
    // The view now holds its own references, so the ones from creation are dropped.
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(view_, "close", G_CALLBACK(OnViewClose), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessGone), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
    events_->Attach(view_);

    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), "Varlo");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    // The sizes are the page's: the header bar and the window's borders
    // come on top, and GTK turns the page's minimum into the window's
    // minimum-size hints.
    gtk_widget_set_size_request(GTK_WIDGET(view_), kMinWidth, kMinHeight);
    gtk_window_set_titlebar(GTK_WINDOW(window_), BuildHeaderBar());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    InstallActions();

    // Has to be read before the startup hook can call set_appearance, which overwrites the very
    // setting this reads. SetAppearance goes back to this value when the page follows the system.
    initial_prefer_dark_ = PreferDark();
    PaintCanvas();
    // At this point view_ is set and this is the GTK thread, so an appearance chosen during
    // startup takes effect before the page is loaded.
    if (opts_.startup) opts_.startup(ctx_.first, StartupHooks());

    webkit_web_view_load_uri(view_, kPageURI);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // The web context: its data folders (none for an ephemeral window), the
  // page's own scheme, and automation when asked for.
  void BuildWebContext() {
    // With data_dir "/d" the page's data goes to /d/web and its cache to /d/web/cache; with an
    // empty data_dir nothing is written to disk.
    WebKitWebsiteDataManager* data =
        opts_.data_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new(
                  "base-data-directory", (opts_.data_dir + "/web").c_str(), "base-cache-directory",
                  (opts_.data_dir + "/web/cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme has to be known to the context before Build loads kPageURI. ServeAsset gets this
    // window as a bare pointer, so requests must not be served after the window is gone.
    webkit_web_context_register_uri_scheme(context_, kPageScheme, ServeAsset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Makes WebKit treat the page as a secure origin, which some web features demand of a page,
    // and lets the scheme take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    if (opts_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
    }
  }

  // The bridge between the page and the program: the message handler and
  // the scripts of both worlds.
  WebKitUserContentManager* BuildContentManager() {
    // The caller owns the returned reference; Build drops it once the view exists.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The handler's name is the detail of the signal, so OnPageMessage runs for this handler
    // alone. It is connected before the handler is registered, so no message can come in between
    // and go unanswered.
    std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(OnPageMessage), this);
    // The handler is visible only to scripts in kBridgeWorld. The page's own scripts run in the
    // main world and have to go through the isolated script to reach it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                           kBridgeWorld);
    std::string isolated(IsolatedWorldScript());
    std::string main_world(MainWorldScript());
    WebKitUserScript* s1 = webkit_user_script_new_for_world(
        isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    WebKitUserScript* s2 =
        webkit_user_script_new(main_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // The main world's listener must exist before the isolated world posts.
    webkit_user_content_manager_add_script(content, s2);
    webkit_user_content_manager_add_script(content, s1);
    webkit_user_script_unref(s1);
    webkit_user_script_unref(s2);
    return content;
  }

  // What the program may call on the window, from any thread.
  WindowHooks StartupHooks() {
    WindowHooks hooks;
    hooks.events = events_;
    // The program may keep these past the window's end; they then do
    // nothing.
    hooks.dialogs = std::make_shared<GtkDialogs>([self = self_]() -> GtkWindow* {
      // Read when a dialog is about to open, not when the hooks are made: the window does not
      // exist yet when startup receives them, and may be gone later.
      Window* w = *self;
      return w != nullptr && w->window_ != nullptr ? GTK_WINDOW(w->window_) : nullptr;
    });
    hooks.set_appearance = [self = self_](int mode) {
      auto apply = [self, mode] {
        // Tested inside the task, since the window may go between the post and its run, and
        // because the shared pointer belongs to the GTK thread.
        if (*self != nullptr && (*self)->view_ != nullptr) (*self)->SetAppearance(mode);
      };
      // On the GTK thread the change is made at once, without waiting for the loop to come round
      // to a posted task.
      if (native::OnGtkThread()) {
        apply();
      } else {
        native::PostToGtkThread(apply);
      }
    };
    return hooks;
  }

  GtkWidget* BuildHeaderBar() {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Varlo");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);

    GMenu* menu = g_menu_new();
    GMenu* view = g_menu_new();
    // The "app." names refer to the actions InstallActions adds to the application. A name that
    // matches none of them leaves its menu item greyed out.
    g_menu_append(view, "Command Palette\u2026", "app.command-palette");
    g_menu_append(view, "Keyboard Shortcuts", "app.keyboard-shortcuts");
    g_menu_append_section(menu, "View", G_MENU_MODEL(view));
    GMenu* app = g_menu_new();
    g_menu_append(app, "Quit", "app.quit");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(app));
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    gtk_button_set_image(GTK_BUTTON(button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, "Menu");
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    // The menu keeps its sections and the button keeps the menu, so only the references from
    // creation are dropped here. The bar goes back as a new widget for the window to take over.
    g_object_unref(view);
    g_object_unref(app);
    g_object_unref(menu);
    return bar;
  }

  // Registers the actions behind the menu items and their shortcuts. The lambdas capture nothing,
  // so they convert to plain C callbacks, and the window reaches them as the signal's user data.
  void InstallActions() {
    struct Entry {
      const char* name;
      const char* accel;
      void (*fn)(GSimpleAction*, GVariant*, gpointer);
    };
    static const Entry kEntries[] = {
        {"command-palette", "<Primary>k",
         [](GSimpleAction*, GVariant*, gpointer self) {
           static_cast<Window*>(self)->MenuEvent("menu:command-palette");
         }},
        {"keyboard-shortcuts", nullptr,
         [](GSimpleAction*, GVariant*, gpointer self) {
           static_cast<Window*>(self)->MenuEvent("menu:keyboard-shortcuts");
         }},
        {"quit", "<Primary>q",
         [](GSimpleAction*, GVariant*, gpointer self) {
           static_cast<Window*>(self)->BeginShutdown();
         }},
    };
    for (const Entry& e : kEntries) {
      GSimpleAction* action = g_simple_action_new(e.name, nullptr);
      g_signal_connect(action, "activate", G_CALLBACK(e.fn), this);
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
      g_object_unref(action);
      // An entry without a shortcut, like keyboard-shortcuts, is reached through the menu alone.
      // For "quit" the detailed name becomes "app.quit", the form GTK expects.
      if (e.accel != nullptr) {
        std::string detailed = std::string("app.") + e.name;
        const char* accels[] = {e.accel, nullptr};
        gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
      }
    }
  }

  void MenuEvent(const char* event) {
    // Menu events are dropped, not kept for later, until the program reports that it has started,
    // and again once shutdown begins.
    if (phase_ != Phase::kRunning || !opts_.started || !opts_.started()) return;
    events_->Emit(event, nullptr);
  }

  // The system's preference: the toolkit's setting before the program
  // changed it, or a dark theme's name.
  bool PreferDark() {
    gboolean dark = FALSE;
    char* theme = nullptr;
    // The theme's name comes back as a copy that has to be freed. A theme such as "Adwaita-dark"
    // counts as dark even with the setting off.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme, nullptr);
    bool named_dark = theme != nullptr && g_str_has_suffix(theme, "-dark");
    g_free(theme);
    return dark || named_dark;
  }

  void SetAppearance(int mode) {
    // Mode 2 is dark and mode 1 is light; any other value goes back to the preference recorded in
    // Build, since the live setting may already hold an earlier choice.
    bool dark = mode == 2 ? true : mode == 1 ? false : initial_prefer_dark_;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    PaintCanvas();
  }

  void PaintCanvas() {
    if (view_ == nullptr) return;
    GdkRGBA canvas = PreferDark() ? kDarkCanvas : kLightCanvas;
    webkit_web_view_set_background_color(view_, &canvas);
  }

  // Page messages.

  static gboolean OnPageMessage(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Window*>(self)->HandlePageMessage(value, reply);
    // Tells WebKit that the message is taken care of. The answer itself may be given later, as it
    // is for calls run on a worker.
    return TRUE;
  }

  // Sends one answer to the page, on the GTK thread. The text is passed with its length, so it is
  // not cut at a zero byte, and the reply keeps what it needs once the local references are
  // dropped.
  static void Answer(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* v = jsc_value_new_string_from_bytes(js, bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    g_bytes_unref(bytes);
  }

  // Answers a message on the spot when it is malformed, a quit, a clipboard write or refused, and
  // otherwise leaves the answer to a worker. Each message should be answered once, since the page
  // is waiting on it.
  void HandlePageMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    if (!jsc_value_is_string(value)) {
      Answer(reply, js, ReplyError("page message: malformed"));
      return;
    }
    char* raw = jsc_value_to_string(value);
    auto message = ParsePageMessage(raw);
    g_free(raw);
    if (!message) {
      Answer(reply, js, ReplyError(message.error().text()));
      return;
    }
    if (message->op == "quit") {
      // The answer goes out before shutdown starts, so the page has it before it is asked to save
      // its drafts.
      Answer(reply, js, ReplyOK("true"));
      BeginShutdown();
      return;
    }
    if (message->op == "clipboard") {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, message->body.data(), gint(message->body.size()));
      Answer(reply, js, ReplyOK("true"));
      return;
    }
    // Calls are still accepted in kFlushing; refusing them there would keep the page from saving
    // through the program.
    if (phase_ == Phase::kStopping || !opts_.call) {
      Answer(reply, js, ReplyError("the program is shutting down"));
      return;
    }
    // The reply and its script context are only lent for the length of the signal, so both are
    // kept alive until the answer is sent. The posted task releases them, or the failure branch
    // below if no worker takes the call.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // The worker gets its own copy of the call function and the message by move, so it does not
    // touch this window from its thread.
    auto started = calls_.Start([call = opts_.call, reply, js, m = std::move(*message)] {
      auto result = call(m.name, m.body);
      std::string text = result ? ReplyOK(*result) : ReplyError(result.error().text());
      // Script values and replies belong to the GTK thread, so the worker prepares only the text
      // and posts the rest.
      native::PostToGtkThread([reply, js, text = std::move(text)] {
        Answer(reply, js, text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    // The task will not run in this case, so the answer and the release of both references fall to
    // this branch.
    if (!started) {
      Answer(reply, js, ReplyError(started.error().text()));
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
  }

  // Serving the page.

  static void ServeAsset(WebKitURISchemeRequest* request, gpointer self) {
    auto* w = static_cast<Window*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = nullptr;
    // A request outside kPageURI, or one made when no lookup is set, falls through to the "not
    // found" answer.
    if (g_str_has_prefix(uri, kPageURI) && path != nullptr && w->opts_.find_asset) {
      asset = w->opts_.find_asset(path);
    }
    if (asset == nullptr) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The stream reads the asset's bytes in place and has no function to free them, so what
    // find_asset returns must stay valid and unchanged until the response has been read.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(),
                                                               gssize(asset->data.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, gint64(asset->data.size()));
    std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    // The policy governs a document, so scripts, styles and images go without it. The prefix test
    // also accepts a type with a charset, such as "text/html; charset=utf-8".
    if (g_str_has_prefix(mime.c_str(), "text/html")) {
      std::string policy(PagePolicy());
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The response takes ownership of the headers, which is why they are not released below with
    // the others.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Navigation.

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show would be downloaded: nothing is.
      if (webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        // Leaves the decision to WebKit, which goes on to show the response.
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The only types left are a navigation and a new window, and both come as a navigation
    // decision, so the cast holds.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri != nullptr ? uri : "";
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    NavigationDecision d =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
            ? DecideNewWindow(target, gesture)
            : DecideNavigation(target, KindOf(webkit_navigation_action_get_navigation_type(action)),
                               w->page_loaded_, gesture);
    if (d.allow) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A target that may not open in the view can still go to the system's handler. That runs on a
    // worker with its own copy of the address, so a slow launch does not hold up the window.
    if (d.open_external && w->opts_.open_external) {
      auto opened = w->calls_.Start([open = w->opts_.open_external, target] { open(target); });
      if (!opened) logging::Error("open external link", opened.error());
    }
    return TRUE;
  }

  // Returning null tells WebKit that no new view is made, so even a permitted new-window request
  // opens nothing.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // Only a finished load of the program's own page counts. DecideNavigation takes this flag to
    // tell the first load from what the page does later.
    if (uri != nullptr && g_str_has_prefix(uri, kPageURI)) {
      static_cast<Window*>(self)->page_loaded_ = true;
    }
  }

  static void OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer self) {
    auto* w = static_cast<Window*>(self);
    logging::Printf("web process ended: reason=%d", int(reason));
    // Deaths during shutdown are not counted. The first five deaths reload the page and the sixth
    // leaves it as it is; the count is not reset by a good load, so it covers the window's whole
    // life.
    if (w->phase_ != Phase::kRunning || ++w->page_restarts_ > kMaxPageRestarts) return;
    // Cleared before the load, so the navigation is judged as a first load again.
    w->page_loaded_ = false;
    webkit_web_view_load_uri(view, kPageURI);
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer) {
    // A page has no history to go back in and nothing to reload.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
          webkit_context_menu_remove(menu, item);
          break;
        default:
          break;
      }
    }
    g_list_free(items);
    // Lets WebKit show the menu with the items that are left, such as those for copying and
    // pasting.
    return FALSE;
  }

  // Gives the automation session the window's existing view instead of a new one, so a test drives
  // the same page a user would see.
  static WebKitWebView* OnCreateAutomationView(WebKitAutomationSession*, gpointer self) {
    return static_cast<Window*>(self)->view_;
  }

  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateAutomationView), self);
  }

  // Shutdown.

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Window*>(self)->BeginShutdown();
    // Keeps GTK from destroying the window at once: the page is still needed to save its drafts,
    // and Quit destroys the window later.
    return TRUE;
  }

  // Runs when a script in the page closes its own window, and takes the same path as the close
  // button.
  static void OnViewClose(WebKitWebView*, gpointer self) {
    static_cast<Window*>(self)->BeginShutdown();
  }

  static gboolean OnFlushTimeout(gpointer self) {
    auto* w = static_cast<Window*>(self);
    // The source goes away when this callback returns, so its id is cleared to keep it from being
    // removed a second time.
    w->flush_timer_ = 0;
    logging::Printf("page did not save its drafts in time: timeout_ms=%d", int(kFlushDraftsMs));
    w->FinishShutdown();
    return G_SOURCE_REMOVE;
  }

  static void OnDraftsFlushed(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes back the copy BeginShutdown made, so each return below frees it.
    std::unique_ptr<std::shared_ptr<Window*>> self(static_cast<std::shared_ptr<Window*>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value != nullptr) g_object_unref(value);
    // A failed save is logged and shutdown carries on, since waiting longer would not bring an
    // answer.
    if (error != nullptr) {
      logging::Printf("page failed to save its drafts");
      g_error_free(error);
    }
    Window* w = **self;
    // Null means that the window is gone; a phase other than kFlushing means that the timer came
    // first and has already moved shutdown on.
    if (w == nullptr || w->phase_ != Phase::kFlushing) return;
    if (w->flush_timer_ != 0) g_source_remove(w->flush_timer_);
    w->flush_timer_ = 0;
    w->FinishShutdown();
  }

  void FinishShutdown() {
    if (phase_ == Phase::kStopping) return;
    phase_ = Phase::kStopping;
    // The window is hidden, not destroyed: the loop goes on until Quit, and answers to calls still
    // under way need the view.
    if (window_ != nullptr) gtk_widget_hide(window_);
    GiveUpName();
    // Runs away from the GTK thread because it waits. Calls that are ending may need the loop, for
    // example to close a dialog, and would stall if the wait blocked it.
    auto stop = [this] {
      // The page's calls run under the window's context: cancelling it
      // ends them, so the program's shutdown does not close what they use.
      ctx_.second();
      bool calls_ended = calls_.Drain(kCallsDrain);
      if (!calls_ended) {
        logging::Printf("page calls still running at shutdown: calls=%d", int(calls_.InFlight()));
      }
      // The program learns whether the calls ended in time, so it can take into account that some
      // may still be using its services.
      if (opts_.shutdown) opts_.shutdown(calls_ended);
      // Destroying widgets and ending the loop are work for the GTK thread.
      native::PostToGtkThread([this] { Quit(); });
    };
    try {
      stopper_ = std::thread(stop);
    } catch (const std::system_error&) {
      // With no thread to be had, the same steps run here. The loop stands still meanwhile, but
      // the posted Quit still follows.
      stop();
    }
  }

  // With the window gone the user sees no program, and a start now must
  // not be turned away as "already running" with nothing to raise: the
  // application's name on the session bus goes at once, so the next start
  // becomes the primary instance and waits for the data directory this one
  // still holds.
  void GiveUpName() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    const char* id = g_application_get_application_id(G_APPLICATION(app_));
    // Without a bus connection there is no name to give up.
    if (bus == nullptr || id == nullptr) return;
    // Sent without waiting for a reply: nothing here depends on the result, and the stopper's work
    // can go on.
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // The last step on the GTK thread, run after the program's own shutdown. Events are cut off
  // first, so none is sent to a view that is being destroyed.
  void Quit() {
    events_->Attach(nullptr);
    if (window_ != nullptr) {
      GtkWidget* window = window_;
      // The members are cleared before the window is destroyed, so a handler that runs during the
      // destruction finds null and not a half-destroyed widget. The view is the window's child and
      // goes with it.
      window_ = nullptr;
      view_ = nullptr;
      gtk_widget_destroy(window);
    }
    if (context_ != nullptr) g_clear_object(&context_);
    g_application_quit(G_APPLICATION(app_));
  }

  // Borrowed from Application, which outlives this object because Run is its member.
  GtkApplication* app_;
  WindowOptions opts_;
  // The context the program runs under; cancelled at shutdown.
  std::pair<base::Context, base::CancelFunc> ctx_;
  CallPool calls_;
  std::shared_ptr<PageEvents> events_ = std::make_shared<PageEvents>();
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool page_loaded_ = false;
  bool initial_prefer_dark_ = false;
  int page_restarts_ = 0;
  Phase phase_ = Phase::kRunning;
  // Zero when no timer is pending.
  guint flush_timer_ = 0;
  std::thread stopper_;
  // This window while it exists (GTK thread), for hooks that outlive it.
  std::shared_ptr<Window*> self_ = std::make_shared<Window*>(this);
};

gboolean OnQuitSignal(gpointer data) {
  static_cast<Window*>(data)->BeginShutdown();
  // Keeps the source in place, so that Run can remove it by its id. GLib calls this from the main
  // loop and not from within the signal handler, which is why it may use GTK.
  return G_SOURCE_CONTINUE;
}

void OnActivate(GApplication*, gpointer data) { static_cast<Window*>(data)->Activate(); }

}  // namespace

base::Status OpenDisplay() {
  // The window's class and the launcher entry's name: docks match them.
  g_set_prgname("varlo");
  g_set_application_name("Varlo");
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // can give its own message.
  if (!gtk_init_check(nullptr, nullptr)) return base::Error::New("no display");
  return base::Ok();
}

// Derives one application id for each data directory, so programs on different directories run
// side by side and a second start on the same one finds the first. The first 16 hex digits of the
// hash are used, after a "p" because a part of a bus name may not begin with a digit. The path is
// hashed as written: "/a" and "/a/" give different ids.
std::string ApplicationIdFor(std::string_view data_dir) {
  char* sum = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data_dir.data()), data_dir.size());
  std::string id = std::string("app.varlo.Varlo.p") + std::string(sum, 16);
  g_free(sum);
  return id;
}

Application::Application(const std::string& id) {
  if (HasSessionBus()) {
    app_ = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    // Registration also succeeds when another instance owns the name; this one is then a remote,
    // which RaiseRunning detects.
    if (g_application_register(G_APPLICATION(app_), nullptr, &error)) return;
    logging::Printf("single-instance check unavailable: session bus refused the name");
    g_clear_error(&error);
    g_clear_object(&app_);
  }
  // Without a session bus the data directory's lock alone keeps a second
  // copy out.
  app_ = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  g_application_register(G_APPLICATION(app_), nullptr, nullptr);
}

Application::~Application() { g_clear_object(&app_); }

// On a remote instance, activation is forwarded to the one that owns the name, whose window then
// comes to the front. True tells the caller that another copy is already running.
bool Application::RaiseRunning() {
  if (!g_application_get_is_remote(G_APPLICATION(app_))) return false;
  g_application_activate(G_APPLICATION(app_));
  return true;
}

int Application::Run(WindowOptions opts) {
  // Lives on this stack frame for as long as the loop runs; the handlers below hold its bare
  // address.
  Window window(app_, std::move(opts));
  gulong activate = g_signal_connect(app_, "activate", G_CALLBACK(OnActivate), &window);
  guint term = g_unix_signal_add(SIGTERM, OnQuitSignal, &window);
  guint interrupt = g_unix_signal_add(SIGINT, OnQuitSignal, &window);
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  // The sources and the handler are removed before the window goes out of scope, since a signal or
  // activation after that would reach a dead object.
  g_source_remove(term);
  g_source_remove(interrupt);
  g_signal_handler_disconnect(app_, activate);
  return status;
}

}  // namespace varlo::shell
