/*
 * Builds the sign-in result page as one HTML string. The provider's name is escaped first, the
 * outcome then selects the body text, and the result is the head with the font filled in, the body
 * and the closing tags. Only the head and two of the bodies are format strings, which decides
 * where a percent sign has to be doubled.
 */
#include "internal/auth/callback_page.h"

#include "internal/base/base64.h"
#include "internal/base/format.h"

namespace varlo::auth {
namespace {

// Works in one pass over the input, so the ampersand of an entity it has just written is not
// escaped again: "<b>&" becomes "&lt;b&gt;&amp;". Both kinds of quote are covered, so the result
// also fits inside a quoted attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// This is a format string: its single %s takes the font source, and a literal percent sign in the
// style sheet must be written twice, as in "100%%".
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Varlo</title>
<style>
@font-face {
  font-family: "Varlo Sans";
  src: %s;
  font-weight: 100 900;
  font-style: normal;
  font-display: block;
}
:root {
  --bg: #fafafa;
  --fg: #171717;
  --muted: #737373;
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root { --bg: #0a0a0a; --fg: #f5f5f5; --muted: #a3a3a3; }
}
* { box-sizing: border-box; }
html, body { height: 100%%; margin: 0; }
body {
  background: var(--bg);
  color: var(--fg);
  font-family: "Varlo Sans", system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  display: flex;
  align-items: center;
  justify-content: center;
  padding: 2rem 1.5rem 12vh;
  -webkit-font-smoothing: antialiased;
}
main { width: 100%%; max-width: 32rem; }
h1 {
  font-size: 1.75rem;
  line-height: 1.25;
  font-weight: 600;
  letter-spacing: -0.02em;
  margin: 0 0 1rem;
  text-wrap: balance;
}
p { margin: 0 0 1rem; font-size: 1rem; line-height: 1.6; color: var(--muted); }
p.close strong { color: var(--fg); font-weight: 600; }
.block { opacity: 0; transform: translateY(6px); animation: rise 420ms ease-out forwards; }
.b1 { animation-delay: 120ms; }
.b2 { animation-delay: 190ms; }
.b3 { animation-delay: 260ms; }
@keyframes rise { to { opacity: 1; transform: none; } }
@media (prefers-reduced-motion: reduce) {
  .block { transform: none; animation: fade 420ms ease-out forwards; }
  @keyframes fade { to { opacity: 1; } }
}
</style>
</head>
<body>
<main>
)";

// Appended without formatting, so a percent sign here would stand for itself.
constexpr std::string_view kTail = "</main>\n</body>\n</html>\n";

}  // namespace

// The local static is built by the first call, and the language makes that safe when several
// threads arrive together. Later calls skip the encoding, and the reference stays valid while the
// program runs.
const std::string& FontSrc() {
  static const std::string src =
      base::Sprintf("url(\"data:font/woff2;base64,%s\") format(\"woff2-variations\")",
                    base::EncodeBase64(EmbeddedFont()));
  return src;
}

std::string RenderCallbackPage(std::string_view outcome, std::string_view provider) {
  std::string label = EscapeHTML(provider);
  std::string body;
  if (outcome == kOutcomeConnected) {
    body = base::Sprintf(
        "<h1 class=\"block b1\">Varlo is connected to&nbsp;your %s account.</h1>\n"
        "<p class=\"block b2 close\"><strong>You can close this tab.</strong> "
        "Everything else happens in Varlo.</p>\n",
        label);
  } else if (outcome == kOutcomeCancelled) {
    body = base::Sprintf(
        "<h1 class=\"block b1\">Varlo wasn\u2019t connected.</h1>\n"
        "<p class=\"block b2\">%s didn\u2019t grant access, so nothing changed: no mail was read "
        "and no account was added.</p>\n"
        "<p class=\"block b3 close\"><strong>Close this tab to try again.</strong> "
        "Add the account from Settings in Varlo.</p>\n",
        label);
  } else {
    // Reached by the blocked outcome and by any unknown one, so an unexpected value cannot claim
    // success. The text leaves out the provider and is not formatted.
    body =
        "<h1 class=\"block b1\">Varlo stopped this sign-in.</h1>\n"
        "<p class=\"block b2\">The response didn\u2019t match the request this browser started, "
        "so Varlo discarded it. No account was connected and no mail was read.</p>\n"
        "<p class=\"block b3 close\"><strong>Close this tab and start again in Varlo.</strong> "
        "If this keeps happening, something on your network may be interfering with "
        "sign-in.</p>\n";
  }
  // The body is joined on after the head has been formatted. Putting it through the formatter
  // again would make a percent sign in the provider's name act as a format directive.
  return base::Sprintf(kHead, FontSrc()) + body + std::string(kTail);
}

}  // namespace varlo::auth
