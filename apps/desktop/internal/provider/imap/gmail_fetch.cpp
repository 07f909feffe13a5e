// Gmail listing, server search, whole-message and state fetches, arrival
// dates and the lookup of a send or upload by its Message-ID.
#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/imap/imapclient/search.h"
#include "internal/model/message_id.h"
#include "internal/provider/gmail/search.h"
#include "internal/provider/imap/gmail.h"
#include "internal/provider/imap/parse.h"

namespace varlo::imapprovider {

namespace {

// Drops repeats, keeping each id at its first position.
std::vector<uint64_t> unique(const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> out;
  std::set<uint64_t> seen;
  // insert reports true in its second field just for an id not met before, so {7, 3, 7} becomes
  // {7, 3}.
  for (uint64_t id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// The ids' results in request order, without the ones not fetched.
template <class T>
std::vector<T> inRequestOrder(const std::vector<uint64_t>& ids, std::map<uint64_t, T>& got) {
  std::vector<T> out;
  // Repeats must be dropped here: a hit is moved out of got but its entry stays, so a second visit
  // to the same id would push a moved-from value.
  for (uint64_t id : unique(ids)) {
    auto it = got.find(id);
    if (it != got.end()) out.push_back(std::move(it->second));
  }
  return out;
}

// A zero thread id means the response carried none, and it becomes an empty string rather than a
// formatted zero.
std::string threadIDOf(const imapclient::FetchMessageBuffer& m) {
  return m.GmailThrID != 0 ? formatGmailID(m.GmailThrID) : "";
}

}  // namespace

// Common tail of ListWindow, SearchServer and FindByMessageID, which call it inside withOp with
// the client they got there. It turns a search into Gmail message ids, newest first.
base::Result<std::vector<std::string>> GmailAdapter::searchNewestFirst(
    const base::Context& ctx, const ClientPtr& c, gmailBox box,
    const imap::SearchCriteria& criteria, int limit) {
  // UIDs have meaning only within one mailbox, so the select must come before the search.
  TRY(selectBox(ctx, box, true, false));
  auto uids = uidSearch(*c, criteria);
  if (!uids) return fail(base::Errorf("gmail imap: search %s: %w", key(box), uids.error()));
  // The highest UID arrived last in that mailbox.
  std::sort(uids->begin(), uids->end(), std::greater<>());
  // A limit of zero or less means no cap. The cut has to follow the descending sort to keep the
  // newest: UIDs 4, 9, 7 with limit 2 leave 9, 7. Cutting before msgIDsForUIDs also spares the id
  // lookup for the rest.
  if (limit > 0 && static_cast<size_t>(limit) < uids->size()) uids->resize(limit);
  idMap ids = TRY(msgIDsForUIDs(c, box, *uids));
  std::vector<std::string> out;
  out.reserve(uids->size());
  // Walks the sorted UIDs instead of the map to keep the order. A UID with no id, or a zero one,
  // is skipped after the cut, so the result can be shorter than limit although more messages
  // matched.
  for (uint32_t uid : *uids) {
    auto it = ids.find(uid);
    if (it != ids.end() && it->second != 0) out.push_back(formatGmailID(it->second));
  }
  return out;
}

// Locates the ids, fetches them with one FETCH per mailbox and passes each identified response to
// handler, whose true marks the id as done. An id that is never found is no error: the call still
// returns Ok, and callers notice the gap because their handler stored nothing for it.
base::Status GmailAdapter::fetchLocated(const base::Context& ctx, const ClientPtr& c,
                                        const std::vector<uint64_t>& ids,
                                        const imap::FetchOptions& items,
                                        const fetchHandler& handler) {
  std::vector<uint64_t> pending = ids;
  std::set<uint64_t> done;
  // A second pass covers a stale cached location, one in Drafts (never
  // fetched from) and a message the handler declined.
  for (int pass = 0; pass < 2 && !pending.empty(); pass++) {
    auto located = TRY(locate(ctx, c, pending));
    auto groups = groupByBox(located);
    for (gmailBox box : kSearchOrder) {
      auto group = groups.find(box);
      if (group == groups.end()) continue;
      TRY(selectBox(ctx, box, true, false));
      std::vector<imapclient::FetchMessageBuffer> msgs;
      base::Status st = c->Fetch(uidSetOf(uidsOf(located, group->second)), &items)->Collect(&msgs);
      if (!st) return fail(base::Errorf("gmail imap: fetch %s: %w", key(box), st.error()));
      for (const auto& m : msgs) {
        // Results are matched to requests by Gmail message id, so a response without one cannot be
        // assigned.
        if (m.GmailMsgID == 0) continue;
        // Recorded even if the handler then declines the message, as the location itself was just
        // confirmed by the server.
        if (m.UID != 0) remember(m.GmailMsgID, box, m.UID);
        if (handler(box, m)) done.insert(m.GmailMsgID);
      }
    }
    std::vector<uint64_t> next;
    for (uint64_t id : pending) {
      // Only an id that is not done but still has an entry in locations_ is worth another try,
      // since that entry may be what misled the fetch. With 5 and 8 pending, 5 handled and 8
      // cached but unanswered, the next pass gets {8}. The entry is forgotten first, or locate
      // could return the same stale place again.
      if (done.contains(id) || !locations_.contains(id)) continue;
      forget({id});
      next.push_back(id);
    }
    pending = std::move(next);
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> GmailAdapter::ListWindow(const base::Context& ctx,
                                                                const provider::Window& window) {
  gmailSearch s = windowSearch(window.FolderProviderID);
  // Parsed before withOp, so a malformed bound fails without asking for a client. An empty bound
  // leaves the search open-ended.
  if (!window.Before.empty()) {
    auto before = base::ParseRFC3339Zoned(window.Before);
    if (!before)
      return base::Errorf("gmail imap: window before %q: %w", window.Before, before.error());
    s.criteria.Before = *before;
  }
  return base_->withOp(ctx, [&]() -> base::Result<std::vector<std::string>> {
    ClientPtr c = TRY(client(ctx));
    return searchNewestFirst(ctx, c, s.box, s.criteria, window.Limit);
  });
}

base::Result<std::vector<std::string>> GmailAdapter::SearchServer(const base::Context& ctx,
                                                                  std::string_view query,
                                                                  const model::SearchField& field,
                                                                  std::string_view folder_id,
                                                                  int limit) {
  gmailSearch s = folderSearch(folder_id, gmail::FieldQuery(query, field));
  return base_->withOp(ctx, [&]() -> base::Result<std::vector<std::string>> {
    ClientPtr c = TRY(client(ctx));
    return searchNewestFirst(ctx, c, s.box, s.criteria, limit);
  });
}

base::Result<std::vector<provider::Message>> GmailAdapter::FetchMessages(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  // One malformed id fails the whole call here, before any mail is fetched.
  std::vector<uint64_t> ids = TRY(parseGmailIDs(message_ids));
  imap::FetchOptions items{.Flags = true,
                           .InternalDate = true,
                           .UID = true,
                           .BodySection = {wholeMessage()},
                           .GmailMsgID = true,
                           .GmailThrID = true,
                           .GmailLabels = true};
  std::map<uint64_t, provider::Message> got;
  // Runs once per response inside fetchLocated and collects into got by message id, so a later
  // response for the same id replaces the earlier one.
  auto handler = [&](gmailBox box, const imapclient::FetchMessageBuffer& m) {
    const std::string* raw = m.FindBodySection(wholeMessage());
    // A response without the body section is parsed as empty text. If parsing fails, returning
    // false leaves the id pending, and fetchLocated tries it once more.
    auto parsed = parseMessage(raw ? std::string_view(*raw) : std::string_view(), threadIDOf(m));
    if (!parsed) return false;
    provider::Message msg = std::move(*parsed);
    msg.ProviderID = formatGmailID(m.GmailMsgID);
    // Gmail's thread id overrides the one set by parseMessage, which stays when the server sent
    // none.
    if (m.GmailThrID != 0) msg.ThreadProviderID = threadIDOf(m);
    msg.FolderProviderIDs = gmailFolderIDs(m.GmailLabels, box, m.Flags);
    msg.Unread = !hasFlag(m.Flags, "\\Seen");
    msg.Flagged = hasFlag(m.Flags, "\\Flagged");
    // The date from the message itself wins; the server's arrival date only fills a gap, and a
    // zero one is not formatted.
    if (msg.Date.empty() && !base::IsZeroTime(m.InternalDate.time))
      msg.Date = base::FormatRFC3339(m.InternalDate.time);
    got[m.GmailMsgID] = std::move(msg);
    return true;
  };
  return base_->withOp(ctx, [&]() -> base::Result<std::vector<provider::Message>> {
    ClientPtr c = TRY(client(ctx));
    TRY(fetchLocated(ctx, c, ids, items, handler));
    // Ids that gave no message are left out, so the result may be shorter than message_ids and
    // must be matched by ProviderID, not by position.
    return inRequestOrder(ids, got);
  });
}

base::Result<std::vector<provider::MessageState>> GmailAdapter::FetchStates(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  std::vector<uint64_t> ids = TRY(parseGmailIDs(message_ids));
  // Asks for neither body nor dates, as a state consists of flags, labels and ids alone.
  imap::FetchOptions items{
      .Flags = true, .UID = true, .GmailMsgID = true, .GmailThrID = true, .GmailLabels = true};
  std::map<uint64_t, provider::MessageState> got;
  auto handler = [&](gmailBox box, const imapclient::FetchMessageBuffer& m) {
    got[m.GmailMsgID] = provider::MessageState{
        .ProviderID = formatGmailID(m.GmailMsgID),
        .ThreadProviderID = threadIDOf(m),
        .FolderProviderIDs = gmailFolderIDs(m.GmailLabels, box, m.Flags),
        .Unread = !hasFlag(m.Flags, "\\Seen"),
        .Flagged = hasFlag(m.Flags, "\\Flagged"),
    };
    // With nothing to parse, no response is declined; the second pass then serves just the ids
    // that got no answer.
    return true;
  };
  return base_->withOp(ctx, [&]() -> base::Result<std::vector<provider::MessageState>> {
    ClientPtr c = TRY(client(ctx));
    TRY(fetchLocated(ctx, c, ids, items, handler));
    return inRequestOrder(ids, got);
  });
}

// Looks the message up, fetches its date by UID and, if that yields nothing, forgets the location
// and tries once more. It takes the client itself, so it has to run inside withOp, as ArrivalDate
// does.
base::Result<base::Time> GmailAdapter::arrivalDate(const base::Context& ctx, uint64_t id) {
  ClientPtr c = TRY(client(ctx));
  for (int attempt = 0; attempt < 2; attempt++) {
    auto located = TRY(locate(ctx, c, {id}));
    auto loc = located.find(id);
    // With no location there is nothing to fetch or forget, so the search ends as
    // ErrMessageNotFound without a second attempt.
    if (loc == located.end()) break;
    gmailBox box = loc->second.box;
    uint32_t uid = loc->second.uid;
    TRY(selectBox(ctx, box, true, false));
    imap::FetchOptions items{.InternalDate = true, .UID = true};
    std::vector<imapclient::FetchMessageBuffer> got;
    base::Status st = c->Fetch(uidSetOf({uid}), &items)->Collect(&got);
    if (!st)
      return fail(base::Errorf("gmail imap: fetch arrival date in %s: %w", key(box), st.error()));
    // A server may send FETCH data for other messages unasked, hence the UID check. A zero date
    // counts as no answer and leads to the retry.
    for (const auto& m : got)
      if (m.UID == uid && !base::IsZeroTime(m.InternalDate.time)) return m.InternalDate.time;
    // The cached location was stale: look for the message afresh.
    forget({id});
  }
  return base::Errorf("gmail imap: arrival date: %w", provider::ErrMessageNotFound);
}

base::Result<base::Time> GmailAdapter::ArrivalDate(const base::Context& ctx,
                                                   std::string_view message_id) {
  uint64_t id = TRY(parseGmailID(message_id));
  // A context that has already ended returns here, before withOp is entered.
  TRY(ctx.Check());
  return base_->withOp(ctx, [&] { return arrivalDate(ctx, id); });
}

base::Result<std::vector<std::string>> GmailAdapter::FindByMessageID(const base::Context& ctx,
                                                                     std::string_view message_id,
                                                                     std::string_view folder_role) {
  std::string bare = model::NormalizeMessageID(message_id);
  // Gmail files what its SMTP server sent under the Sent label and drafts
  // under Drafts, both in All Mail.
  std::string_view label = folder_role == "sent"     ? "in:sent"
                           : folder_role == "drafts" ? "in:drafts"
                                                     : "";
  // Any other role, or an id that normalizes to nothing, gives an empty list and not an error.
  // Without the id the query would no longer be tied to one message.
  if (label.empty() || bare.empty()) return std::vector<std::string>{};
  imap::SearchCriteria criteria;
  // For a@b and the role "sent" the query reads "rfc822msgid:a@b in:sent".
  criteria.GmailRaw = {base::Sprintf("rfc822msgid:%s %s", bare, label)};
  return base_->withOp(ctx, [&]() -> base::Result<std::vector<std::string>> {
    ClientPtr c = TRY(client(ctx));
    // Limit 0 returns every match, so a caller can see when more than one copy exists.
    return searchNewestFirst(ctx, c, gmailBox::kAll, criteria, 0);
  });
}

}  // namespace varlo::imapprovider
