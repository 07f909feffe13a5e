/*
 * Cuts an HTML string into text, tag, comment and doctype tokens, one for each successful Next().
 * Next() chooses a reader by mode_ and the byte at pos_; the reader records the token's type, its
 * source slice in raw_ and its content, and moves pos_ past it. A start tag such as script changes
 * mode_, so the following call reads its content as raw text and then returns to normal data.
 * Outside tree mode the tokenizer makes that switch itself. Token text is borrowed from the input
 * or from data_buf_, so the input must outlive the tokenizer's use and a token's data must be used
 * before the next call.
 */
#include "internal/html/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/html/entities.h"

namespace varlo::html {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only s is lowered, so prefix must be given in lower case. i may equal s.size() but not exceed
// it, or the subtraction wraps.
bool StartsWithIgnoreCase(std::string_view s, size_t i, std::string_view prefix) {
  if (s.size() - i < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (base::ToLowerAscii(s[i + k]) != prefix[k]) return false;
  }
  return true;
}

// Whether `s` needs more than a plain copy: references, CR or NUL.
bool NeedsWork(std::string_view s, bool refs) {
  for (char c : s) {
    if (c == '\r' || c == '\0' || (refs && c == '&')) return true;
  }
  return false;
}

// What happens to NUL bytes: raw text, comments and attribute values replace them, CDATA and
// tree-mode text keep them, and other text drops them.
enum class Nul : uint8_t { kDrop, kReplace, kKeep };

// Appends `s` with CR/CRLF as LF, NUL dropped, replaced or kept, and (when
// `refs`) character references decoded.
void AppendNormalized(std::string& out, std::string_view s, bool refs, bool in_attribute, Nul nul) {
  // start marks the first byte not yet copied. For "a&amp;\r\nb", the "&" at 1 flushes "a" and
  // decodes with used=4, so i becomes 6; the CR and LF become one line feed and i is 8; the final
  // append adds "b".
  size_t i = 0;
  size_t start = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '&' && refs) {
      out.append(s.data() + start, i - start);
      size_t used = DecodeReference(out, s.substr(i + 1), in_attribute);
      // Nothing was decoded, so the "&" is ordinary text and scanning goes on right after it.
      if (used == 0) {
        out += '&';
        ++i;
      } else {
        i += 1 + used;
      }
      start = i;
    } else if (c == '\r') {
      out.append(s.data() + start, i - start);
      out += '\n';
      ++i;
      if (i < s.size() && s[i] == '\n') ++i;
      start = i;
    } else if (c == '\0' && nul != Nul::kKeep) {
      out.append(s.data() + start, i - start);
      if (nul == Nul::kReplace) out += kReplacement;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace

// Names already seen on the current tag, used by AddAttribute once a tag has many attributes.
struct Tokenizer::NameSet {
  std::unordered_set<std::string> names;
};

Tokenizer::Tokenizer(std::string_view input) : in_(input) {}
// Defined here because destroying seen_ needs the complete NameSet.
Tokenizer::~Tokenizer() = default;

// Returns false only at the end of input. The loop is needed because a reader may use up input
// without making a token, as for "</>", an empty CDATA section or an empty script.
bool Tokenizer::Next() {
  // Only the count is reset; attrs_ keeps its old entries for reuse, so entries from num_attrs_ on
  // are stale.
  num_attrs_ = 0;
  raw_text_ = false;
  // ReadTag and ReadDoctype append to name_, so it must start empty.
  name_.clear();
  while (pos_ < in_.size()) {
    if (mode_ != Mode::kData) {
      if (ReadRawContent()) return true;
      continue;
    }
    if (in_[pos_] == '<') {
      int r = ReadMarkup();
      if (r == 1) return true;
      if (r == 0) continue;
    }
    // Also reached when ReadMarkup returns -1, so that a "<" that starts no markup becomes text.
    if (ReadText()) return true;
  }
  return false;
}

// "<" followed by a digit, a space or the end of input is text, and so is a final "</". Asking for
// a byte after "</" also lets ReadMarkup read in_[start + 2] without its own check.
bool Tokenizer::StartsMarkup(size_t i) const {
  if (i + 1 >= in_.size()) return false;
  char c = in_[i + 1];
  if (IsAlpha(c) || c == '!' || c == '?') return true;
  return c == '/' && i + 2 < in_.size();
}

void Tokenizer::SetData(std::string_view s, Mode mode) {
  bool refs = mode == Mode::kData || mode == Mode::kRcdata;
  // The tree builder decides about NUL in text itself: dropped in most
  // places, U+FFFD in foreign content.
  Nul nul = mode != Mode::kData ? Nul::kReplace : tree_mode_ ? Nul::kKeep : Nul::kDrop;
  // The common case borrows s without copying, so s must point into in_ and not into a temporary.
  if (!NeedsWork(s, refs)) {
    data_ = s;
    return;
  }
  data_buf_.clear();
  AppendNormalized(data_buf_, s, refs, false, nul);
  data_ = data_buf_;
}

bool Tokenizer::ReadText() {
  size_t start = pos_;
  size_t i = pos_ + 1;  // the first byte is text even when it is "<"
  while (true) {
    const void* lt = i < in_.size() ? std::memchr(in_.data() + i, '<', in_.size() - i) : nullptr;
    if (lt == nullptr) {
      i = in_.size();
      break;
    }
    i = static_cast<const char*>(lt) - in_.data();
    // In "a < b <i>", the "<" at 2 is followed by a space and passed over, and the one at 6 ends
    // the text "a < b ".
    if (StartsMarkup(i)) break;
    ++i;
  }
  pos_ = i;
  type_ = TokenType::kText;
  raw_ = in_.substr(start, i - start);
  SetData(raw_, Mode::kData);
  // Empty when the text was nothing but dropped NULs; Next() then reads on.
  return !data_.empty();
}

bool Tokenizer::ReadRawContent() {
  size_t start = pos_;
  size_t end;
  switch (mode_) {
    case Mode::kScript:
      end = FindScriptEnd(start);
      break;
    case Mode::kPlaintext:
      end = in_.size();
      break;
    default:
      end = FindRawEnd(start);
      break;
  }
  Mode mode = mode_;
  // Reset even when there is no content, so that the end tag at pos_ is read as normal markup.
  // Otherwise Next() would stay on "</script>" forever.
  mode_ = Mode::kData;
  pos_ = end;
  if (end == start) return false;
  type_ = TokenType::kText;
  raw_ = in_.substr(start, end - start);
  raw_text_ = mode != Mode::kRcdata;
  SetData(raw_, mode);
  return true;
}

bool Tokenizer::IsEndTagFor(size_t i, std::string_view tag) const {
  // Before any start tag (a fragment inside a script, say) no end tag ends
  // the text.
  if (tag.empty()) return false;
  // The 3 covers "</" and the one byte that must follow the name. So "</title" cut off by the end
  // of input does not end a title, and neither does "</titles>".
  if (in_.size() - i < tag.size() + 3 || in_[i] != '<' || in_[i + 1] != '/') return false;
  if (!StartsWithIgnoreCase(in_, i + 2, tag)) return false;
  char c = in_[i + 2 + tag.size()];
  return base::IsHtmlSpace(c) || c == '/' || c == '>';
}

size_t Tokenizer::FindRawEnd(size_t from) const {
  // Returns the position of the "</", not the one after it, so the end tag becomes a token of its
  // own. Without a match the content runs to the end of input.
  for (size_t i = in_.find("</", from); i != std::string_view::npos; i = in_.find("</", i + 2)) {
    if (IsEndTagFor(i, raw_tag_)) return i;
  }
  return in_.size();
}

// The script data states, including the escaped ("<!--") and double-escaped
// ("<!--<script>") ones in which "</script>" does not end the script.
size_t Tokenizer::FindScriptEnd(size_t from) const {
  // In "<!--<script></script>--></script>", "<script" enters kDouble, the first "</script" only
  // returns to kEscaped, "-->" leads back to kData, and the last "</script>" ends the script.
  enum State { kData, kEscaped, kEscDash, kEscDashDash, kDouble, kDblDash, kDblDashDash };
  State state = kData;
  size_t n = in_.size();
  size_t i = from;
  auto script_tag_at = [&](size_t k) {  // "script" then white space, "/" or ">"
    if (!StartsWithIgnoreCase(in_, k, "script") || k + 6 >= n) return false;
    char c = in_[k + 6];
    return base::IsHtmlSpace(c) || c == '/' || c == '>';
  };
  while (i < n) {
    char c = in_[i];
    switch (state) {
      case kData:
        if (c == '<') {
          if (IsEndTagFor(i, raw_tag_)) return i;
          if (in_.compare(i, 4, "<!--") == 0) {
            // Starts as if two dashes had just been read, because "<!-->" leaves the escaped state
            // at once.
            state = kEscDashDash;
            i += 4;
            continue;
          }
        }
        ++i;
        break;
      case kEscaped:
        if (c == '-') {
          state = kEscDash;
        } else if (c == '<') {
          if (IsEndTagFor(i, raw_tag_)) return i;
          if (script_tag_at(i + 1)) {
            state = kDouble;
            // Skips "<script" but not the byte after it, which kDouble looks at next.
            i += 7;
            continue;
          }
        }
        ++i;
        break;
      case kEscDash:
      case kEscDashDash:
        if (c == '-') {
          state = kEscDashDash;
          ++i;
        } else if (c == '>' && state == kEscDashDash) {
          state = kData;
          ++i;
        } else {
          state = kEscaped;  // reconsume: "<" is looked at in the escaped state
          if (c != '<') ++i;
        }
        break;
      case kDouble:
        if (c == '-') {
          state = kDblDash;
        } else if (c == '<' && i + 1 < n && in_[i + 1] == '/' && script_tag_at(i + 2)) {
          state = kEscaped;
          i += 8;
          continue;
        }
        ++i;
        break;
      case kDblDash:
      case kDblDashDash:
        if (c == '-') {
          state = kDblDashDash;
          ++i;
        } else if (c == '>' && state == kDblDashDash) {
          state = kData;
          ++i;
        } else {
          state = kDouble;
          // As above, a "<" is left for kDouble, so that "-</script>" is still recognised.
          if (c != '<') ++i;
        }
        break;
    }
  }
  return n;
}

// Returns 1 for a token, 0 when input was used up without one, and -1 when the "<" is text and
// pos_ has not moved. Expects a "<" at pos_.
int Tokenizer::ReadMarkup() {
  size_t start = pos_;
  if (!StartsMarkup(start)) return -1;
  char c = in_[start + 1];
  if (c == '!') {
    if (in_.compare(start, 4, "<!--") == 0) {
      ReadComment(start);
    } else if (cdata_allowed_ && in_.compare(start, 9, "<![CDATA[") == 0) {
      ReadCdata(start);
      return data_.empty() ? 0 : 1;
    } else if (StartsWithIgnoreCase(in_, start + 2, "doctype")) {
      ReadDoctype(start);
    } else {
      // Takes in other declarations, including "<![CDATA[" where CDATA is not allowed; that one
      // becomes a comment whose data begins with "[CDATA[".
      ReadBogusComment(start, start + 2);
    }
    return 1;
  }
  if (c == '?') {
    // The "?" stays in the data: "<?xml?>" gives the comment "?xml?".
    ReadBogusComment(start, start + 1);
    return 1;
  }
  if (c == '/') {
    char c2 = in_[start + 2];
    if (IsAlpha(c2)) return ReadTag(start, true) ? 1 : 0;
    if (c2 == '>') {
      // "</>" disappears without a token.
      pos_ = start + 3;
      return 0;
    }
    ReadBogusComment(start, start + 2);
    return 1;
  }
  return ReadTag(start, false) ? 1 : 0;
}

void Tokenizer::ReadComment(size_t start) {
  size_t p = start + 4;
  size_t n = in_.size();
  size_t data_end;
  size_t end;
  // "<!-->" and "<!--->" are complete, empty comments. They must be tested first, since the search
  // below looks for dashes only from p on.
  if (p < n && in_[p] == '>') {
    data_end = p;
    end = p + 1;
  } else if (n - p >= 2 && in_[p] == '-' && in_[p + 1] == '>') {
    data_end = p;
    end = p + 2;
  } else {
    data_end = end = n;
    // Cut off by the end of input: the dashes (and "--!") that would have
    // begun the comment's end are not part of its data.
    std::string_view tail = in_.substr(p);
    if (tail.ends_with("--!")) {
      data_end -= 3;
    } else if (tail.ends_with("--")) {
      data_end -= 2;
    } else if (tail.ends_with("-")) {
      data_end -= 1;
    }
    // Advances by one, since dashes can overlap: in "a--->" the pair at 1 is followed by a dash,
    // the pair at 2 by ">", so the data is "a-". If nothing closes the comment, the values set
    // above stand.
    for (size_t q = in_.find("--", p); q != std::string_view::npos; q = in_.find("--", q + 1)) {
      if (q + 2 < n && in_[q + 2] == '>') {
        data_end = q;
        end = q + 3;
        break;
      }
      if (q + 3 < n && in_[q + 2] == '!' && in_[q + 3] == '>') {
        data_end = q;
        end = q + 4;
        break;
      }
    }
  }
  type_ = TokenType::kComment;
  raw_ = in_.substr(start, end - start);
  SetData(in_.substr(p, data_end - p), Mode::kRawText);
  pos_ = end;
}

void Tokenizer::ReadBogusComment(size_t start, size_t data_start) {
  // The first ">" ends it, even one inside quotes.
  size_t gt = in_.find('>', data_start);
  size_t data_end = gt == std::string_view::npos ? in_.size() : gt;
  size_t end = gt == std::string_view::npos ? in_.size() : gt + 1;
  type_ = TokenType::kComment;
  raw_ = in_.substr(start, end - start);
  SetData(in_.substr(data_start, data_end - data_start), Mode::kRawText);
  pos_ = end;
}

void Tokenizer::ReadCdata(size_t start) {
  size_t p = start + 9;  // "<![CDATA["
  size_t close = in_.find("]]>", p);
  size_t data_end = close == std::string_view::npos ? in_.size() : close;
  pos_ = close == std::string_view::npos ? in_.size() : close + 3;
  type_ = TokenType::kText;
  raw_ = in_.substr(start, pos_ - start);
  std::string_view body = in_.substr(p, data_end - p);
  // Does not go through SetData, which would replace or drop NULs in some modes; here they are
  // kept and only CR needs changing.
  if (body.find('\r') == std::string_view::npos) {
    data_ = body;
    return;
  }
  data_buf_.clear();
  AppendNormalized(data_buf_, body, false, false, Nul::kKeep);
  data_ = data_buf_;
}

void Tokenizer::ReadDoctype(size_t start) {
  size_t n = in_.size();
  size_t i = start + 9;  // "<!doctype"
  // These describe the last doctype and outlive a token, so they are cleared for each new one.
  has_public_ = has_system_ = has_name_ = false;
  force_quirks_ = false;
  public_id_.clear();
  system_id_.clear();
  i = SkipHtmlSpace(i);
  if (i >= n || in_[i] == '>') {
    force_quirks_ = true;
  } else {
    has_name_ = true;
    while (i < n && !base::IsHtmlSpace(in_[i]) && in_[i] != '>') {
      if (in_[i] == '\0') {
        name_ += kReplacement;
      } else {
        name_ += base::ToLowerAscii(in_[i]);
      }
      ++i;
    }
    i = SkipHtmlSpace(i);
    if (i >= n) {
      force_quirks_ = true;
    } else if (in_[i] != '>') {
      // Returns the index of the closing ">" or the end of input, which the end computed below
      // relies on.
      i = ReadDoctypeIds(i);
    }
  }
  size_t data_end = std::min(i, n);
  size_t end = i < n ? i + 1 : n;
  type_ = TokenType::kDoctype;
  raw_ = in_.substr(start, end - start);
  // The data is the source after the keyword, so "<!DOCTYPE html>" gives " html", while name_
  // holds the lowered "html".
  SetData(in_.substr(start + 9, data_end - (start + 9)), Mode::kRawText);
  pos_ = end;
}

size_t Tokenizer::SkipHtmlSpace(size_t i) const {
  while (i < in_.size() && base::IsHtmlSpace(in_[i])) ++i;
  return i;
}

size_t Tokenizer::SkipBogusDoctype(size_t i, bool quirks) {
  // With quirks false the flag is left as it is: junk after a complete system identifier does not
  // force quirks mode.
  if (quirks) force_quirks_ = true;
  while (i < in_.size() && in_[i] != '>') ++i;
  return i;
}

// Expects i on the opening quote. On success i is just past the closing one; otherwise it rests on
// a ">" or at the end of input, as a ">" ends the doctype even inside quotes.
bool Tokenizer::ReadQuotedId(size_t& i, std::string& out) {
  size_t n = in_.size();
  char q = in_[i++];
  while (i < n && in_[i] != q && in_[i] != '>') {
    if (in_[i] == '\0') {
      out += kReplacement;
    } else if (in_[i] == '\r') {
      out += '\n';
      if (i + 1 < n && in_[i + 1] == '\n') ++i;
    } else {
      out += in_[i];
    }
    ++i;
  }
  if (i < n && in_[i] == q) {
    ++i;
    return true;
  }
  force_quirks_ = true;
  return false;
}

size_t Tokenizer::ReadDoctypeIds(size_t i) {
  size_t n = in_.size();
  bool pub = StartsWithIgnoreCase(in_, i, "public");
  bool sys = !pub && StartsWithIgnoreCase(in_, i, "system");
  if (!pub && !sys) return SkipBogusDoctype(i, true);
  // Both keywords have six letters.
  i = SkipHtmlSpace(i + 6);
  if (i >= n || in_[i] == '>') {
    force_quirks_ = true;
    return i;
  }
  if (in_[i] != '"' && in_[i] != '\'') return SkipBogusDoctype(i, true);
  if (pub) {
    has_public_ = true;
    if (!ReadQuotedId(i, public_id_)) return i;
    i = SkipHtmlSpace(i);
    if (i >= n) {
      force_quirks_ = true;
      return i;
    }
    // A public identifier alone may be followed by ">" without forcing quirks mode.
    if (in_[i] != '"' && in_[i] != '\'') return in_[i] == '>' ? i : SkipBogusDoctype(i, true);
  }
  // The system identifier, after PUBLIC's or alone.
  has_system_ = true;
  if (!ReadQuotedId(i, system_id_)) return i;
  i = SkipHtmlSpace(i);
  if (i >= n) force_quirks_ = true;
  return SkipBogusDoctype(i, false);
}

void Tokenizer::AddAttribute(std::string_view name, std::string_view value, bool decode) {
  if (attrs_.size() <= num_attrs_) attrs_.emplace_back();
  // Fills the slot before knowing whether it counts. A duplicate returns without raising
  // num_attrs_, so the next attribute overwrites it.
  Attribute& a = attrs_[num_attrs_];
  a.name.clear();
  for (char c : name) {
    if (c == '\0') {
      a.name += kReplacement;
    } else {
      a.name += base::ToLowerAscii(c);
    }
  }
  // The first of several attributes with one name wins. Tags with many
  // attributes use a set so that hostile input stays linear.
  constexpr size_t kLinearLimit = 16;
  if (num_attrs_ < kLinearLimit) {
    for (size_t k = 0; k < num_attrs_; ++k) {
      if (attrs_[k].name == a.name) return;
    }
    // The sixteenth attribute puts all sixteen names in the set, its own included; from the
    // seventeenth on only the set is asked. Clearing it first removes names from an earlier tag.
    if (num_attrs_ + 1 == kLinearLimit) {
      if (!seen_) seen_ = std::make_unique<NameSet>();
      seen_->names.clear();
      for (size_t k = 0; k <= num_attrs_; ++k) seen_->names.insert(attrs_[k].name);
    }
  } else if (!seen_->names.insert(a.name).second) {
    return;
  }
  a.value.clear();
  if (decode && NeedsWork(value, true)) {
    AppendNormalized(a.value, value, true, true, Nul::kReplace);
  } else {
    a.value.assign(value);
  }
  ++num_attrs_;
}

// Expects a letter after the "<" or "</". Returns false, and uses up the rest of the input, when
// no ">" closes the tag.
bool Tokenizer::ReadTag(size_t start, bool end_tag) {
  size_t n = in_.size();
  size_t i = start + (end_tag ? 2 : 1);
  bool self_closing = false;
  bool closed = false;
  while (i < n && !base::IsHtmlSpace(in_[i]) && in_[i] != '/' && in_[i] != '>') {
    char c = in_[i++];
    if (c == '\0') {
      name_ += kReplacement;
    } else {
      name_ += base::ToLowerAscii(c);
    }
  }
  while (i < n) {
    char c = in_[i];
    if (base::IsHtmlSpace(c)) {
      ++i;
      continue;
    }
    if (c == '>') {
      ++i;
      closed = true;
      break;
    }
    if (c == '/') {
      ++i;
      if (i < n && in_[i] == '>') {
        self_closing = true;
        closed = true;
        ++i;
        break;
      }
      // A "/" not followed by ">" only separates, so "<br/x>" has an attribute x and is not
      // self-closing.
      continue;
    }
    // End tags have their attributes read but not stored, so that a ">" inside a quoted value does
    // not close the tag early.
    if (!ReadAttribute(i, !end_tag)) break;
  }
  if (!closed) {
    // The end of input cut the tag off: it yields no token.
    pos_ = n;
    num_attrs_ = 0;
    name_.clear();
    return false;
  }
  pos_ = i;
  raw_ = in_.substr(start, i - start);
  data_ = {};
  if (end_tag) {
    type_ = TokenType::kEndTag;
    num_attrs_ = 0;
    return true;
  }
  type_ = self_closing ? TokenType::kSelfClosingTag : TokenType::kStartTag;
  if (!tree_mode_) EnterContentMode();
  return true;
}

bool Tokenizer::ReadAttribute(size_t& i, bool keep) {
  size_t n = in_.size();
  // A leading "=" belongs to the name.
  size_t name_start = i;
  // Without this step "<a =b>" would give an empty name with the value b; now the name is "=b".
  if (in_[i] == '=') ++i;
  while (i < n && !base::IsHtmlSpace(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '=')
    ++i;
  std::string_view name = in_.substr(name_start, i - name_start);
  // White space may surround the "=". In "a b" the skip lands on b, which is no "=", so a gets an
  // empty value and b is read in the next round.
  i = SkipHtmlSpace(i);
  std::string_view value;
  if (i < n && in_[i] == '=') {
    i = SkipHtmlSpace(i + 1);
    if (i < n && (in_[i] == '"' || in_[i] == '\'')) {
      size_t close = in_.find(in_[i], i + 1);
      if (close == std::string_view::npos) {
        i = n;
        return false;
      }
      value = in_.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t v = i;
      while (i < n && !base::IsHtmlSpace(in_[i]) && in_[i] != '>') ++i;
      // A "/" does not end an unquoted value: "<a href=x/>" has the value "x/" and is not
      // self-closing.
      value = in_.substr(v, i - v);
    }
  }
  if (keep) AddAttribute(name, value, true);
  return true;
}

void Tokenizer::EnterContentMode() {
  // The tree builder switches the tokenizer for these elements' content,
  // whether or not the tag was written self-closing.
  static constexpr struct {
    std::string_view name;
    Mode mode;
  } kRaw[] = {{"script", Mode::kScript},    {"style", Mode::kRawText},
              {"xmp", Mode::kRawText},      {"iframe", Mode::kRawText},
              {"noembed", Mode::kRawText},  {"noframes", Mode::kRawText},
              {"noscript", Mode::kRawText}, {"plaintext", Mode::kPlaintext},
              {"title", Mode::kRcdata},     {"textarea", Mode::kRcdata}};
  for (const auto& r : kRaw) {
    if (name_ == r.name) {
      mode_ = r.mode;
      // IsEndTagFor looks for this name, which ReadTag has already lowered as StartsWithIgnoreCase
      // needs.
      raw_tag_ = name_;
      break;
    }
  }
}

}  // namespace varlo::html
