/*
 * Turns search criteria into the keys of a SEARCH command and the server's untagged answers into a
 * result. Search and UIDSearch both go through SearchImpl, which settles the charset, prepares the
 * result's kind of number set and then writes the line with WriteSearchKey. HandleSearch and
 * HandleESearch parse one answer into locals first and take mu_ only to store it in a pending
 * command. Wait hands out a copy of that data once the command has finished.
 */
#include "internal/imap/imapclient/search.h"

#include <cctype>
#include <chrono>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::imapclient {

using base::Errorf;

namespace {

// The unsigned char matters: where plain char is signed, the byte 0xC3 would read as -61 and the
// comparison would fail for every high byte.
bool HasHigh(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// Gives null for a flag without a search key of its own, which the caller then writes as KEYWORD
// or UNKEYWORD. The match is exact in case, so "\seen" yields null although "\Seen" yields SEEN.
const char* FlagSearchKey(const imap::Flag& flag) {
  if (flag == "\\Answered") return "ANSWERED";
  if (flag == "\\Deleted") return "DELETED";
  if (flag == "\\Draft") return "DRAFT";
  if (flag == "\\Flagged") return "FLAGGED";
  if (flag == "\\Seen") return "SEEN";
  return nullptr;
}

// Only the day goes out and the time of day is lost: 20:00 on 1 February 2024 is written as
// "1-Feb-2024".
void WriteDay(imapwire::Encoder& enc, const base::ZonedTime& t) {
  enc.String(base::FormatIMAPDate(t));
}

// Writes nothing, one key or two. A window of exactly 24 hours becomes the single `on_key`: from
// 20:00 on 1 February to 20:00 on the 2nd gives ON "1-Feb-2024", while one hour more gives SINCE
// "1-Feb-2024" BEFORE "2-Feb-2024".
void WriteDates(const std::function<imapwire::Encoder&()>& key, const base::ZonedTime& since,
                const base::ZonedTime& before, const char* on_key, const char* since_key,
                const char* before_key) {
  // A zero time means that the bound is not set, so it must not take part in the subtraction
  // below.
  bool has_since = !base::IsZeroTime(since.time), has_before = !base::IsZeroTime(before.time);
  if (has_since && has_before && before.time - since.time == std::chrono::hours(24)) {
    WriteDay(key().Atom(on_key).SP(), since);
    return;
  }
  if (has_since) WriteDay(key().Atom(since_key).SP(), since);
  if (has_before) WriteDay(key().Atom(before_key).SP(), before);
}

}  // namespace

// Descends into Not and Or, since CHARSET is given once, ahead of all keys, and one high byte in a
// nested criterion decides for the whole command. Gmail labels are not looked at: WriteGmailLabel
// sends them as atoms or mailbox names, not as search strings.
bool SearchCriteriaIsASCII(const imap::SearchCriteria& c) {
  for (const auto& h : c.Header)
    if (HasHigh(h.Key) || HasHigh(h.Value)) return false;
  for (const auto& s : c.Body)
    if (HasHigh(s)) return false;
  for (const auto& s : c.Text)
    if (HasHigh(s)) return false;
  for (const auto& s : c.GmailRaw)
    if (HasHigh(s)) return false;
  for (const auto& n : c.Not)
    if (!SearchCriteriaIsASCII(n)) return false;
  for (const auto& [a, b] : c.Or)
    if (!SearchCriteriaIsASCII(a) || !SearchCriteriaIsASCII(b)) return false;
  return true;
}

// Writes the conditions side by side, which IMAP reads as "and"; a list with several entries
// yields one key for each. Nested criteria recurse with a `first` of their own, so a group starts
// without a space and an empty group still holds a key.
void WriteSearchKey(imapwire::Encoder& enc, const imap::SearchCriteria& c) {
  bool first = true;
  // Must be called exactly once for each key, before anything of that key is written. Putting the
  // space in front of a key rather than behind it leaves no stray space at the end of the line or
  // before a ')'.
  std::function<imapwire::Encoder&()> key = [&]() -> imapwire::Encoder& {
    if (!first) enc.SP();
    first = false;
    return enc;
  };
  for (const auto& s : c.SeqNum) key().NumSet(s);
  for (const auto& s : c.UID) key().Atom("UID").SP().NumSet(s);
  WriteDates(key, c.Since, c.Before, "ON", "SINCE", "BEFORE");
  WriteDates(key, c.SentSince, c.SentBefore, "SENTON", "SENTSINCE", "SENTBEFORE");
  for (const auto& h : c.Header) {
    // The upper-case copy serves the comparison and the short keys; HEADER keeps the caller's
    // spelling. {"from", "ann"} gives FROM "ann", and {"X-Spam", "yes"} gives HEADER "X-Spam"
    // "yes".
    std::string name = base::ToUpperAscii(h.Key);
    if (name == "FROM" || name == "TO" || name == "CC" || name == "BCC" || name == "SUBJECT") {
      key().Atom(name).SP().String(h.Value);
    } else {
      key().Atom("HEADER").SP().String(h.Key).SP().String(h.Value);
    }
  }
  for (const auto& s : c.Body) key().Atom("BODY").SP().String(s);
  for (const auto& s : c.Text) key().Atom("TEXT").SP().String(s);
  for (const auto& f : c.Flag) {
    if (const char* k = FlagSearchKey(f)) {
      key().Atom(k);
    } else {
      key().Atom("KEYWORD").SP().Flag(f);
    }
  }
  for (const auto& f : c.NotFlag) {
    if (const char* k = FlagSearchKey(f)) {
      // No SP stands between the two atoms, so they join into one word such as UNFLAGGED.
      key().Atom("UN").Atom(k);
    } else {
      key().Atom("UNKEYWORD").SP().Flag(f);
    }
  }
  // Zero and negative sizes mean no limit: a Larger of -5 writes no key.
  if (c.Larger > 0) key().Atom("LARGER").SP().Number64(c.Larger);
  if (c.Smaller > 0) key().Atom("SMALLER").SP().Number64(c.Smaller);
  if (c.ModSeq) {
    imapwire::Encoder& e = key().Atom("MODSEQ");
    // The entry name and its type go out only as a pair; with one of them empty, the key shrinks
    // to the plain form, such as MODSEQ 9.
    if (!c.ModSeq->MetadataName.empty() && !c.ModSeq->MetadataType.empty())
      e.SP().Quoted(c.ModSeq->MetadataName).SP().Atom(c.ModSeq->MetadataType);
    e.SP().ModSeq(c.ModSeq->ModSeq);
  }
  WriteGmailSearchKeys(key, c);
  for (const auto& n : c.Not) {
    // NOT takes a single key, so the parentheses hold the nested conditions together; without them
    // only the first would be negated. The ')' goes straight to `enc`, as key() would put a space
    // before it.
    key().Atom("NOT").SP().Special('(');
    WriteSearchKey(enc, n);
    enc.Special(')');
  }
  for (const auto& [a, b] : c.Or) {
    key().Atom("OR").SP().Special('(');
    WriteSearchKey(enc, a);
    enc.Special(')').SP().Special('(');
    WriteSearchKey(enc, b);
    enc.Special(')');
  }
  // `first` is still true only when no key was written, and SEARCH needs at least one.
  if (first) enc.Atom("ALL");
}

// The copy waits for the base Wait, because the reader thread may write data_ until then. Copying
// rather than moving lets a second Wait return the same result; with a null `data` only the status
// is returned.
base::Status SearchCommand::Wait(imap::SearchData* data) {
  base::Status st = Command::Wait();
  if (data) *data = data_;
  return st;
}

namespace {

// Brings its own leading space, so the caller can go on with a space whether or not a RETURN list
// was written.
void WriteReturn(imapwire::Encoder& enc, const imap::SearchOptions* o) {
  if (!o) return;
  // Gathered first because List wants the count up front, and because no chosen option must leave
  // the command a plain SEARCH.
  std::vector<const char*> names;
  if (o->ReturnMin) names.push_back("MIN");
  if (o->ReturnMax) names.push_back("MAX");
  if (o->ReturnAll) names.push_back("ALL");
  if (o->ReturnCount) names.push_back("COUNT");
  if (names.empty()) return;
  enc.SP().Atom("RETURN").SP();
  enc.List(names.size(), [&](size_t i) { enc.Atom(names[i]); });
}

}  // namespace

std::shared_ptr<SearchCommand> Client::Search(const imap::SearchCriteria& criteria,
                                              const imap::SearchOptions* options) {
  return SearchImpl(false, criteria, options);
}

std::shared_ptr<SearchCommand> Client::UIDSearch(const imap::SearchCriteria& criteria,
                                                 const imap::SearchOptions* options) {
  return SearchImpl(true, criteria, options);
}

std::shared_ptr<SearchCommand> Client::SearchImpl(bool uid, const imap::SearchCriteria& criteria,
                                                  const imap::SearchOptions* options) {
  bool charset = false;
  // Settled before BeginCommand starts the line. A server with IMAP4rev2, or one on which
  // UTF8=ACCEPT was enabled, takes UTF-8 strings as they are, so only the others get a CHARSET.
  if (!SearchCriteriaIsASCII(criteria)) {
    std::optional<imap::CapSet> caps = Caps();
    std::lock_guard l(mu_);
    charset = !imap::Has(caps, "IMAP4rev2") && !enabled_.Has("UTF8=ACCEPT");
  }
  auto cmd = std::make_shared<SearchCommand>();
  // A plain SEARCH answer is a bare list of numbers that does not say whether they are UIDs, so
  // the kind of set is chosen here, before the command is begun. It also makes a result without
  // hits an empty set instead of a missing one.
  if (uid) {
    cmd->data_.All = imap::UIDSet();
  } else {
    cmd->data_.All = imap::SeqSet();
  }
  CommandEncoder ce = BeginCommand(uid ? "UID SEARCH" : "SEARCH", cmd);
  imapwire::Encoder& enc = ce.enc();
  WriteReturn(enc, options);
  enc.SP();
  if (charset) enc.Atom("CHARSET").SP().Atom("UTF-8").SP();
  WriteSearchKey(enc, criteria);
  ce.End();
  return cmd;
}

// For "2 0 3 4 (MODSEQ 917)" it collects 2, 3 and 4 and the value 917. Everything is held in
// locals until the answer is complete, so a syntax error partway leaves the command's data as it
// was.
base::Status Client::HandleSearch() {
  imapnum::Set nums;
  std::optional<uint64_t> modseq;
  while (dec_.SP()) {
    if (dec_.Special('(')) {
      std::string name;
      uint64_t value = 0;
      if (!dec_.ExpectAtom(&name)) return dec_.Failure();
      if (base::ToUpperAscii(name) != "MODSEQ")
        return Errorf("in search-sort-mod-seq: expected %q, got %q", "MODSEQ", name);
      if (!dec_.ExpectSP() || !dec_.ExpectModSeq(&value) || !dec_.ExpectSpecial(')'))
        return dec_.Failure();
      modseq = value;
      // The MODSEQ group closes the answer, so no number is looked for after it.
      break;
    }
    uint32_t n = 0;
    if (!dec_.ExpectNumber(&n)) return dec_.Failure();
    // 0 is no message number (it would read as "*"): skipped.
    if (n != 0) nums.AddNum(n);
  }
  std::lock_guard l(mu_);
  std::shared_ptr<SearchCommand> cmd = FindPendingCmd<SearchCommand>();
  // An answer that no pending search is waiting for is dropped without an error.
  if (!cmd) return base::Ok();
  if (modseq) cmd->data_.ModSeq = *modseq;
  if (!cmd->data_.All) cmd->data_.All = imap::SeqSet();
  // Added rather than assigned, so the numbers of several SEARCH lines for one command unite. The
  // visit turns them into whichever kind of set the command holds.
  std::visit([&](auto& set) { set.AddSet(std::decay_t<decltype(set)>(nums)); }, *cmd->data_.All);
  return base::Ok();
}

base::Status Client::HandleESearch() {
  imap::SearchData data;
  std::string tag;
  bool uid = false;
  // The answer may end after the name, the correlator, UID or any item, and each of those places
  // returns Ok. Keeping the parse in a lambda lets all these returns lead to the delivery below.
  auto read = [&]() -> base::Status {
    if (!dec_.SP()) return base::Ok();
    if (dec_.Special('(')) {
      std::string name;
      if (!dec_.ExpectAtom(&name) || !dec_.ExpectSP() || !dec_.ExpectAString(&tag) ||
          !dec_.ExpectSpecial(')'))
        return dec_.Failure();
      if (name != "TAG") return Errorf("in search-correlator: name must be TAG, but got %q", name);
      if (!dec_.SP()) return base::Ok();
    }
    // Either UID or already the name of the first item; in the second case the loop below starts
    // with it.
    std::string atom;
    if (!dec_.ExpectAtom(&atom)) return dec_.Failure();
    if (atom == "UID") {
      uid = true;
      if (!dec_.SP()) return base::Ok();
      if (!dec_.ExpectAtom(&atom)) return dec_.Failure();
    }
    // Each round handles one name and its value, then reads the next name into `atom`. An item of
    // an unknown name is skipped with its value, such as FOO (1 2), so extensions of the server do
    // no harm.
    for (;;) {
      std::string name = base::ToUpperAscii(atom);
      if (!dec_.ExpectSP()) return dec_.Failure();
      if (name == "ALL") {
        std::variant<imap::SeqSet, imap::UIDSet> set;
        if (!dec_.ExpectNumSet(uid ? imapwire::NumKind::kUID : imapwire::NumKind::kSeq, &set))
          return dec_.Failure();
        // A set such as 1:* has no fixed end and could not be listed as numbers, so it fails the
        // answer.
        bool dynamic = std::visit([](auto& s) { return s.Dynamic(); }, set);
        if (dynamic)
          return base::Error::New(
              "imapclient: server returned a dynamic ALL number set in SEARCH response");
        data.All = std::move(set);
      } else if (name == "MIN" || name == "MAX" || name == "COUNT") {
        uint32_t n = 0;
        if (!dec_.ExpectNumber(&n)) return dec_.Failure();
        (name == "MIN" ? data.Min : name == "MAX" ? data.Max : data.Count) = n;
      } else if (name == "MODSEQ") {
        if (!dec_.ExpectModSeq(&data.ModSeq)) return dec_.Failure();
      } else if (!dec_.DiscardValue()) {
        return dec_.Failure();
      }
      if (!dec_.SP()) return base::Ok();
      if (!dec_.ExpectAtom(&atom)) return dec_.Failure();
    }
  };
  TRY(read());
  std::lock_guard l(mu_);
  for (const auto& cmd : pending_cmds_) {
    auto sc = std::dynamic_pointer_cast<SearchCommand>(cmd);
    // An answer without a tag goes to the first pending search, and one whose tag matches none is
    // dropped. The whole of data_ is replaced, so All stays absent when the answer had no ALL
    // item. The loop must stop here because `data` has been moved from.
    if (sc && (tag.empty() || sc->Tag() == tag)) {
      sc->data_ = std::move(data);
      break;
    }
  }
  return base::Ok();
}

}  // namespace varlo::imapclient
