/*
 * Renders one stored mail body as text through a chain of passes. For HTML, htmlToAgentText walks
 * the node tree and lets TextWalk append to one string, which tidyLines then cleans of surplus
 * blanks and breaks. Both kinds of body next go through normalizeNewlines, which has to run before
 * trimQuotedText because the marker patterns and line splitting know only "\n". HTML can therefore
 * lose quoted history twice: by element in the walk, then by wording in the text. The length cut
 * comes last, so trimmed history does not count towards the limit.
 */
#include "internal/agentserver/mailtext.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/html/dom.h"
#include "internal/repo/text.h"

namespace varlo::agentserver {
namespace {

// A line feed is written on leaving each of these. Table cells are not among them, so the cells of
// one row run together.
constexpr std::array<std::string_view, 16> kBlockElements = {
    "p",  "div", "blockquote", "li", "tr", "h1",    "h2",  "h3",
    "h4", "h5",  "h6",         "ul", "ol", "table", "pre", "hr"};
constexpr std::array<std::string_view, 4> kSkippedElements = {"head", "style", "title", "script"};
constexpr std::array<std::string_view, 2> kReplyMarkerIds = {"divRplyFwdMsg", "appendonsend"};
// Looked for inside a lower-cased class attribute, so entries must be lower case; the ids above
// are compared exactly.
constexpr std::array<std::string_view, 3> kQuoteClasses = {"gmail_quote", "yahoo_quoted",
                                                           "moz-cite-prefix"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view v : list) {
    if (v == s) return true;
  }
  return false;
}

struct Patterns {
  // Has no "\n" in the set: the walk turns line feeds into spaces before using it.
  RE2 blanks{R"([ \t\f\v\x{00a0}]+)"};
  // In the order they are tried; the earliest match wins.
  std::array<RE2, 4> quote_markers{
      RE2(R"((?m)^On\b[^\n]*(\n[^\n]*)?\bwrote:[ \t]*$)"),
      RE2(R"((?mi)^-{2,}[ \t]*Original Message[ \t]*-{2,})"),
      RE2(R"((?m)^From:[^\n]*\n(Sent|Date):)"),
      RE2(R"((?m)^_{20,}[ \t]*$)"),
  };
  RE2 forward{R"((?i)(forwarded message|begin forwarded message))"};
};

// Compiled on the first call and shared from then on; C++ makes this initialisation happen once
// even when threads race for it.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The start of the first match of `re` in `text`, or npos.
size_t firstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::string_view::npos;
  // The match points into the bytes of `text`, so the pointer difference is a byte offset.
  return static_cast<size_t>(match.data() - text.data());
}

std::string_view trimSpace(std::string_view s) { return base::TrimUnicodeSpace(s); }

const std::string* firstAttribute(const html::Node& n, std::string_view name) {
  return n.GetAttribute(name);
}

// The text walk's writer: what to write on entering and leaving nodes.
class TextWalk {
 public:
  explicit TextWalk(bool trim_quotes) : trim_quotes_(trim_quotes) {}

  // False when the node's content is skipped (and, with `stop_`, all that
  // follows).
  bool enter(const html::Node& n) {
    if (n.type() == html::NodeType::kText) {
      std::string text = n.data();
      for (char& c : text) {
        // Line feeds in HTML source are only spacing; real breaks come from elements.
        if (c == '\n') c = ' ';
      }
      RE2::GlobalReplace(&text, patterns().blanks, " ");
      out_ += text;
      return false;
    }
    if (!n.IsElement()) return false;
    const std::string& name = n.name();
    if (name == "br") out_ += '\n';
    // The item opens its own line and leave() ends it with another feed, so items "a" and "b" come
    // out as "- a", an empty line, "- b".
    if (name == "li") out_ += "\n- ";
    if (oneOf(kSkippedElements, name)) return false;
    if (trim_quotes_) {
      if (const std::string* id = firstAttribute(n, "id"); id && oneOf(kReplyMarkerIds, *id)) {
        trimmed_ = true;
        // Ends the whole walk: the reply marker stands before the old message instead of enclosing
        // it.
        stop_ = true;
        return false;
      }
      // Drops only this subtree; text after the quote is still written.
      if (isQuoteContainer(n)) {
        trimmed_ = true;
        return false;
      }
    }
    return true;
  }

  // Call it only for nodes whose enter() returned true, after their children, so the address lands
  // behind the link text.
  void leave(const html::Node& n) {
    if (!n.IsElement()) return;
    if (n.name() == "a") {
      if (const std::string* href = firstAttribute(n, "href")) {
        std::string_view address = trimSpace(*href);
        if ((address.starts_with("http://") || address.starts_with("https://")) &&
            linkText(n).find(address) == std::string::npos) {
          out_ += " <";
          out_ += address;
          out_ += '>';
        }
      }
    }
    if (oneOf(kBlockElements, n.name())) out_ += '\n';
  }

  bool stopped() const { return stop_; }
  bool trimmed() const { return trimmed_; }
  std::string& out() { return out_; }

 private:
  bool trim_quotes_;
  bool stop_ = false;
  bool trimmed_ = false;
  std::string out_;
};

// Each line trimmed; runs of more than one empty line shrink to one; the
// whole trimmed.
std::string tidyLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t newlines = 0;  // line feeds written in a row at the end of `out`
  for (;;) {
    size_t end = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, end));
    if (!line.empty()) {
      out += line;
      newlines = 0;
    }
    if (end == std::string_view::npos) break;
    // Two feeds in a row make one empty line, and further ones are dropped: "a\n\n\n\nb" becomes
    // "a\n\nb".
    if (newlines < 2) {
      out += '\n';
      ++newlines;
    }
    text.remove_prefix(end + 1);
  }
  return std::string(trimSpace(out));
}

}  // namespace

// A blockquote counts only with type "cite" or a known class, since writers also use plain ones
// for their own citations. Class words match as substrings in any case, so "Gmail_Quote extra"
// counts.
bool isQuoteContainer(const html::Node& element) {
  const std::string* cls = firstAttribute(element, "class");
  std::string lower = cls ? repo::ToLower(*cls) : std::string();
  if (element.name() == "blockquote") {
    const std::string* type = firstAttribute(element, "type");
    if (type && *type == "cite") return true;
  }
  for (std::string_view word : kQuoteClasses) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string linkText(const html::Node& element) { return element.TextContent(); }

std::pair<std::string, bool> htmlToAgentText(std::string_view html_text, bool trim_quotes) {
  auto doc = html::Parse(html_text);
  if (!doc) return {"", false};
  const html::Node* root = (*doc)->root();
  TextWalk walk(trim_quotes);
  // Pre-order with a leave step after each entered element's children.
  const html::Node* n = root->first_child();
  while (n != nullptr) {
    bool descend = walk.enter(*n);
    // Leaves before any leave() call, so nothing more is written for the marker or its open
    // ancestors.
    if (walk.stopped()) break;
    if (descend && n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    if (descend) walk.leave(*n);
    // Climbs until a node has a next sibling, leaving each parent on the way. Every parent reached
    // was entered earlier, so enters and leaves pair up; reaching the root ends the walk.
    while (n != nullptr && n->next_sibling() == nullptr) {
      n = n->parent();
      if (n == root) n = nullptr;
      if (n != nullptr) walk.leave(*n);
    }
    if (n != nullptr) n = n->next_sibling();
  }
  return {tidyLines(walk.out()), walk.trimmed()};
}

long trailingQuoteBlock(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  long top = -1;
  for (long i = static_cast<long>(lines.size()) - 1; i >= 0; --i) {
    std::string_view line = trimSpace(lines[i]);
    // Blank lines are passed over without moving `top`, so those above the block stay with the
    // head.
    if (line.empty()) continue;
    if (line.front() != '>') break;
    top = i;
  }
  if (top < 0) return -1;
  long pos = 0;
  // Adds the lines above the block and the feeds between them, but not the last feed. For "a\nb\n>
  // c" that is 1 + (1 + 1) = 3, the feed after "b".
  for (long i = 0; i < top; ++i) pos += static_cast<long>(lines[i].size()) + (i > 0 ? 1 : 0);
  return pos;
}

std::pair<std::string, bool> trimQuotedText(std::string_view text) {
  const Patterns& p = patterns();
  // npos is the largest size_t, so std::min keeps the earliest real match.
  size_t at = std::string_view::npos;
  for (const RE2& marker : p.quote_markers) at = std::min(at, firstMatch(marker, text));
  if (at == std::string_view::npos) {
    // Tried only when no marker matched at all.
    long block = trailingQuoteBlock(text);
    if (block >= 0) at = static_cast<size_t>(block);
  }
  if (at != std::string_view::npos) {
    std::string_view head = trimSpace(text.substr(0, at));
    // A head that announces a forward keeps the whole text: the quoted part
    // is then the content itself.
    if (!head.empty() && firstMatch(p.forward, head) == std::string_view::npos) {
      return {std::string(head), true};
    }
  }
  return {std::string(text), false};
}

std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

RenderedBody renderBody(std::string_view html_body, std::string_view text_body, bool full) {
  RenderedBody r;
  std::string body(trimSpace(text_body));
  // Blank text, not just empty text, falls back to the HTML.
  if (body.empty() && !trimSpace(html_body).empty()) {
    std::tie(body, r.QuotedTrimmed) = htmlToAgentText(html_body, !full);
  }
  body = normalizeNewlines(body);
  if (!full) {
    auto [head, trimmed] = trimQuotedText(body);
    if (trimmed) {
      body = std::move(head);
      // Only ever set here, so a quote already cut by the HTML walk stays reported.
      r.QuotedTrimmed = true;
    }
  }
  // Counted in place; rebuilt only when it must be cut, with every invalid
  // byte kept as one replacement character.
  if (base::RuneCount(body) > kAgentBodyMaxChars) {
    std::string cut;
    size_t i = 0;
    // The count above exceeds the limit, so there is a character left to decode on every turn.
    for (size_t k = 0; k < kAgentBodyMaxChars; ++k) {
      size_t width = 0;
      base::AppendUtf8(cut, base::DecodeUtf8(body, i, &width));
      i += width;
    }
    body = std::move(cut);
    r.Truncated = true;
  }
  // Trimmed again because the cut may fall right after a blank.
  r.Text = std::string(trimSpace(body));
  return r;
}

}  // namespace varlo::agentserver
