// Mail text for agents: a stored message body as the plain text the
// "thread" method returns. The plain-text part wins when there is one, else
// the HTML part is rendered as text; line breaks are normalised, quoted
// history is cut off unless the agent asked for the full text, and the text
// is cut at 20,000 characters.
//
// Nothing here fails: HTML that cannot be parsed renders as empty text.
// The tree is walked without recursion, so nesting depth costs no stack.
//
// Thread-safety: pure functions over patterns compiled once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace varlo::html {
class Node;
}

namespace varlo::agentserver {

// The longest body text, in characters (code points).
inline constexpr size_t kAgentBodyMaxChars = 20000;

struct RenderedBody {
  std::string Text;
  bool QuotedTrimmed = false;  // quoted history was cut off
  bool Truncated = false;      // the text was cut at the limit
};

RenderedBody renderBody(std::string_view html_body, std::string_view text_body, bool full);

// The HTML as text: line breaks after block elements and "br", "- " before
// list items, link addresses after link texts that differ from them. With
// `trim_quotes`, quote containers are left out and an Outlook-style reply
// marker ends the text; the flag tells whether that happened.
std::pair<std::string, bool> htmlToAgentText(std::string_view html, bool trim_quotes);

bool isQuoteContainer(const html::Node& element);
std::string linkText(const html::Node& element);

// The text before the first quote marker ("On ... wrote:", "-----Original
// Message-----", "From:" followed by "Sent:" or "Date:", a line of
// underscores) or before a trailing block of ">" lines, when that head is
// not empty and does not announce a forwarded message.
std::pair<std::string, bool> trimQuotedText(std::string_view text);

// The byte position of the line break before a trailing block of quoted
// (">") lines, blank lines among them; 0 when the whole text is such a
// block; -1 when there is none.
long trailingQuoteBlock(std::string_view text);

// CR LF, then any remaining CR, become LF.
std::string normalizeNewlines(std::string_view text);

}  // namespace varlo::agentserver
