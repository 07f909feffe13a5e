// Message windows, whole-message fetches and arrival dates.
#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/imap/imapclient/search.h"
#include "internal/logging/logging.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/parse.h"

namespace varlo::imapprovider {

namespace {

// One message's data the client cannot read: the others can still come.
// Any other malformed answer fails the fetch.
bool isUnreadable(const base::Error& err) {
  return imapclient::IsDecodeError(err) && imapclient::IsUnreadableFetch(err);
}

}  // namespace

// Ids grouped by mailbox, mailboxes in order of first appearance.
base::Result<std::vector<Adapter::mailboxIDs>> Adapter::groupByMailbox(
    const std::vector<std::string>& ids) {
  std::vector<mailboxIDs> groups;
  for (const auto& id : ids) {
    messageID m = TRY(decodeMessageID(id));
    // A linear search keeps the groups in order of first appearance, where a map would sort them
    // by name.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const mailboxIDs& g) { return g.mailbox == m.mailbox; });
    // insert returns an iterator to the new group, so the line below works the same for a new and
    // a known mailbox; push_back would leave it at the old end.
    if (it == groups.end()) it = groups.insert(groups.end(), mailboxIDs{m.mailbox, {}});
    // Duplicates are kept here; fetchMessages and fetchStates each drop them when they build their
    // wanted set.
    it->pairs.emplace_back(m.uid_validity, m.uid);
  }
  return groups;
}

bool hasFlag(const std::vector<imap::Flag>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Serves both as the request and as the key that finds the answer in the fetched buffer, so
// fetchStates calls it twice and both values must stay equal. Peek keeps the server from setting
// \Seen as a side effect of reading.
imap::FetchItemBodySection threadHeaderSection() {
  imap::FetchItemBodySection s;
  s.Specifier = imap::kPartSpecifierHeader;
  s.HeaderFields = {"Message-ID", "References", "In-Reply-To"};
  s.Peek = true;
  return s;
}

// With no specifier and no header fields the section means the entire message. Peek matters here
// too: without it, fetching a body would mark the message read on the server.
imap::FetchItemBodySection wholeMessage() {
  imap::FetchItemBodySection section;
  section.Peek = true;
  return section;
}

// Selects the mailbox first, because a UID search answers for the selected mailbox and the
// UIDVALIDITY put into each id must be the one those UIDs belong to.
base::Result<std::vector<std::string>> Adapter::ListWindow(const base::Context& ctx,
                                                           const provider::Window& window) {
  return withOp(ctx, [&]() -> base::Result<std::vector<std::string>> {
    ClientPtr c = TRY(conn(ctx));
    TRY(selectMailbox(ctx, window.FolderProviderID, true));
    uint32_t validity = uidValidity(window.FolderProviderID);
    imap::SearchCriteria criteria = allUIDs();
    if (!window.Before.empty()) {
      // A cutoff replaces the all-UIDs criteria instead of adding to it.
      criteria = {};
      auto before = base::ParseRFC3339Zoned(window.Before);
      if (!before)
        return base::Errorf("imap: parse window.Before %q: %w", window.Before, before.error());
      criteria.Before = *before;
    }
    auto uids = uidSearch(*c, criteria);
    if (!uids)
      return dropConn(base::Errorf("imap: search %s: %w", window.FolderProviderID, uids.error()));
    // Highest UIDs come first, so the cut below keeps the messages most recently added to the
    // mailbox: UIDs 3, 9 and 5 with a Limit of 2 give 9 and 5. A Limit of zero or less keeps them
    // all.
    std::sort(uids->begin(), uids->end(), std::greater<>());
    if (window.Limit > 0 && static_cast<size_t>(window.Limit) < uids->size())
      uids->resize(window.Limit);
    std::vector<std::string> ids;
    ids.reserve(uids->size());
    for (uint32_t uid : *uids)
      ids.push_back(encodeMessageID(validity, window.FolderProviderID, uid));
    return ids;
  });
}

// Fetches everything in one command and narrows down only after an unreadable answer. Say 1 to 5
// are asked and the answer breaks with 1, 2 and a partial 3 collected: 1 and 2 are kept, 3 is
// tried alone, counted as skipped when it fails again, and 4 and 5 go out together. Each bulk
// failure is followed by a single attempt that removes one UID, so the loop ends.
base::Result<Adapter::fetchedMessages> Adapter::fetchSkipping(
    const base::Context& ctx, const std::vector<uint32_t>& uids, const imap::FetchOptions& options,
    const std::function<base::Result<bool>()>& go_on) {
  std::vector<uint32_t> remaining = uids;
  // Sorted and without duplicates, so front() is the lowest UID still open, the likeliest place
  // for the break when the server answers in ascending order.
  std::sort(remaining.begin(), remaining.end());
  remaining.erase(std::unique(remaining.begin(), remaining.end()), remaining.end());
  fetchedMessages out;
  bool single = false;
  bool first = true;
  // Moves the messages out of got, so got must not be read afterwards. A message nobody asked for
  // is passed on as well; the caller has to filter by UID.
  auto take = [&](std::vector<imapclient::FetchMessageBuffer>& got) {
    for (auto& m : got) {
      std::erase(remaining, m.UID);
      out.messages.push_back(std::move(m));
    }
  };
  while (!remaining.empty()) {
    // Every pass but the first asks the caller whether to go on, since the connection may have
    // been reset and the mailbox must then be selected again. A false ends the fetch with what has
    // been collected, not with an error.
    if (!first) {
      auto more = go_on();
      if (!more) return more.error();
      if (!*more) return out;
    }
    first = false;
    ClientPtr c = TRY(conn(ctx));
    std::vector<uint32_t> attempt = single ? std::vector<uint32_t>{remaining.front()} : remaining;
    std::vector<imapclient::FetchMessageBuffer> got;
    base::Status st = c->Fetch(uidSetOf(attempt), &options)->Collect(&got);
    if (st) {
      take(got);
      // What the server did not answer is gone.
      for (uint32_t uid : attempt) std::erase(remaining, uid);
      // One message got through alone, so the rest can go out as a bulk request again.
      single = false;
      continue;
    }
    // Network failures and other errors end the fetch at once, and the messages collected so far
    // are not returned.
    if (!isUnreadable(st.error())) return st.error();
    // The next pass takes its connection from conn again, after go_on has restored the selection.
    resetConn();
    if (single) {
      std::erase(remaining, attempt.front());
      ++out.skipped;
      single = false;
      continue;
    }
    // The last message collected may be the one that broke off, so it is dropped and stays in
    // remaining. If it was whole after all, it is merely fetched a second time.
    if (!got.empty()) got.pop_back();
    take(got);
    single = true;
  }
  return out;
}

base::Result<std::vector<provider::Message>> Adapter::FetchMessages(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  return withOp(ctx, [&]() -> base::Result<std::vector<provider::Message>> {
    // Connecting comes first, so a connection failure is reported ahead of a malformed id.
    TRY(conn(ctx));
    std::vector<mailboxIDs> groups = TRY(groupByMailbox(message_ids));
    // The groups are built outside the retried part, and fetchMessages starts with an empty
    // result, so a second run cannot add messages twice.
    return retryOnce(ctx, [&] { return fetchMessages(ctx, groups); });
  });
}

base::Result<std::vector<provider::Message>> Adapter::fetchMessages(
    const base::Context& ctx, const std::vector<mailboxIDs>& groups) {
  std::vector<provider::Message> messages;
  for (const auto& group : groups) {
    TRY(selectMailbox(ctx, group.mailbox, true));
    uint32_t current = uidValidity(group.mailbox);
    // An id of another UIDVALIDITY names a message that no longer exists:
    // the UID may now belong to an unrelated one.
    std::map<uint32_t, uint32_t> wanted;
    std::vector<uint32_t> uids;
    for (auto [validity, uid] : group.pairs) {
      if (validity != current) continue;
      // emplace fails for a UID already present, which keeps uids free of duplicates.
      if (wanted.emplace(uid, validity).second) uids.push_back(uid);
    }
    // A group with only outdated ids is left out; there is no UID to put into a FETCH.
    if (uids.empty()) continue;
    imap::FetchOptions opts;
    opts.UID = true;
    opts.Flags = true;
    opts.InternalDate = true;
    opts.BodySection = {wholeMessage()};
    // Used between attempts. The UIDs still open mean the same messages only while the UIDVALIDITY
    // is unchanged, so a changed value, like a failed select, stops this group and keeps what it
    // has.
    auto reselect = [&]() -> base::Result<bool> {
      auto sel = selectMailbox(ctx, group.mailbox, true);
      return sel.has_value() && uidValidity(group.mailbox) == current;
    };
    auto fetched = fetchSkipping(ctx, uids, opts, reselect);
    if (!fetched)
      return dropConn(base::Errorf("imap: fetch %s: %w", group.mailbox, fetched.error()));
    if (fetched->skipped > 0)
      logging::Printf("imap fetch: provider=imap outcome=skipped_unreadable count=%d",
                      fetched->skipped);
    for (const auto& buf : fetched->messages) {
      auto it = wanted.find(buf.UID);
      // fetchSkipping passes on unasked messages too; they are filtered out here.
      if (it == wanted.end()) continue;
      std::string id = encodeMessageID(it->second, group.mailbox, buf.UID);
      const std::string* raw = buf.FindBodySection(wholeMessage());
      auto parsed = parseMessage(raw ? std::string_view(*raw) : std::string_view(), id);
      // A message that does not parse is left out without failing the others, so callers may get
      // fewer messages than ids.
      if (!parsed) continue;
      provider::Message m = std::move(*parsed);
      m.ProviderID = id;
      m.FolderProviderIDs = {group.mailbox};
      m.Unread = !hasFlag(buf.Flags, "\\Seen");
      m.Flagged = hasFlag(buf.Flags, "\\Flagged");
      // The arrival date stands in when parsing yielded no date, and only if the server sent one.
      if (m.Date.empty() && !base::IsZeroTime(buf.InternalDate.time))
        m.Date = base::FormatRFC3339(buf.InternalDate.time);
      messages.push_back(std::move(m));
    }
  }
  return messages;
}

base::Result<std::vector<provider::MessageState>> Adapter::FetchStates(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  // Decoding runs before the operation starts, so one malformed id fails the whole call without
  // using the connection.
  std::vector<mailboxIDs> groups = TRY(groupByMailbox(message_ids));
  return withOp(ctx, [&]() -> base::Result<std::vector<provider::MessageState>> {
    return retryOnce(ctx, [&] { return fetchStates(ctx, groups); });
  });
}

base::Result<std::vector<provider::MessageState>> Adapter::fetchStates(
    const base::Context& ctx, const std::vector<mailboxIDs>& groups) {
  std::vector<provider::MessageState> states;
  for (const auto& group : groups) {
    TRY(selectMailbox(ctx, group.mailbox, true));
    // Taken after the select, so that the command goes to the connection on which the mailbox was
    // selected.
    ClientPtr c = TRY(conn(ctx));
    uint32_t current = uidValidity(group.mailbox);
    // As for whole messages: an id of another UIDVALIDITY is gone.
    std::set<uint32_t> wanted;
    for (auto [validity, uid] : group.pairs)
      if (validity == current) wanted.insert(uid);
    if (wanted.empty()) continue;
    // Flags and the thread fields only: the set goes out as ranges, and a
    // change of read state costs a few bytes per message, not the message.
    imap::FetchOptions opts;
    opts.UID = true;
    opts.Flags = true;
    opts.BodySection = {threadHeaderSection()};
    std::vector<imapclient::FetchMessageBuffer> got;
    base::Status st = c->Fetch(uidSetOf(std::vector<uint32_t>(wanted.begin(), wanted.end())), &opts)
                          ->Collect(&got);
    if (!st) return dropConn(base::Errorf("imap: fetch flags %s: %w", group.mailbox, st.error()));
    for (const auto& buf : got) {
      // Erasing on the first answer makes each UID yield at most one state.
      if (!wanted.erase(buf.UID)) continue;  // unasked, or answered twice
      std::string id = encodeMessageID(current, group.mailbox, buf.UID);
      const std::string* header = headerBytes(buf, threadHeaderSection());
      states.push_back(provider::MessageState{
          .ProviderID = id,
          .ThreadProviderID = threadIDFromHeader(header ? *header : std::string_view(), id),
          .FolderProviderIDs = {group.mailbox},
          .Unread = !hasFlag(buf.Flags, "\\Seen"),
          .Flagged = hasFlag(buf.Flags, "\\Flagged"),
      });
    }
  }
  return states;
}

// Needs the adapter's lock, which ArrivalDate takes. A changed UIDVALIDITY, a missing message and
// an absent date all come back as ErrMessageNotFound, while a failed fetch drops the connection.
base::Result<base::Time> Adapter::arrivalDate(const base::Context& ctx, uint32_t uid_validity,
                                              const std::string& mailbox, uint32_t uid) {
  ClientPtr c = TRY(conn(ctx));
  TRY(selectMailbox(ctx, mailbox, true));
  if (uidValidity(mailbox) != uid_validity)
    return base::Errorf("imap: arrival date: uidvalidity changed: %w",
                        provider::ErrMessageNotFound);
  imap::FetchOptions opts;
  opts.UID = true;
  opts.InternalDate = true;
  std::vector<imapclient::FetchMessageBuffer> got;
  base::Status st = c->Fetch(uidSetOf({uid}), &opts)->Collect(&got);
  if (!st) return dropConn(base::Errorf("imap: fetch arrival date %s: %w", mailbox, st.error()));
  // The UID is compared because a server may send FETCH data for other messages in between.
  for (const auto& m : got)
    if (m.UID == uid && !base::IsZeroTime(m.InternalDate.time)) return m.InternalDate.time;
  return base::Errorf("imap: arrival date: %w", provider::ErrMessageNotFound);
}

base::Result<base::Time> Adapter::ArrivalDate(const base::Context& ctx,
                                              std::string_view message_id) {
  messageID id = TRY(decodeMessageID(message_id));
  // Checked before locking, so a call already cancelled does not wait for the mutex.
  TRY(ctx.Check());
  std::lock_guard lock(mu_);
  auto finish = abortOnDone(ctx);
  auto date = arrivalDate(ctx, id.uid_validity, id.mailbox, id.uid);
  // finish runs while the lock is still held and has the last word: if it returns an error, that
  // is reported even when a date was read.
  base::Status st = finish(date ? base::Ok() : base::Status(date.error()));
  if (!st) return st.error();
  return date;
}

}  // namespace varlo::imapprovider
