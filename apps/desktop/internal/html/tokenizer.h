// An HTML tokenizer (the WHATWG tokenization states, without tree building).
//
// Usage:
//   html::Tokenizer t(input);
//   while (t.Next()) {
//     switch (t.type()) {
//       case html::TokenType::kStartTag: use(t.name(), t.attributes()); break;
//       case html::TokenType::kText: use(t.data()); break;   // decoded
//       ...
//     }
//   }
//
// Tag and attribute names come lower-cased; a repeated attribute keeps its
// first value; character references are decoded in text, RCDATA and
// attribute values with the rules of entities.h; CR and CRLF become LF.
// After a start tag of script, style, xmp, iframe, noembed, noframes,
// noscript or plaintext the content up to the matching end tag (to the end
// of input for plaintext) is one raw text token (raw_text() is true, no
// decoding); after title or textarea it is decoded text without tags. A tag
// cut off by the end of input yields no token; an unterminated comment runs
// to the end; "</>" yields nothing. NUL is dropped from text and becomes
// U+FFFD elsewhere. Without a tree builder the tokenizer does not know
// foreign content: <![CDATA[...]]> is a bogus comment and style inside svg
// is raw text, as inside HTML.
//
// A tree builder drives the tokenizer instead (set_tree_builder_mode): then
// no tag switches the content mode by itself, the builder names the state
// for the content after each start tag (SwitchTo), NUL stays in text for the
// builder to judge, and <![CDATA[...]]> is text where the builder allows it
// (in foreign content). Doctypes always carry their identifiers and the
// force-quirks flag.
//
// One pass over the input, no recursion; the views it returns stay valid
// until the next call of Next().
//
// Thread-safety: one Tokenizer per task; it reads `input`, which must
// outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/html/dom.h"

namespace varlo::html {

enum class TokenType : uint8_t {
  kText,
  kStartTag,
  kEndTag,
  kSelfClosingTag,  // a start tag written with "/>"
  kComment,
  kDoctype,
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Reads the next token; false at the end of input.
  bool Next();

  TokenType type() const { return type_; }
  // Tags: the lower-case tag name. Doctype: its lower-case name.
  std::string_view name() const { return name_; }
  // Text: the decoded text (raw for raw text). Comment: its data.
  std::string_view data() const { return data_; }
  // Start tags: attributes in source order, duplicates dropped.
  std::span<const Attribute> attributes() const { return {attrs_.data(), num_attrs_}; }
  // The token's source text.
  std::string_view raw() const { return raw_; }
  // Text that is the content of a raw-text element (not decoded).
  bool raw_text() const { return raw_text_; }

  // Doctype: whether the identifiers were present, their values, and whether
  // the doctype was malformed in a way that forces quirks mode.
  bool has_public_id() const { return has_public_; }
  bool has_system_id() const { return has_system_; }
  std::string_view public_id() const { return public_id_; }
  std::string_view system_id() const { return system_id_; }
  bool force_quirks() const { return force_quirks_; }
  // Doctype: whether it had a name at all ("<!DOCTYPE>" has none).
  bool has_name() const { return has_name_; }

  // The content states a tree builder can ask for after a start tag.
  enum class Mode : uint8_t { kData, kRawText, kRcdata, kScript, kPlaintext };

  void set_tree_builder_mode(bool on) { tree_mode_ = on; }
  // From the next token on, reads in `mode`; text ends at "</" + `end_tag`
  // (lower case) as an appropriate end tag would.
  void SwitchTo(Mode mode, std::string_view end_tag) {
    mode_ = mode;
    raw_tag_.assign(end_tag);
  }
  // Whether "<![CDATA[" opens a CDATA section (text) rather than a bogus
  // comment; the tree builder sets it while in foreign content.
  void set_cdata_allowed(bool on) { cdata_allowed_ = on; }

 private:
  bool ReadText();
  bool ReadRawContent();
  // Reads markup at pos_ (a "<"). Returns 1 when a token was produced, 0
  // when the markup produced none ("</>", a tag cut off by the end of
  // input), -1 when "<" starts no markup and is text.
  int ReadMarkup();
  bool ReadTag(size_t start, bool end_tag);
  // One attribute at i (not white space, "/" or ">"), kept when `keep`;
  // false when a quoted value runs to the end of input.
  bool ReadAttribute(size_t& i, bool keep);
  // Outside the tree builder, a start tag of an element with raw content
  // switches the mode itself.
  void EnterContentMode();
  void ReadComment(size_t start);
  void ReadBogusComment(size_t start, size_t data_start);
  // The doctype states: name, then PUBLIC and/or SYSTEM with quoted
  // identifiers; whatever does not fit forces quirks mode (except junk after
  // the system identifier) and is skipped to the next ">".
  void ReadDoctype(size_t start);
  // The identifiers after the name, from i (neither space nor ">"); returns
  // where the doctype's data ends.
  size_t ReadDoctypeIds(size_t i);
  // Reads the quoted identifier at i (a quote) into `out`; false when it ran
  // into ">" or the end of input (quirks).
  bool ReadQuotedId(size_t& i, std::string& out);
  // Skips to the next ">", forcing quirks mode when `quirks`.
  size_t SkipBogusDoctype(size_t i, bool quirks);
  size_t SkipHtmlSpace(size_t i) const;
  void ReadCdata(size_t start);
  bool StartsMarkup(size_t i) const;
  size_t FindRawEnd(size_t from) const;
  size_t FindScriptEnd(size_t from) const;
  bool IsEndTagFor(size_t i, std::string_view tag) const;
  void SetData(std::string_view s, Mode mode);
  void AddAttribute(std::string_view name, std::string_view value, bool decode);

  std::string_view in_;
  size_t pos_ = 0;
  Mode mode_ = Mode::kData;
  std::string raw_tag_;  // the element whose raw content comes next

  TokenType type_ = TokenType::kText;
  std::string name_;
  std::string_view data_;
  std::string data_buf_;
  std::string_view raw_;
  bool raw_text_ = false;
  bool tree_mode_ = false;
  bool cdata_allowed_ = false;
  bool has_public_ = false;
  bool has_system_ = false;
  bool force_quirks_ = false;
  bool has_name_ = false;
  std::string public_id_;
  std::string system_id_;
  std::vector<Attribute> attrs_;
  size_t num_attrs_ = 0;
  struct NameSet;
  std::unique_ptr<NameSet> seen_;  // attribute names, for tags with many
};

}  // namespace varlo::html
