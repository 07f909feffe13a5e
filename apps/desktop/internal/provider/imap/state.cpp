// The sync token and change detection: per selectable mailbox the STATUS
// values and the UIDs present, compared mailbox by mailbox, with CONDSTORE
// mod-sequences where the server has them.
#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
#include "internal/imap/imapclient/search.h"
#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

namespace {

// Accepts plain decimal digits that fill the whole text. "12x" stops early and "4294967296"
// overflows 32 bits, so both give nullopt, as does an empty text.
std::optional<uint32_t> parseUID(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One item of a UID-set text: "7" or "9:7"; nullopt when it does not parse.
std::optional<std::pair<uint32_t, uint32_t>> parseRange(std::string_view item) {
  size_t colon = item.find(':');
  // A single number becomes a range with equal ends, so later code handles one form only.
  if (colon == std::string_view::npos) {
    auto n = parseUID(item);
    if (!n) return std::nullopt;
    return std::pair{*n, *n};
  }
  auto a = parseUID(item.substr(0, colon));
  auto b = parseUID(item.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  // The ends may come in either order: "9:7" becomes 7 to 9. Code that counts or expands ranges
  // relies on the first not being larger than the last.
  return std::pair{std::min(*a, *b), std::max(*a, *b)};
}

// Joins two replies because SELECT does not report how many messages are unseen. UIDNext and the
// mod-sequence come from the SELECT made before the UID search, so a change arriving in between is
// seen as new next time and not lost.
folderState folderStateFrom(const imap::SelectData& sel, const imap::StatusData& status,
                            const std::vector<uint32_t>& uids) {
  return folderState{.v = sel.UIDValidity,
                     .n = sel.UIDNext,
                     .m = sel.HighestModSeq,
                     .u = status.NumUnseen.value_or(0),
                     .s = encodeUIDSet(uids)};
}

// Decides from STATUS alone whether a mailbox can be skipped. UIDVALIDITY is not compared here;
// the caller has to do that first.
bool statusUnchanged(bool condstore, const folderState& old, const imap::StatusData& st) {
  // Without both counts nothing can be proved, and the answer falls to the full comparison.
  if (!st.NumMessages || !st.NumUnseen) return false;
  if (condstore && st.HighestModSeq != old.m) return false;
  // UIDNEXT moves when mail arrives, but not when it is removed. Removal shows in the count below:
  // a stored "1:5,9" is 6 messages, so a STATUS of 5 means one is gone.
  if (st.UIDNext != old.n || *st.NumUnseen != old.u) return false;
  // Counted by ranges: a mailbox of contiguous UIDs is a few of them.
  uint64_t count = 0;
  // Widened before subtracting, since the size of a full 32-bit range does not fit in 32 bits.
  for (auto [first, last] : decodeUIDRanges(old.s)) count += uint64_t{last} - first + 1;
  return count == *st.NumMessages;
}

}  // namespace

// Sorts its own copy and folds neighbours into ranges: 5, 1, 2, 3, 3 becomes "1:3,5". No UIDs give
// an empty text, which decodes to no ranges again.
std::string encodeUIDSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  std::string out;
  // Tells "no range started" apart from a range that starts at 0.
  bool open = false;
  uint32_t start = 0, end = 0;
  auto write = [&] {
    if (!out.empty()) out += ',';
    out += std::to_string(start);
    if (end != start) out += ':' + std::to_string(end);
  };
  for (uint32_t uid : uids) {
    if (open && uid == end) continue;
    // At the highest 32-bit value the sum wraps to 0, but after sorting only an equal value can
    // follow it, and the line above has skipped that.
    if (open && uid == end + 1) {
      end = uid;
      continue;
    }
    if (open) write();
    start = end = uid;
    open = true;
  }
  // The loop writes a range only when the next one begins, so the last is still pending here.
  if (open) write();
  return out;
}

// Reads the text leniently and returns ascending ranges that neither overlap nor touch:
// "9:7,3,8:12,x" gives 3 to 3 and 7 to 12. Items that do not parse are dropped. Because overlaps
// are merged, adding up the range sizes counts no UID twice.
std::vector<std::pair<uint32_t, uint32_t>> decodeUIDRanges(std::string_view text) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (auto range = parseRange(item)) ranges.push_back(*range);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (auto r : ranges) {
    // Computed in 64 bits so that a range ending at the highest value does not wrap to 0. The
    // added one also joins ranges that merely touch, such as 1 to 3 and 4.
    if (!merged.empty() && uint64_t{r.first} <= uint64_t{merged.back().second} + 1) {
      // The larger end is kept because the next range may lie inside this one: 1 to 10 followed by
      // 2 to 3 must stay 1 to 10.
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// The size is checked before a range is expanded, so the result holds at most kMaxExpandedNums
// entries. A range that would exceed this ends the decoding; the ranges before it are kept.
std::vector<uint32_t> decodeUIDSet(std::string_view text) {
  std::vector<uint32_t> uids;
  for (auto [first, last] : decodeUIDRanges(text)) {
    // A token is ours, but a damaged one must not expand without end.
    if (uids.size() + (uint64_t{last} - first) >= imap::kMaxExpandedNums) break;
    // The counter has 64 bits because a 32-bit one could never pass a range end of 4294967295, and
    // the loop would not finish.
    for (uint64_t u = first; u <= last; ++u) uids.push_back(static_cast<uint32_t>(u));
  }
  return uids;
}

// Separates an empty token from a damaged one. A missing or null folder list is a valid start in
// which each mailbox counts as new, while a wrong type is an error that ChangedSince reports as an
// expired token.
base::Result<std::map<std::string, folderState>> decodeToken(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return parsed.error();
  const auto& j = *parsed;
  if (!j.is_object()) return base::Error::New("imap: sync token is not an object");
  std::map<std::string, folderState> folders;
  auto it = j.find("folders");
  if (it == j.end() || it->is_null()) return folders;
  if (!it->is_object()) return base::Error::New("imap: sync token folders is not an object");
  for (const auto& [name, f] : it->items()) {
    if (!f.is_object()) return base::Errorf("imap: sync token entry %q is not an object", name);
    folderState st;
    // The UID text is taken as a string only. Its ranges are parsed when a comparison needs them.
    bool ok = base::ReadField(f, "v", st.v) && base::ReadField(f, "n", st.n) &&
              base::ReadField(f, "m", st.m) && base::ReadField(f, "u", st.u) &&
              base::ReadField(f, "s", st.s);
    if (!ok) return base::Errorf("imap: sync token entry %q has a bad value", name);
    folders[name] = std::move(st);
  }
  return folders;
}

// The map is sorted by name and the ordered JSON keeps insertion order, so equal states give equal
// tokens.
std::string encodeToken(const std::map<std::string, folderState>& folders) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [name, st] : folders) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    f["v"] = st.v;
    f["n"] = st.n;
    f["m"] = st.m;
    f["u"] = st.u;
    f["s"] = st.s;
    all[name] = std::move(f);
  }
  nlohmann::ordered_json token = nlohmann::ordered_json::object();
  token["folders"] = std::move(all);
  return base::EncodeJSON(token);
}

// Plain set arithmetic without server calls. With "1:3" stored and 2, 3, 4 present, 4 is created
// and 1 destroyed. Results are appended, so the output lists may already hold other ids.
void computeFolderDiff(const folderDiffInput& in, std::vector<std::string>* created,
                       std::vector<std::string>* updated, std::vector<std::string>* destroyed) {
  // For a mailbox the token does not know, the old set stays empty: all present messages count as
  // created and none as destroyed.
  std::vector<uint32_t> old_uids = in.known ? decodeUIDSet(in.old.s) : std::vector<uint32_t>{};
  std::set<uint32_t> old_set(old_uids.begin(), old_uids.end());
  std::set<uint32_t> current(in.current.begin(), in.current.end());
  auto id = [&](uint32_t uid) { return encodeMessageID(in.uid_validity, in.mailbox, uid); };
  std::set<uint32_t> new_uids;
  size_t created_here = 0, destroyed_here = 0;
  for (uint32_t uid : in.current) {
    // Inserting also filters repeats, so a UID listed twice is reported once.
    if (old_set.contains(uid) || !new_uids.insert(uid).second) continue;
    created->push_back(id(uid));
    ++created_here;
  }
  for (uint32_t uid : old_uids) {
    if (current.contains(uid)) continue;
    destroyed->push_back(id(uid));
    ++destroyed_here;
  }
  if (in.condstore && in.known && in.old.m != 0) {
    std::set<uint32_t> seen;
    // New messages have fresh mod-sequences too. Leaving them out keeps an id from being reported
    // as both created and updated.
    for (uint32_t uid : in.changed)
      if (current.contains(uid) && !new_uids.contains(uid) && seen.insert(uid).second)
        updated->push_back(id(uid));
  } else if (in.known && in.unseen != in.old.u && created_here == 0 && destroyed_here == 0) {
    // The unseen count tells that a read state changed, but not on which message, so each one
    // still present is reported. If messages came or went, the count may have moved for that
    // reason, and this branch is not taken.
    for (uint32_t uid : old_uids)
      if (current.contains(uid)) updated->push_back(id(uid));
  }
}

// Selects again even if the mailbox is already open, because the caller needs the UIDNEXT and
// mod-sequence of a fresh reply. Read-only mode keeps the sync from altering flags.
base::Result<imap::SelectData> Adapter::selectForSync(const base::Context& ctx,
                                                      const std::string& mailbox) {
  ClientPtr c = TRY(conn(ctx));
  imap::SelectOptions opts{.ReadOnly = true, .CondStore = caps_.Has("CONDSTORE")};
  auto cmd = c->Select(mailbox, &opts);
  base::Status st = cmd->Wait();
  if (!st) return dropConn(base::Errorf("imap: select %s: %w", mailbox, st.error()));
  // Recorded only after success. statusFolder compares against this name to decide whether it has
  // to send a NOOP first.
  selected_ = mailbox;
  selected_read_only_ = true;
  uid_validities_[mailbox] = cmd->Data().UIDValidity;
  return cmd->Data();
}

// Searches whichever mailbox is selected; the name serves the error text only. The caller must
// have run selectForSync for it first.
base::Result<std::vector<uint32_t>> Adapter::searchAllUIDs(const ClientPtr& c,
                                                           const std::string& mailbox) {
  auto uids = uidSearch(*c, allUIDs());
  if (!uids) return dropConn(base::Errorf("imap: search %s: %w", mailbox, uids.error()));
  return uids;
}

base::Result<std::vector<uint32_t>> Adapter::searchChangedSinceModSeq(const ClientPtr& c,
                                                                      const std::string& mailbox,
                                                                      uint64_t modseq) {
  imap::SearchCriteria criteria;
  // A MODSEQ search includes the given value itself, so one is added: with 40 stored, it asks for
  // 41 and above.
  criteria.ModSeq = imap::SearchCriteriaModSeq{.ModSeq = modseq + 1};
  auto uids = uidSearch(*c, criteria);
  if (!uids) return dropConn(base::Errorf("imap: modseq search %s: %w", mailbox, uids.error()));
  return uids;
}

base::Result<imap::StatusData> Adapter::statusFolder(const ClientPtr& c,
                                                     const std::string& mailbox) {
  // The mod-sequence is requested only when the server offers CONDSTORE, since others may reject
  // the unknown item.
  imap::StatusOptions opts{.NumMessages = true,
                           .UIDNext = true,
                           .UIDValidity = true,
                           .NumUnseen = true,
                           .HighestModSeq = caps_.Has("CONDSTORE")};
  // Dovecot answers STATUS of the selected mailbox from the session's own
  // view, which lags behind changes other sessions made until the session
  // syncs: a NOOP brings the view up to date first.
  if (mailbox == selected_) {
    base::Status noop = c->Noop()->Wait();
    if (!noop) return dropConn(base::Errorf("imap: status %q: %w", mailbox, noop.error()));
  }
  auto cmd = c->Status(mailbox, &opts);
  base::Status st = cmd->Wait();
  if (!st) return dropConn(base::Errorf("imap: status %q: %w", mailbox, st.error()));
  return cmd->Data();
}

// SELECT has to come first, because the UID search works on the selected mailbox. STATUS then
// concerns that same mailbox and so goes through the NOOP.
base::Result<folderState> Adapter::snapshotFolder(const base::Context& ctx,
                                                  const std::string& mailbox) {
  imap::SelectData sel = TRY(selectForSync(ctx, mailbox));
  ClientPtr c = TRY(conn(ctx));
  std::vector<uint32_t> uids = TRY(searchAllUIDs(c, mailbox));
  imap::StatusData status = TRY(statusFolder(c, mailbox));
  return folderStateFrom(sel, status, uids);
}

base::Result<std::string> Adapter::CurrentState(const base::Context& ctx) {
  return withOp(ctx, [&]() -> base::Result<std::string> {
    ClientPtr c = TRY(conn(ctx));
    std::vector<std::string> mailboxes = TRY(selectableMailboxes(c));
    std::map<std::string, folderState> folders;
    // One failing mailbox fails the whole call. If it were left out of the token, the next sync
    // would report all its messages as created.
    for (const auto& mailbox : mailboxes) folders[mailbox] = TRY(snapshotFolder(ctx, mailbox));
    return encodeToken(folders);
  });
}

// Does the full comparison for one mailbox. The unseen count comes from the STATUS the caller
// already has, while UIDs and UIDVALIDITY are read here.
base::Result<Adapter::folderDiff> Adapter::diffFolder(const base::Context& ctx,
                                                      const std::string& mailbox, bool known,
                                                      const imap::StatusData& status,
                                                      const folderState& old) {
  imap::SelectData sel = TRY(selectForSync(ctx, mailbox));
  ClientPtr c = TRY(conn(ctx));
  folderDiffInput in;
  in.condstore = caps_.Has("CONDSTORE");
  in.known = known;
  in.old = old;
  in.uid_validity = sel.UIDValidity;
  in.mailbox = mailbox;
  in.current = TRY(searchAllUIDs(c, mailbox));
  in.unseen = status.NumUnseen.value_or(0);
  // The same condition under which computeFolderDiff reads this list, so the extra search is made
  // only when its result is used.
  if (in.condstore && known && old.m != 0)
    in.changed = TRY(searchChangedSinceModSeq(c, mailbox, old.m));
  folderDiff diff;
  computeFolderDiff(in, &diff.created, &diff.updated, &diff.destroyed);
  // Built from the same UID list as the diff, so the next sync continues exactly where this one
  // ended.
  diff.state = folderStateFrom(sel, status, in.current);
  return diff;
}

base::Result<provider::Changes> Adapter::changedSince(
    const base::Context& ctx, const std::map<std::string, folderState>& old) {
  ClientPtr c = TRY(conn(ctx));
  std::vector<std::string> mailboxes = TRY(selectableMailboxes(c));
  std::map<std::string, folderState> next;
  provider::Changes changes;
  bool condstore = caps_.Has("CONDSTORE");
  for (const auto& mailbox : mailboxes) {
    c = TRY(conn(ctx));
    imap::StatusData status = TRY(statusFolder(c, mailbox));
    auto known = old.find(mailbox);
    if (known != old.end()) {
      // After a UIDVALIDITY change the old UIDs may name other messages. The entire token is given
      // up, not just this mailbox.
      if (status.UIDValidity != known->second.v) return provider::ErrSyncTokenExpired;
      // The cheap path: one STATUS and no SELECT or search. The stored entry is carried over, UID
      // set included, to serve the next comparison.
      if (statusUnchanged(condstore, known->second, status)) {
        next[mailbox] = known->second;
        continue;
      }
    }
    folderDiff diff = TRY(diffFolder(ctx, mailbox, known != old.end(), status,
                                     known != old.end() ? known->second : folderState{}));
    next[mailbox] = std::move(diff.state);
    std::ranges::move(diff.created, std::back_inserter(changes.Created));
    std::ranges::move(diff.updated, std::back_inserter(changes.Updated));
    std::ranges::move(diff.destroyed, std::back_inserter(changes.Destroyed));
  }
  // Each listed mailbox has an entry in the new state by now, so what remains was deleted, renamed
  // or made unselectable. Its messages are reported destroyed under the old UIDVALIDITY, which
  // their ids were built with.
  for (const auto& [mailbox, st] : old) {
    if (next.contains(mailbox)) continue;
    for (uint32_t uid : decodeUIDSet(st.s))
      changes.Destroyed.push_back(encodeMessageID(st.v, mailbox, uid));
  }
  changes.NewState = encodeToken(next);
  return changes;
}

base::Result<provider::Changes> Adapter::ChangedSince(const base::Context& ctx,
                                                      std::string_view state) {
  auto old = decodeToken(state);
  // A token that cannot be read is treated like an outdated one, before any connection is used.
  if (!old) return provider::ErrSyncTokenExpired;
  return withOp(ctx, [&]() -> base::Result<provider::Changes> {
    // A second attempt starts from empty lists, because changedSince keeps its results local;
    // nothing is reported twice.
    return retryOnce(ctx, [&] { return changedSince(ctx, *old); });
  });
}

}  // namespace varlo::imapprovider
