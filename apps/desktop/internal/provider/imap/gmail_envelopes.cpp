// Gmail envelope search: Gmail's own search text in All Mail, Trash and Spam,
// every hit of every folder dated and ordered newest first in one list, and
// for searches with more hits than can be dated at once, date windows that
// walk back in time with a width that follows the density of the mail.
// Thread listing by X-GM-THRID.
#include <algorithm>
#include <limits>
#include <set>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/imapclient/search.h"
#include "internal/provider/gmail/search.h"
#include "internal/provider/imap/gmail.h"

namespace varlo::imapprovider {

namespace {

using std::chrono::hours;

// A search with more hits than this is walked in date windows.
constexpr size_t kHitLimit = 5000;
// One week to begin with; nextWindow adapts it to the number of hits.
constexpr gmailEnvelopeCursor::Span kFirstSpan = hours(168);
// Narrowing stops here. A window of one hour is dated however many hits it holds, otherwise the
// walk could not advance.
constexpr gmailEnvelopeCursor::Span kSmallestSpan = hours(1);
// Gmail's before:/after: read whole days in the account's zone: every window
// asks a day more on both sides and dates the hits itself.
constexpr gmailEnvelopeCursor::Span kMargin = hours(24);
// Used when the query's limit is zero or negative.
constexpr size_t kDefaultEnvelopeLimit = 50;

// No window reaches below the Unix epoch.
constexpr base::Time kFloor{};

// The check comes before the multiplication, because overflow of the signed tick count is
// undefined. A week (168 hours) becomes 672 hours; a span above a quarter of the maximum becomes
// the maximum.
gmailEnvelopeCursor::Span saturatingTimes4(gmailEnvelopeCursor::Span span) {
  if (span > gmailEnvelopeCursor::Span::max() / 4) return gmailEnvelopeCursor::Span::max();
  return span * 4;
}

// `upper` minus `span`, never below the floor (nor overflowing).
base::Time windowLower(base::Time upper, gmailEnvelopeCursor::Span span) {
  // Compares the span with the distance to the floor before subtracting, so that even the maximum
  // span from saturatingTimes4 cannot overflow.
  if (upper <= kFloor || span >= upper - kFloor) return kFloor;
  return upper - span;
}

}  // namespace

// Rounds down to a whole second, also before the epoch: 10.9 s gives "10" and -0.5 s gives "-1".
std::string gmailEpoch(base::Time t) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::vector<gmailSearch> gmailEnvelopeSearches(std::string_view clause,
                                               const provider::EnvelopeQuery& query) {
  // Trimming removes the joining space when the query or the clause is empty.
  std::string raw = std::string(base::TrimAsciiSpace(gmail::FieldQuery(query.Query, query.Field) +
                                                     " " + std::string(clause)));
  if (query.FolderProviderIDs.empty()) return {folderSearch("", raw)};
  std::vector<gmailSearch> out;
  for (const auto& folder : query.FolderProviderIDs) out.push_back(folderSearch(folder, raw));
  return out;
}

// Runs the searches in turn and returns the hits undated, in search order. Several folders can map
// to the same box, so duplicates are recognised by box and UID together; UID 7 in All Mail and UID
// 7 in Trash are different messages.
base::Result<std::vector<gmailEnvelopeEntry>> GmailAdapter::envelopeHits(
    const base::Context& ctx, const std::vector<gmailSearch>& searches) {
  std::vector<gmailEnvelopeEntry> hits;
  std::set<std::pair<gmailBox, uint32_t>> seen;
  for (const auto& s : searches) {
    TRY(ctx.Check());
    ClientPtr c = TRY(client(ctx));
    TRY(selectBox(ctx, s.box, true, false));
    auto uids = uidSearch(*c, s.criteria);
    if (!uids)
      return fail(base::Errorf("gmail imap: envelope search %s: %w", key(s.box), uids.error()));
    // Read after selectBox, so that it belongs to the UIDs just found. fetchEnvelopes later
    // compares it with the box's current value.
    uint32_t validity = uid_validity_[s.box];
    // A message found through two folders is listed once.
    for (uint32_t uid : *uids)
      if (seen.emplace(s.box, uid).second) hits.push_back({s.box, validity, uid});
  }
  return hits;
}

// Looks up arrival dates box by box, then filters and sorts all boxes into one list. The range is
// half-open: a hit exactly at `lower` is kept and one exactly at `upper` is not, so adjoining
// windows neither repeat nor lose a message on their shared bound.
base::Result<std::vector<gmailEnvelopeEntry>> GmailAdapter::datedEntries(
    const base::Context& ctx, const std::vector<gmailEnvelopeEntry>& entries,
    std::optional<base::Time> lower, std::optional<base::Time> upper) {
  std::map<gmailBox, std::vector<uint32_t>> by_box;
  for (const auto& e : entries) by_box[e.box].push_back(e.uid);
  std::map<std::pair<gmailBox, uint32_t>, base::Time> dates;
  for (gmailBox box : kSearchOrder) {
    auto it = by_box.find(box);
    if (it == by_box.end()) continue;
    ClientPtr c = TRY(client(ctx));
    TRY(selectBox(ctx, box, true, false));
    // The dates' errors name the box by its key.
    auto got = base_->internalDates(c, std::string(key(box)), it->second);
    if (!got) return classifyGmailError(got.error());
    for (const auto& [uid, at] : *got) dates[{box, uid}] = at;
  }
  struct dated {
    gmailEnvelopeEntry entry;
    base::Time at;
  };
  std::vector<dated> kept;
  for (const auto& e : entries) {
    auto it = dates.find({e.box, e.uid});
    // A hit without a known date has no place in the order and is left out; it may have been
    // deleted since the search.
    if (it == dates.end() || base::IsZeroTime(it->second)) continue;
    if (lower && it->second < *lower) continue;
    if (upper && it->second >= *upper) continue;
    kept.push_back({e, it->second});
  }
  // Newest first. Equal dates are ordered by box, then by descending UID, so the result does not
  // depend on the order of the searches.
  std::stable_sort(kept.begin(), kept.end(), [](const dated& a, const dated& b) {
    if (a.at != b.at) return a.at > b.at;
    if (a.entry.box != b.entry.box) return a.entry.box < b.entry.box;
    return a.entry.uid > b.entry.uid;
  });
  std::vector<gmailEnvelopeEntry> out;
  out.reserve(kept.size());
  for (const auto& d : kept) out.push_back(d.entry);
  return out;
}

// Tries to replace the remaining windows with one search for everything older than `upper`. If
// that still finds too many hits, it corrects the estimate and leaves the cursor windowed, so the
// walk continues.
base::Status GmailAdapter::finishWindows(const base::Context& ctx,
                                         const provider::EnvelopeQuery& query,
                                         gmailEnvelopeCursor& cursor) {
  auto hits = TRY(envelopeHits(
      ctx, gmailEnvelopeSearches("before:" + gmailEpoch(cursor.upper + kMargin), query)));
  // At the floor there is no older window to move to, so the hits are dated whatever their number.
  if (hits.size() > kHitLimit && cursor.upper > kFloor) {
    cursor.remaining = static_cast<int64_t>(hits.size());
    return base::Ok();
  }
  // The search reached a day past `upper`; the exact bound removes hits that earlier windows
  // already covered.
  cursor.setEntries(TRY(datedEntries(ctx, hits, std::nullopt, cursor.upper)));
  cursor.windowed = false;
  return base::Ok();
}

// Makes one step: narrows the window, loads a window's entries, or finishes the walk. The caller
// repeats it, since a step may leave no entries. With `upper` at 10 June 00:00 and a span of 168
// hours, the search runs from 2 June to 11 June, while datedEntries keeps 3 June up to but not
// including 10 June.
base::Status GmailAdapter::nextWindow(const base::Context& ctx,
                                      const provider::EnvelopeQuery& query,
                                      gmailEnvelopeCursor& cursor, size_t page_size) {
  if (cursor.upper <= kFloor) return finishWindows(ctx, query, cursor);
  base::Time lower = windowLower(cursor.upper, cursor.span);
  std::string clause = "before:" + gmailEpoch(cursor.upper + kMargin);
  // A window that reaches the floor needs no lower clause.
  if (lower > kFloor) clause = "after:" + gmailEpoch(lower - kMargin) + " " + clause;
  auto hits = TRY(envelopeHits(ctx, gmailEnvelopeSearches(clause, query)));
  // Repeated narrowing from 168 hours gives 42, 10.5, 2.625 and then 1 hour, where the minimum
  // applies.
  if (hits.size() > kHitLimit && cursor.span > kSmallestSpan) {
    // Too dense to date at once: the same upper bound with a narrower window.
    cursor.span = std::max(cursor.span / 4, kSmallestSpan);
    return base::Ok();
  }
  auto entries = TRY(datedEntries(ctx, hits, lower, cursor.upper));
  size_t n = entries.size();
  cursor.setEntries(std::move(entries));
  // The next window ends where this one began. This moves on even when the window was empty.
  cursor.upper = lower;
  cursor.remaining -= static_cast<int64_t>(n);
  // For a page size of 50, fewer than 50 entries widen the next window fourfold, 50 to 200 keep
  // its width, and more than 200 halve it.
  if (n < page_size) {
    cursor.span = saturatingTimes4(cursor.span);
  } else if (n > 4 * page_size && cursor.span > kSmallestSpan) {
    cursor.span = std::max(cursor.span / 2, kSmallestSpan);
  }
  // An empty window with few hits left suggests a gap in the mail, so one search for all the rest
  // is tried instead of stepping through the gap. `remaining` is an estimate, which finishWindows
  // checks against a real count.
  if (n == 0 && cursor.remaining <= static_cast<int64_t>(kHitLimit))
    return finishWindows(ctx, query, cursor);
  return base::Ok();
}

// Counts the hits before dating them. Up to 5000 are dated now and the cursor is complete; from
// 5001 on it starts windowed with no entries, and nextWindow does the dating.
base::Result<gmailEnvelopeCursor> GmailAdapter::envelopeStart(
    const base::Context& ctx, const provider::EnvelopeQuery& query) {
  std::string clause;
  if (!base::IsZeroTime(query.Before)) clause = "before:" + gmailEpoch(query.Before);
  auto hits = TRY(envelopeHits(ctx, gmailEnvelopeSearches(clause, query)));
  gmailEnvelopeCursor cursor;
  if (hits.size() > kHitLimit) {
    cursor.windowed = true;
    // Without a bound from the query the walk starts a day ahead of the local clock, which leaves
    // room for arrival dates slightly in the future.
    cursor.upper = base::IsZeroTime(query.Before) ? base::Now() + kMargin : query.Before;
    cursor.span = kFirstSpan;
    cursor.remaining = static_cast<int64_t>(hits.size());
    return cursor;
  }
  cursor.setEntries(TRY(datedEntries(ctx, hits, std::nullopt, std::nullopt)));
  return cursor;
}

base::Result<std::vector<provider::Envelope>> GmailAdapter::fetchEnvelopes(
    const base::Context& ctx, const std::vector<gmailEnvelopeEntry>& entries) {
  int skipped = 0;
  // Logs from its destructor, so the count is reported on early error returns too. It holds a
  // pointer in order to read the final count.
  struct logOnExit {
    int* count;
    ~logOnExit() { logSkippedEnvelopes("gmail_imap", *count); }
  } log{&skipped};

  // Fetching goes box by box, which loses the order of `entries`; the results are therefore keyed
  // by box and UID and put back in order at the end.
  std::map<gmailBox, std::vector<uint32_t>> by_box;
  for (const auto& e : entries) by_box[e.box].push_back(e.uid);
  imap::FetchOptions opts = envelopeFetchOptions();
  opts.GmailMsgID = true;
  opts.GmailThrID = true;
  opts.GmailLabels = true;
  std::map<gmailBox, uint32_t> current;
  std::map<std::pair<gmailBox, uint32_t>, provider::Envelope> built;
  for (gmailBox box : kSearchOrder) {
    auto it = by_box.find(box);
    if (it == by_box.end()) continue;
    TRY(selectBox(ctx, box, true, false));
    // Lets fetchSkipping have the same box selected again when it needs to.
    auto again = [&]() -> base::Result<bool> {
      TRY(selectBox(ctx, box, true, false));
      return true;
    };
    auto fetched = base_->fetchSkipping(ctx, it->second, opts, again);
    if (!fetched)
      return fail(base::Errorf("gmail imap: fetch envelopes %s: %w", key(box), fetched.error()));
    skipped += fetched->skipped;
    // Taken after the fetch, so it also reflects any reselection during it.
    current[box] = uid_validity_[box];
    for (const auto& m : fetched->messages) {
      // Without a message id the envelope could not be named to later calls, so it counts as
      // skipped.
      if (m.GmailMsgID == 0) {
        ++skipped;
        continue;
      }
      std::string id = formatGmailID(m.GmailMsgID);
      auto read = envelopeFromFetch(m, id);
      if (!read) {
        ++skipped;
        continue;
      }
      provider::Envelope e = std::move(read->envelope);
      e.ProviderID = id;
      if (m.GmailThrID != 0) e.ThreadProviderID = formatGmailID(m.GmailThrID);
      e.FolderProviderIDs = gmailFolderIDs(m.GmailLabels, box, m.Flags);
      // Saves a search when the message is opened later.
      remember(m.GmailMsgID, box, m.UID);
      built[{box, m.UID}] = std::move(e);
    }
  }
  std::vector<provider::Envelope> out;
  for (const auto& e : entries) {
    auto cur = current.find(e.box);
    // A changed UIDVALIDITY means the saved UID may now name a different message, so the entry is
    // dropped. The page can therefore hold fewer envelopes than entries.
    if (cur == current.end() || cur->second != e.uidValidity) continue;
    auto it = built.find({e.box, e.uid});
    if (it != built.end()) out.push_back(it->second);
  }
  return out;
}

base::Result<provider::EnvelopeSearch> GmailAdapter::searchEnvelopes(
    const base::Context& ctx, const provider::EnvelopeQuery& query,
    const gmailEnvelopeCursor* given) {
  TRY(client(ctx));
  // The cursor passed in is never changed: asking again with it repeats
  // the page.
  auto cursor =
      std::make_shared<gmailEnvelopeCursor>(given ? *given : TRY(envelopeStart(ctx, query)));
  size_t page_size = query.Limit > 0 ? static_cast<size_t>(query.Limit) : kDefaultEnvelopeLimit;
  provider::EnvelopeSearch out;
  auto& page = out.Page.Envelopes;
  // Fills the page from waiting entries, loading further windows when they run out. Skipped or
  // vanished messages do not shorten the page while more hits remain.
  while (page.size() < page_size) {
    TRY(ctx.Check());
    TRY(client(ctx));
    if (cursor->entriesLeft() > 0) {
      size_t n = std::min(page_size - page.size(), cursor->entriesLeft());
      std::vector<gmailEnvelopeEntry> taken(cursor->entries->begin() + cursor->pos,
                                            cursor->entries->begin() + cursor->pos + n);
      auto envelopes = TRY(fetchEnvelopes(ctx, taken));
      for (auto& e : envelopes) page.push_back(std::move(e));
      // Advances by the entries taken, not the envelopes returned; otherwise entries that yield
      // nothing would be fetched again without end.
      cursor->pos += n;
    } else if (cursor->windowed) {
      TRY(nextWindow(ctx, query, *cursor, page_size));
    } else {
      break;
    }
  }
  // While windows remain the search is not done, even if they turn out to hold nothing; the next
  // page may then be empty.
  out.Page.Done = !cursor->windowed && cursor->entriesLeft() == 0;
  out.Next = std::move(cursor);
  return out;
}

base::Result<provider::EnvelopeSearch> GmailAdapter::SearchEnvelopes(
    const base::Context& ctx, const provider::EnvelopeQuery& query,
    provider::EnvelopeCursor cursor) {
  // A null cursor gives null here and starts a new search; a cursor of another type is refused.
  // `given` points into `cursor`, which stays alive for the whole call.
  const auto* given = dynamic_cast<const gmailEnvelopeCursor*>(cursor.get());
  if (cursor && !given)
    return base::Errorf("gmail imap: foreign envelope cursor %s", cursorTypeName(*cursor));
  TRY(ctx.Check());
  return base_->withOp(ctx, [&] { return searchEnvelopes(ctx, query, given); });
}

// Lists All Mail first, then Trash and Spam, each by ascending UID. The boxes are not merged by
// date.
base::Result<std::vector<std::string>> GmailAdapter::listThread(const base::Context& ctx,
                                                                uint64_t thread_id) {
  ClientPtr c = TRY(client(ctx));
  std::vector<std::string> out;
  imap::SearchCriteria criteria;
  criteria.GmailThrID = {thread_id};
  for (gmailBox box : kSearchOrder) {
    TRY(ctx.Check());
    TRY(selectBox(ctx, box, true, false));
    auto uids = uidSearch(*c, criteria);
    if (!uids)
      return fail(base::Errorf("gmail imap: thread search %s: %w", key(box), uids.error()));
    std::sort(uids->begin(), uids->end());
    idMap ids = TRY(msgIDsForUIDs(c, box, *uids));
    for (uint32_t uid : *uids) {
      auto it = ids.find(uid);
      // A UID without a message id, for example one deleted after the search, is passed over.
      if (it != ids.end() && it->second != 0) out.push_back(formatGmailID(it->second));
    }
  }
  if (out.empty()) return provider::ErrThreadNotFound;
  return out;
}

base::Result<std::vector<std::string>> GmailAdapter::ListThread(const base::Context& ctx,
                                                                std::string_view thread_id) {
  auto id = parseGmailID(thread_id);
  // Text that is not a valid id cannot name a thread, so it gets the same answer as a missing one,
  // without using the connection.
  if (!id) return provider::ErrThreadNotFound;
  TRY(ctx.Check());
  return base_->withOp(ctx, [&] { return listThread(ctx, *id); });
}

}  // namespace varlo::imapprovider
