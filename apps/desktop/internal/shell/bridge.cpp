/*
 * Holds the text protocol between the page and the program, and the navigation rules. A call
 * leaves the main-world script as "op\nname\nbody" with a numeric id, passes through the isolated
 * script to the handler, and is split by ParsePageMessage. The answer's first letter, set by
 * ReplyOK or ReplyError, decides whether the page's promise resolves or rejects. Calls made before
 * the channel's port arrives wait in a queue and are sent in order once it does.
 */
#include "internal/shell/bridge.h"

#include <nlohmann/json.hpp>

#include "internal/base/format.h"

namespace varlo::shell {

namespace {

// Runs in the isolated world of the top frame only. It alone can see the
// message handler; it passes the main world one end of a private channel
// and relays what comes through it. A frame's scripts run in the main
// world and never get the channel's end.
constexpr std::string_view kIsolatedWorldScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.varloShell;
  if (!handler || window.top !== window) return;
  const channel = new MessageChannel();
  channel.port1.onmessage = (event) => {
    const m = event.data;
    if (!m || typeof m.id !== 'number' || typeof m.text !== 'string') return;
    handler.postMessage(m.text).then(
        (reply) => channel.port1.postMessage({id: m.id, reply: String(reply)}),
        (err) => channel.port1.postMessage({id: m.id, reply: 'e' + String(err && err.message || err)}));
  };
  window.postMessage({varloShellPort: true}, '*', [channel.port2]);
})();
)js";

// Runs in the main world of the top frame only: builds window.varloShell
// over the channel's end that the isolated world posts to this window
// (and only to it: a frame's message has the frame as its source).
constexpr std::string_view kMainWorldScript = R"js((() => {
  if (window.top !== window || window.varloShell) return;
  let port = null;
  const queued = [];
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const takePort = (event) => {
    if (port || event.source !== window || !event.data || event.data.varloShellPort !== true ||
        !event.ports || event.ports.length !== 1) {
      return;
    }
    event.stopImmediatePropagation();
    window.removeEventListener('message', takePort, true);
    port = event.ports[0];
    port.onmessage = (e) => {
      const m = e.data;
      const p = m && pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      const reply = String(m.reply);
      if (reply[0] === 'o') p.resolve(reply.slice(1));
      else p.reject(reply.slice(1));
    };
    for (const m of queued) port.postMessage(m);
    queued.length = 0;
  };
  window.addEventListener('message', takePort, true);
  const send = (text) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, {resolve, reject});
    const m = {id, text};
    if (port) port.postMessage(m);
    else queued.push(m);
  });
  const shell = Object.freeze({
    call(method, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? [] : args);
      } catch (err) {
        return Promise.reject(String(err && err.message || err));
      }
      return send('call\n' + String(method) + '\n' + text).then((json) => JSON.parse(json));
    },
    on(event, cb) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) listeners.set(name, set = new Set());
      const entry = {cb};
      set.add(entry);
      return () => { set.delete(entry); };
    },
    quit() { send('quit\n\n').catch(() => {}); },
    clipboardSetText(text) {
      return send('clipboard\n\n' + String(text)).then((r) => r === 'true', () => false);
    },
  });
  const emit = (name, data) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try { entry.cb(data); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, 'varloShell', {value: shell});
  Object.defineProperty(window, '__varloShellEmit', {value: emit});
})();
)js";

// The await holds back the result until the page's saving has finished. A page without the
// function gives true at once.
constexpr std::string_view kFlushDraftsScript =
    "if (typeof window.varloFlushDrafts === 'function') await window.varloFlushDrafts();\n"
    "return true;";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The scheme of `uri` in lower case, or "" when it has none.
std::string SchemeOf(std::string_view uri) {
  std::string out;
  for (char c : uri) {
    if (c == ':') return out;
    // Digits, '+', '-' and '.' count only after a first letter, so "1a:x" has no scheme.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (!out.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return "";
}

bool IsPage(std::string_view uri) { return StartsWith(uri, kPageURI); }

// A list of what may leave, so file, javascript, data and schemes not named here stay refused.
bool OpensOutside(std::string_view uri) {
  std::string scheme = SchemeOf(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

std::string_view IsolatedWorldScript() { return kIsolatedWorldScript; }
std::string_view MainWorldScript() { return kMainWorldScript; }
std::string_view FlushDraftsScript() { return kFlushDraftsScript; }

// Splits at the first two newlines only, so the body may hold newlines of its own. In
// "clipboard\n\nline one\nline two" the newlines at 9 and 10 end the operation and an empty name,
// and the body starts at 11.
base::Result<PageMessage> ParsePageMessage(std::string_view text) {
  // The largest call is the argument text plus a method name.
  if (text.size() > kMaxPageMessage + 256) return base::Error::New("page message: too large");
  size_t op_end = text.find('\n');
  if (op_end == std::string_view::npos) return base::Error::New("page message: malformed");
  size_t name_end = text.find('\n', op_end + 1);
  if (name_end == std::string_view::npos) return base::Error::New("page message: malformed");
  PageMessage m{std::string(text.substr(0, op_end)),
                std::string(text.substr(op_end + 1, name_end - op_end - 1)),
                std::string(text.substr(name_end + 1))};
  // Checked after the split, so text without two newlines is malformed whatever its operation.
  if (m.op != "call" && m.op != "quit" && m.op != "clipboard") {
    return base::Errorf("page message: unknown operation %q", m.op);
  }
  // The first check leaves 256 bytes for the operation and name; this one holds the body itself to
  // the limit. A body one byte too long after "call\nA.B\n" passes the first check and is refused
  // here.
  if (m.body.size() > kMaxPageMessage) return base::Error::New("page message: too large");
  return m;
}

// The main-world script cuts off exactly one letter and, for a call, parses the rest as JSON, so
// `json` must be valid JSON text there.
std::string ReplyOK(std::string_view json) {
  std::string out = "o";
  out += json;
  return out;
}

// The script rejects on a first letter other than 'o', so the prefix must stay even when the text
// is empty.
std::string ReplyError(std::string_view text) {
  std::string out = "e";
  out += text;
  return out;
}

std::string EventScript(std::string_view event, const nlohmann::ordered_json& data) {
  // JSON is valid script; replacing invalid UTF-8 keeps a bad byte from
  // mail from failing the whole event.
  std::string name = nlohmann::json(std::string(event))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string payload = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The guard makes the event do nothing in a document where the main-world script has not defined
  // the function.
  std::string out = "window.__varloShellEmit && window.__varloShellEmit(";
  // The separators added below take 4 of the 8 spare bytes.
  out.reserve(out.size() + name.size() + payload.size() + 8);
  out += name;
  out += ", ";
  out += payload;
  out += ");";
  return out;
}

NavigationDecision DecideNavigation(std::string_view uri, NavigationKind kind, bool page_loaded,
                                    bool user_gesture) {
  // Exact matches, tested before the load state, so frames get these documents at any time.
  if (uri == "about:srcdoc" || uri == "about:blank") return {true, false};
  if (IsPage(uri)) {
    if (!page_loaded) return {true, false};
    // Back, forward, reload and scripted loads still pass after the load; only links and forms to
    // the page's address are refused.
    bool followed = kind == NavigationKind::kLinkClicked || kind == NavigationKind::kFormSubmitted;
    return {!followed, false};
  }
  // Both the link kind and the gesture are required, so neither a script's navigation nor a
  // submitted form reaches the desktop's opener.
  bool followed = kind == NavigationKind::kLinkClicked && user_gesture;
  return {false, followed && OpensOutside(uri)};
}

NavigationDecision DecideNewWindow(std::string_view uri, bool user_gesture) {
  return {false, user_gesture && OpensOutside(uri)};
}

// A fetch directive not listed here falls back to default-src 'self'. base-uri and form-action
// have no such fallback, so dropping either would lift its limit.
std::string_view PagePolicy() {
  return "default-src 'self'; script-src 'self' 'unsafe-inline'; "
         "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: cid: http: https:; "
         "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
         "form-action 'none'";
}

}  // namespace varlo::shell
