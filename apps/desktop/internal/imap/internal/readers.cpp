/*
 * Turns shared response elements into values by pulling tokens from the wire decoder and mapping
 * well-known names to one spelling. Two lookup tables, keyed by the lowercase name, hold the
 * spellings of flags and mailbox attributes. The readers build on each other: a flag list calls
 * the flag reader per element, and a mailbox attribute is read as a flag before its own lookup. A
 * failure inside a list callback travels out through the status of ExpectList.
 */
#include "internal/imap/internal/readers.h"

#include <string_view>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::imap::internal {
namespace {

using Table = std::unordered_map<std::string, std::string>;

Table MakeTable(std::initializer_list<const char*> names) {
  Table t;
  for (const char* n : names) t.emplace(base::ToLowerAscii(n), n);
  return t;
}

// Built on first use by whichever connection needs them first (a function
// static is initialised once, thread-safely), then shared read-only.
const Table& FlagTable() {
  static const Table t =
      MakeTable({"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "$Forwarded",
                 "$MDNSent", "$Junk", "$NotJunk", "$Phishing", "$Important"});
  return t;
}

const Table& AttrTable() {
  static const Table t =
      MakeTable({"\\NonExistent", "\\Noinferiors", "\\Noselect", "\\HasChildren", "\\HasNoChildren",
                 "\\Marked", "\\Unmarked", "\\Subscribed", "\\Remote", "\\All", "\\Archive",
                 "\\Drafts", "\\Flagged", "\\Junk", "\\Sent", "\\Trash", "\\Important"});
  return t;
}

// Ignores case only for the lookup: "\SEEN" finds "\Seen", while an unknown "Label" comes back
// exactly as given.
std::string Canonical(const Table& t, std::string_view name) {
  auto it = t.find(base::ToLowerAscii(name));
  return it == t.end() ? std::string(name) : it->second;
}

}  // namespace

std::string canonicalFlag(std::string_view name) { return Canonical(FlagTable(), name); }

std::string canonicalMailboxAttr(std::string_view name) { return Canonical(AttrTable(), name); }

std::string canonicalCap(std::string_view name) {
  std::string lower = base::ToLowerAscii(name);
  // These two have mixed-case canonical forms, so they are tested before the upper-casing that
  // turns "auth=plain" into "AUTH=PLAIN".
  if (lower == "imap4rev1") return "IMAP4rev1";
  if (lower == "imap4rev2") return "IMAP4rev2";
  return base::ToUpperAscii(name);
}

base::Result<base::ZonedTime> DecodeDateTime(imapwire::Decoder& dec) {
  std::string s;
  if (!dec.Quoted(&s)) return base::ZonedTime{};
  base::Result<base::ZonedTime> t = base::ParseIMAPDateTime(s);
  if (!t) return base::Errorf("in date-time: %v", t.error());
  return *t;
}

base::Result<base::ZonedTime> ExpectDateTime(imapwire::Decoder& dec) {
  base::ZonedTime t = TRY(DecodeDateTime(dec));
  if (base::IsZeroTime(t.time)) {
    // The zero time stands for an absent string; a failed Expect makes the decoder record the
    // error that Failure then returns.
    dec.Expect(false, "date-time");
    return dec.Failure();
  }
  return t;
}

base::Result<Flag> ExpectFlag(imapwire::Decoder& dec) {
  bool system = dec.Special('\\');
  // Must come before the atom: "*" is not an atom character, so ExpectAtom would reject it.
  if (system && dec.Special('*')) return Flag("\\*");
  std::string name;
  if (!dec.ExpectAtom(&name)) return base::Errorf("in flag: %w", dec.Failure());
  // The table keys include the backslash that was consumed above.
  if (system) name.insert(name.begin(), '\\');
  return canonicalFlag(name);
}

base::Result<std::vector<Flag>> ExpectFlagList(imapwire::Decoder& dec) {
  std::vector<Flag> flags;
  base::Status st = dec.ExpectList([&]() -> base::Status {
    // Some servers put a space after "(" or two between flags.
    dec.SP();
    flags.push_back(TRY(ExpectFlag(dec)));
    return base::Ok();
  });
  if (!st) return st.error();
  return flags;
}

base::Result<MailboxAttr> ExpectMailboxAttr(imapwire::Decoder& dec) {
  Flag flag = TRY(ExpectFlag(dec));
  // A miss in the flag table passes the name on unchanged, so "\noselect" still reaches the
  // attribute table as sent.
  return canonicalMailboxAttr(flag);
}

base::Result<std::vector<MailboxAttr>> ExpectMailboxAttrList(imapwire::Decoder& dec) {
  std::vector<MailboxAttr> attrs;
  base::Status st = dec.ExpectList([&]() -> base::Status {
    attrs.push_back(TRY(ExpectMailboxAttr(dec)));
    return base::Ok();
  });
  if (!st) return st.error();
  return attrs;
}

base::Result<Cap> ExpectCap(imapwire::Decoder& dec) {
  std::string name;
  if (!dec.ExpectAtom(&name)) return dec.Failure();
  return canonicalCap(name);
}

}  // namespace varlo::imap::internal
