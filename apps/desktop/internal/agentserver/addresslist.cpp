/*
 * Checks the text as UTF-8 once, then reads it with a single cursor that the parsing steps share.
 * The list loop skips blanks and comments, reads one entry, then demands a comma or the end. An
 * entry is first tried as a bare address; if that does not fit, the cursor goes back and the same
 * text is read as a display name or group. A failed first try is only a reason to rewind, while
 * other errors end the whole read, so no partial list is returned.
 */
#include "internal/agentserver/addresslist.h"

#include <string>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace varlo::agentserver {
namespace {

// Comments nest; deeper ones are refused rather than followed.
constexpr int kMaxCommentDepth = 32;

// The dot is left out, because dotAtom and phrase each have their own rule for it.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (RFC 6532), checked as a whole up front
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

// Holds a view and not a copy, so the text must outlive the reader. The cursor is not reset
// between calls, so one reader serves one list.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  base::Result<std::vector<model::Address>> list() {
    std::vector<model::Address> out;
    for (;;) {
      TRY(skipCFWS());
      if (done()) break;
      if (consume(',')) continue;  // empty members (obs-addr-list)
      TRY(entry(out));
      TRY(skipCFWS());
      if (done()) break;
      if (!consume(',')) return base::Error::New("expected a comma between addresses");
    }
    // Commas alone, or an empty group such as "team:;", read without an error up to here but yield
    // nobody.
    if (out.empty()) return base::Error::New("no address");
    return out;
  }

 private:
  // A mailbox, or a group's mailboxes.
  base::Status entry(std::vector<model::Address>& out) {
    size_t start = pos_;
    auto spec = addrSpec();
    if (spec) {
      TRY(skipCFWS());
      if (done() || peek() == ',') {
        out.push_back({"", *spec});
        return base::Ok();
      }
    }
    pos_ = start;
    std::string name = TRY(phrase());
    TRY(skipCFWS());
    if (consume(':')) {
      // Members go into the same output as top-level addresses, and the group's name is dropped.
      for (;;) {
        TRY(skipCFWS());
        if (consume(';')) return base::Ok();
        if (done()) return base::Error::New("unclosed group");
        if (consume(',')) continue;
        TRY(mailbox(out));
      }
    }
    if (!consume('<')) {
      if (spec) return base::Error::New("expected a comma between addresses");
      return spec.error();
    }
    return angle(std::move(name), out);
  }

  // The form of entry used inside a group: a semicolon also ends a bare address, and a colon after
  // the name is refused, so groups cannot nest.
  base::Status mailbox(std::vector<model::Address>& out) {
    size_t start = pos_;
    if (auto spec = addrSpec()) {
      TRY(skipCFWS());
      if (done() || peek() == ',' || peek() == ';') {
        out.push_back({"", *spec});
        return base::Ok();
      }
    }
    pos_ = start;
    std::string name = TRY(phrase());
    TRY(skipCFWS());
    if (!consume('<')) return base::Error::New("unreadable address");
    return angle(std::move(name), out);
  }

  // After "<": the address and ">".
  base::Status angle(std::string name, std::vector<model::Address>& out) {
    TRY(skipCFWS());
    auto spec = addrSpec();
    if (!spec) return spec.error();
    TRY(skipCFWS());
    if (!consume('>')) return base::Error::New("unclosed angle bracket");
    out.push_back({std::move(name), *spec});
    return base::Ok();
  }

  // local-part "@" domain, without surrounding comments.
  base::Result<std::string> addrSpec() {
    std::string local;
    if (!done() && peek() == '"') {
      // Kept unquoted, as model::Address holds it: the header writer
      // quotes a local part that is no dot-atom.
      local = TRY(quoted());
      if (local.empty()) return base::Error::New("empty local part");
    } else {
      local = TRY(dotAtom("local part"));
    }
    // Neither blanks nor comments are skipped around the @, so "ann @example.org" fails here.
    if (!consume('@')) return base::Error::New("missing @ in address");
    std::string domain;
    if (!done() && peek() == '[') {
      size_t end = s_.find(']', pos_);
      if (end == std::string_view::npos) return base::Error::New("unclosed domain literal");
      // Both brackets stay in the domain: for "[abc]" the length end + 1 - pos_ is 5.
      domain = std::string(s_.substr(pos_, end + 1 - pos_));
      pos_ = end + 1;
    } else {
      domain = TRY(dotAtom("domain"));
    }
    return local + "@" + domain;
  }

  base::Result<std::string> dotAtom(std::string_view what) {
    size_t start = pos_;
    // True only right after an atom character, so a dot can neither come first nor follow another
    // dot. "a..b" stops at the second dot and is reported as ending with a dot; ".a" does not move
    // the cursor and is reported as missing.
    bool dot_ok = false;
    while (!done()) {
      unsigned char c = peek();
      if (isAtext(c)) {
        dot_ok = true;
      } else if (c == '.' && dot_ok) {
        dot_ok = false;
      } else {
        break;
      }
      ++pos_;
    }
    if (pos_ == start) return base::Error::New(base::Sprintf("missing %s", what));
    if (!dot_ok) return base::Error::New(base::Sprintf("%s ends with a dot", what));
    return std::string(s_.substr(start, pos_ - start));
  }

  // Words (atoms, which may hold dots, and quoted strings) joined by one
  // space: a display name.
  base::Result<std::string> phrase() {
    std::string out;
    for (;;) {
      TRY(skipCFWS());
      if (done()) break;
      std::string word;
      if (peek() == '"') {
        word = TRY(quoted());
      } else if (isAtext(peek()) || peek() == '.') {
        size_t start = pos_;
        while (!done() && (isAtext(peek()) || peek() == '.')) ++pos_;
        word = std::string(s_.substr(start, pos_ - start));
      } else {
        break;
      }
      // Whatever stood between the words, comments included, becomes one space: "Ann (home)  Lee"
      // gives "Ann Lee".
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (out.empty() && !done() && peek() != '<') return base::Error::New("missing display name");
    return out;
  }

  // After the opening quote is seen: the unquoted text.
  base::Result<std::string> quoted() {
    ++pos_;
    std::string out;
    while (!done()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) break;
        // The escaped byte is taken as it is, so an escaped quote does not end the text.
        c = s_[pos_++];
      } else if (c == '\r' || c == '\n') {
        continue;  // folding
      }
      out += c;
    }
    return base::Error::New("unclosed quoted text");
  }

  // Skips blanks and comments in any mixture. Nesting is counted, not recursed: "(b (c))" takes
  // depth through 1, 2, 1 and 0, and the inner loop ends at 0. A backslash hides the byte after
  // it, so an escaped parenthesis does not count.
  base::Status skipCFWS() {
    for (;;) {
      while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) {
        ++pos_;
      }
      if (done() || peek() != '(') return base::Ok();
      int depth = 0;
      while (!done()) {
        char c = s_[pos_++];
        if (c == '\\') {
          if (!done()) ++pos_;
        } else if (c == '(') {
          if (++depth > kMaxCommentDepth) return base::Error::New("comments nest too deep");
        } else if (c == ')') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return base::Error::New("unclosed comment");
    }
  }

  bool done() const { return pos_ >= s_.size(); }
  // Has no bounds check, so done() must be false before a call.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  bool consume(char c) {
    if (done() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<std::vector<model::Address>> parseAddressList(std::string_view text) {
  if (!base::IsValidUtf8(text)) return base::Error::New("invalid UTF-8");
  return reader(text).list();
}

}  // namespace varlo::agentserver
