// The page's side of the window, as text: the scripts the window injects,
// the messages they send to the program and the answers they get back, and
// the rules for where the web view may navigate. Nothing here touches GTK,
// so the rules are tested without a display.
//
// How the page reaches the program. The script-message handler lives in an
// isolated script world ("varlo-shell") whose one script is injected into
// the top frame only; page scripts, and every script of every frame, run in
// the main world and cannot see it. The isolated script hands the top
// frame's main world one end of a MessageChannel, and the main-world script
// (also top frame only) builds `window.varloShell` over it:
//
//   call(method, args): Promise   "Threads.Get"; resolves with the parsed
//                                 JSON result, rejects with the error text
//   on(event, cb): () => void     subscribes; the function unsubscribes
//   quit(): void                  the ordered shutdown
//   clipboardSetText(text): Promise<boolean>
//
// Events reach the top frame's main world through evaluated script. Before
// the window closes (closing it, SIGTERM, SIGINT, quit), the program awaits
// `window.varloFlushDrafts()` when the page defines it (at most 2 s), so
// open drafts are saved.
//
// Outside the window (the test host, cmd/varlo-testhost, serving the same
// page on http://127.0.0.1:PORT/?token=TOKEN) `window.varloShell` is absent
// and the page uses the same four functions over HTTP: POST /api/call with
// {"method", "args"} (200 and the JSON result, or 400/500 and
// {"error": "text"}), GET /api/events?token=TOKEN (server-sent events
// "event: <name>" / "data: <json>"), POST /api/quit and POST /api/clipboard
// {"text"}; every request carries the token (header X-Varlo-Token), and a
// request with another Host or Origin is refused (403).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::shell {

// The script world that holds the message handler, and the handler's name.
inline constexpr const char* kBridgeWorld = "varlo-shell";
inline constexpr const char* kBridgeHandler = "varloShell";

// The largest message the page may send (a 25 MiB attachment arrives as
// base64, inside its JSON).
inline constexpr std::size_t kMaxPageMessage = 64u << 20;

// The page's address: the built front end, served from the "varlo" scheme.
inline constexpr const char* kPageScheme = "varlo";
inline constexpr const char* kPageURI = "varlo://app/";

// The scripts injected at document start into the top frame.
std::string_view IsolatedWorldScript();
std::string_view MainWorldScript();

// What the page asked for: "call" with the method's name and the JSON text
// of its argument array, "quit", or "clipboard" with the text.
struct PageMessage {
  std::string op;
  std::string name;
  std::string body;
};

// Reads one message of the isolated script. Errors: "page message: too
// large", "page message: malformed", "page message: unknown operation %q".
base::Result<PageMessage> ParsePageMessage(std::string_view text);

// The answer the isolated script passes on: "o" and the result's JSON text,
// or "e" and the error's text.
std::string ReplyOK(std::string_view json);
std::string ReplyError(std::string_view text);

// Script that delivers the named event with `data` to the page's
// subscribers (main world, top frame).
std::string EventScript(std::string_view event, const nlohmann::ordered_json& data);

// The body of the async function that asks the page to save open drafts.
std::string_view FlushDraftsScript();

// What to do with a navigation the web view is about to make.
enum class NavigationKind { kLinkClicked, kFormSubmitted, kBackForward, kReload, kOther };

struct NavigationDecision {
  bool allow = false;
  // Refused, and handed to the desktop's opener instead: a web or mail
  // link the user followed.
  bool open_external = false;

  bool operator==(const NavigationDecision&) const = default;
};

// The page and its frames stay on the page's own documents. Allowed: the
// page's address until the page has loaded (and its reloads), and
// "about:srcdoc"/"about:blank" for frames. Refused: everything else, and
// any link or form to the page's address once the page has loaded, which
// is how a srcdoc frame (whose base address is the page's) would load the
// whole app inside itself. A followed http, https or mailto link opens
// outside.
NavigationDecision DecideNavigation(std::string_view uri, NavigationKind kind, bool page_loaded,
                                    bool user_gesture);

// New windows are never opened; a followed web or mail link opens outside.
NavigationDecision DecideNewWindow(std::string_view uri, bool user_gesture);

// The page's content policy, sent with every HTML document the scheme
// serves. Message bodies are sandboxed srcdoc frames that inherit it and
// add their own ("script-src 'nonce-…'"), so it must allow inline script:
// the frame's own policy is what limits the frame to its nonce script.
std::string_view PagePolicy();

}  // namespace varlo::shell
