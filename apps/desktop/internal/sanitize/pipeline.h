// The HTML rewriting steps every fetched body passes before it is stored, in
// this order: InlineStyleSheets, NormalizeInlineStyles, NormalizeURLs, HTML.
// HTML alone also cleans drafts and mail being sent.
//
// None of them reports an error: each returns its input unchanged when it
// cannot parse, inline or serialise it (HTML returns empty text when the
// sanitiser itself fails). The first three parse only when a pass of the
// tokenizer shows that something would change. ForStorage runs all four
// with one parse and one serialisation for the first three together.
//
// Thread-safety: plain functions over read-only policies and expressions;
// call them from any task.
#pragma once

#include <string>
#include <string_view>

namespace varlo::sanitize {

// The input sanitised with the display policy.
std::string HTML(std::string_view html);

// Rules of style elements copied into the style attributes of the elements
// they match, media queries resolved for a desktop window.
std::string InlineStyleSheets(std::string_view html);

// Every style attribute with its white space runs collapsed to one space and
// both ends trimmed; the input itself when no attribute changes.
std::string NormalizeInlineStyles(std::string_view html);

// Every src and href value (other than data: addresses) trimmed, with tabs
// and line breaks deleted and spaces written as %20; the input itself when
// no value changes.
std::string NormalizeURLs(std::string_view html);

// The body to store for display: the four steps above in their order, with
// the first three sharing one parse and one serialisation. Equal to
// HTML(NormalizeURLs(NormalizeInlineStyles(InlineStyleSheets(html))))
// wherever serialising a parsed document and parsing it again gives back
// the same tree (every body a mail program writes; the chain parses up to
// three times).
std::string ForStorage(std::string_view html);

// The first three steps of ForStorage, before sanitising; exposed for tests
// and the fuzz target, which compare it with the three steps chained.
std::string prepareForSanitizer(std::string_view html);

// The two normalisations without the tokenizer pass that lets them skip the
// parse; exposed for tests, which check that both paths agree.
std::string normalizeInlineStylesParsed(std::string_view html);
std::string normalizeURLsParsed(std::string_view html);

}  // namespace varlo::sanitize
