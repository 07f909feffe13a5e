// Envelope search: the hit list taken once on the first page (SORT where the
// server offers it, else SEARCH and the internal dates), then envelopes
// fetched lazily in batches and merged newest first across streams.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/imapclient/search.h"
#include "internal/imap/imapclient/sort.h"
#include "internal/logging/logging.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/parse.h"

namespace varlo::imapprovider {

namespace {

constexpr int kDefaultEnvelopeLimit = 50;
// The number of UIDs put into one FETCH for internal dates, which keeps the command short for
// large hit lists.
constexpr size_t kDateChunk = 2000;
// The least a stream asks for while several are active, unless the page needs fewer; it avoids
// many tiny fetches.
constexpr size_t kMinBatch = 10;

// parseMessage sees these headers and no others, so an envelope field that comes from a header
// needs its name here.
const std::vector<std::string> kEnvelopeHeaders = {
    "Date", "From", "To", "Cc", "Subject", "Message-ID", "References", "In-Reply-To"};

}  // namespace

// Names the dynamic type of the cursor for the error message. If demangling fails, the raw name is
// used. The demangled buffer comes from malloc, so it is released with free, which also accepts
// null.
std::string cursorTypeName(const provider::EnvelopeCursorState& state) {
  const char* mangled = typeid(state).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : mangled;
  std::free(plain);
  return "*" + out;
}

// Peek keeps the fetch from setting \Seen, so a search does not mark mail as read. The section is
// built here both for the request and for finding the reply, so the two agree.
imap::FetchItemBodySection envelopeHeaderSection() {
  imap::FetchItemBodySection s;
  s.Specifier = imap::kPartSpecifierHeader;
  s.HeaderFields = kEnvelopeHeaders;
  s.Peek = true;
  return s;
}

imap::FetchOptions envelopeFetchOptions() {
  imap::FetchOptions o;
  o.UID = true;
  o.Flags = true;
  o.InternalDate = true;
  // The extended form carries the disposition, which the attachment check depends on.
  o.BodyStructure = imap::FetchItemBodyStructure{.Extended = true};
  o.BodySection = {envelopeHeaderSection()};
  return o;
}

// A cursor without streams is done as well, as when no mailbox had a hit.
bool imapEnvelopeCursor::done() const {
  for (const envelopeStream& s : streams) {
    if (s.active()) return false;
  }
  return true;
}

void logSkippedEnvelopes(std::string_view provider_label, int count) {
  if (count < 1) return;
  logging::Printf("imap envelope fetch: provider=%s outcome=skipped_unreadable count=%d",
                  provider_label, count);
}

// IMAP's BEFORE looks at whole days and leaves out the day it names, so the next day is sent. For
// 5 March 15:00 this gives 6 March, and messages from later on 5 March can still match.
base::ZonedTime beforeDay(base::Time before) {
  auto day = std::chrono::floor<std::chrono::days>(before);
  return base::ZonedTime{day + std::chrono::days(1), std::chrono::seconds(0)};
}

// Looks for the exact section first, then takes any header section, since a server may echo the
// field list in another form. The pointer leads into m and lasts no longer than m does.
const std::string* headerBytes(const imapclient::FetchMessageBuffer& m,
                               const imap::FetchItemBodySection& requested) {
  if (const std::string* b = m.FindBodySection(requested)) return b;
  for (const auto& section : m.BodySection) {
    if (section.Section.Specifier == imap::kPartSpecifierHeader) return &section.Bytes;
  }
  return nullptr;
}

bool bodyStructureHasAttachments(const imap::BodyStructure* structure) {
  if (structure == nullptr) return false;
  bool found = false;
  structure->Walk([&](const std::vector<int>&, const imap::BodyStructure& part) {
    if (found) return false;
    const auto* leaf = dynamic_cast<const imap::BodyStructureSinglePart*>(&part);
    // Not a single part, so it is a container: returning true lets the walk go down into its
    // children.
    if (leaf == nullptr) return true;
    const imap::BodyStructureDisposition* d = leaf->Disposition();
    std::string disposition = d ? base::ToLowerAscii(d->Value) : "";
    // An inline part does not count, even when it has a filename.
    if (disposition == "inline") return false;
    if (disposition != "attachment" && leaf->MediaType().starts_with("text/")) return false;
    std::string_view id = leaf->ID;
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    // A part with a filename counts. Without one, it counts only if it has no Content-ID, since an
    // id suggests that the HTML body refers to it. So a nameless PDF without an id counts, while a
    // nameless image with the id <logo> does not.
    if (!leaf->Filename().empty() || id.empty()) found = true;
    return false;
  });
  return found;
}

// Returns nothing when the header is missing or cannot be parsed; fetchEnvelopes counts such a
// message as skipped. The caller fills in the provider id and the folder.
std::optional<datedEnvelope> envelopeFromFetch(const imapclient::FetchMessageBuffer& m,
                                               std::string_view provider_id) {
  const std::string* header = headerBytes(m, envelopeHeaderSection());
  if (header == nullptr) return std::nullopt;
  auto parsed = parseMessage(*header, provider_id);
  if (!parsed) return std::nullopt;
  datedEnvelope out;
  provider::Envelope& e = out.envelope;
  e.ThreadProviderID = parsed->ThreadProviderID;
  e.MessageID = parsed->MessageID;
  e.From = parsed->From;
  e.To = parsed->To;
  e.Cc = parsed->Cc;
  e.Subject = parsed->Subject;
  e.Date = parsed->Date;
  // The Date header wins; the server's internal date steps in only when parsing gave none.
  if (e.Date.empty() && !base::IsZeroTime(m.InternalDate.time)) {
    e.Date = base::FormatRFC3339(m.InternalDate.time);
  }
  e.Unread = std::find(m.Flags.begin(), m.Flags.end(), "\\Seen") == m.Flags.end();
  e.HasAttachments = bodyStructureHasAttachments(m.BodyStructure.get());
  auto at = base::ParseRFC3339(e.Date);
  // This time is the key for merging streams. A date that cannot be parsed gets the default time
  // instead of failing the message.
  out.at = at ? *at : base::Time{};
  return out;
}

// True means selected. False means the server answered NO, and callers pass over that mailbox and
// go on with the others. Any other failure gives up the connection and is returned as an error.
base::Result<bool> Adapter::selectForRead(const base::Context& ctx, const std::string& mailbox) {
  auto selected = selectMailbox(ctx, mailbox, true);
  if (selected) return true;
  const imap::Error* refusal = base::As<imap::Error>(selected.error());
  if (refusal != nullptr && refusal->Type == "NO") return false;
  return dropConn(selected.error());
}

// Expects the mailbox to be selected already. A UID expunged since the search gets no entry, so
// callers must look it up rather than assume it. With 4500 UIDs the loop sends 2000, 2000 and 500.
base::Result<std::map<uint32_t, base::Time>> Adapter::internalDates(
    const ClientPtr& c, const std::string& mailbox, const std::vector<uint32_t>& uids) {
  std::map<uint32_t, base::Time> dates;
  imap::FetchOptions opts;
  opts.UID = true;
  opts.InternalDate = true;
  for (size_t i = 0; i < uids.size(); i += kDateChunk) {
    std::vector<uint32_t> chunk(uids.begin() + i,
                                uids.begin() + std::min(uids.size(), i + kDateChunk));
    std::vector<imapclient::FetchMessageBuffer> got;
    base::Status st = c->Fetch(uidSetOf(chunk), &opts)->Collect(&got);
    if (!st) return dropConn(base::Errorf("imap: fetch dates %s: %w", mailbox, st.error()));
    for (const auto& m : got) dates[m.UID] = m.InternalDate.time;
  }
  return dates;
}

// Fixes the hit list for all later pages, so mail arriving between pages does not shift them. With
// SORT each mailbox with hits becomes its own stream; without it all hits go into a single stream.
base::Result<std::shared_ptr<imapEnvelopeCursor>> Adapter::envelopeSnapshot(
    const base::Context& ctx, const provider::EnvelopeQuery& query) {
  ClientPtr c = TRY(conn(ctx));
  std::vector<std::string> mailboxes = query.FolderProviderIDs;
  if (mailboxes.empty()) {
    for (const auto& f : TRY(listFolders(c))) {
      // Trash and spam are left out only of this default list; folders named in the query are
      // searched whatever their role.
      if (f.Role != "trash" && f.Role != "spam") mailboxes.push_back(f.ProviderID);
    }
  }
  imap::SearchCriteria criteria = imapSearchCriteria(query.Query, query.Field);
  if (!base::IsZeroTime(query.Before)) criteria.Before = beforeDay(query.Before);
  bool sort = caps_.Has("SORT");

  auto cursor = std::make_shared<imapEnvelopeCursor>();
  struct datedEntry {
    envelopeEntry entry;
    base::Time at;
    size_t order;  // the mailbox's place in the search order
  };
  std::vector<datedEntry> dated;
  for (size_t order = 0; order < mailboxes.size(); order++) {
    const std::string& mailbox = mailboxes[order];
    TRY(ctx.Check());
    if (!TRY(selectForRead(ctx, mailbox))) continue;
    c = TRY(conn(ctx));
    // Kept with every hit, because a UID means something only under the validity it was read with;
    // fetchEnvelopes compares the two later.
    uint32_t validity = uidValidity(mailbox);
    if (sort) {
      // The true asks for reverse order, newest first, which the merge in nextEnvelopes needs.
      // DATE sorts by the sent date, as the envelopes' own times do.
      imapclient::SortOptions opts{&criteria, {{"DATE", true}}};
      std::vector<uint32_t> uids;
      base::Status st = c->UIDSort(opts)->Wait(&uids);
      if (!st) return dropConn(base::Errorf("imap: sort %s: %w", mailbox, st.error()));
      if (uids.empty()) continue;
      auto entries = std::make_shared<std::vector<envelopeEntry>>();
      for (uint32_t uid : uids) entries->push_back({mailbox, validity, uid});
      cursor->streams.push_back(envelopeStream{std::move(entries)});
      continue;
    }
    auto uids = uidSearch(*c, criteria);
    if (!uids) return dropConn(base::Errorf("imap: search %s: %w", mailbox, uids.error()));
    std::vector<uint32_t> hits(uids->begin(), uids->end());
    auto dates = TRY(internalDates(c, mailbox, hits));
    for (uint32_t uid : hits) {
      auto it = dates.find(uid);
      // A hit without a date vanished after the search and is dropped.
      if (it != dates.end()) dated.push_back({{mailbox, validity, uid}, it->second, order});
    }
  }
  if (!sort) {
    // Newest first, then the mailbox searched earlier, then the higher UID. Of UIDs 7 and 9 with
    // equal dates in one mailbox, 9 comes first.
    std::stable_sort(dated.begin(), dated.end(), [](const datedEntry& a, const datedEntry& b) {
      if (a.at != b.at) return a.at > b.at;
      if (a.order != b.order) return a.order < b.order;
      return a.entry.uid > b.entry.uid;
    });
    auto entries = std::make_shared<std::vector<envelopeEntry>>();
    for (auto& d : dated) entries->push_back(std::move(d.entry));
    cursor->streams.push_back(envelopeStream{std::move(entries)});
  }
  return cursor;
}

// The result keeps the order of the entries but may be shorter, so callers must not match the two
// by position.
base::Result<std::vector<datedEnvelope>> Adapter::fetchEnvelopes(
    const base::Context& ctx, const std::vector<envelopeEntry>& entries) {
  int skipped = 0;
  // The destructor runs on every way out, so skipped messages are logged even when a later mailbox
  // fails.
  struct logOnExit {
    int* count;
    ~logOnExit() { logSkippedEnvelopes("imap", *count); }
  } log{&skipped};

  // The map sorts by name, so this list keeps the order in which mailboxes first appear. Grouping
  // lets each be fetched in one go, without switching back and forth.
  std::vector<std::string> order;
  std::map<std::string, std::vector<uint32_t>> by_mailbox;
  for (const envelopeEntry& e : entries) {
    auto [it, fresh] = by_mailbox.try_emplace(e.mailbox);
    if (fresh) order.push_back(e.mailbox);
    it->second.push_back(e.uid);
  }
  std::map<std::string, uint32_t> current;
  std::map<std::pair<std::string, uint32_t>, datedEnvelope> built;
  imap::FetchOptions opts = envelopeFetchOptions();
  for (const std::string& mailbox : order) {
    if (!TRY(selectForRead(ctx, mailbox))) continue;
    uint32_t validity = uidValidity(mailbox);
    // The callback lets fetchSkipping select the mailbox again when it needs to go on after a
    // message it could not read.
    auto fetched = fetchSkipping(ctx, by_mailbox[mailbox], opts,
                                 [&]() { return selectForRead(ctx, mailbox); });
    if (!fetched) {
      return dropConn(base::Errorf("imap: fetch envelopes %s: %w", mailbox, fetched.error()));
    }
    skipped += fetched->skipped;
    // Read again after the fetch, as the mailbox may have been selected anew in between. If the
    // validity changed, the entries no longer match it and are dropped below.
    current[mailbox] = uidValidity(mailbox);
    for (const auto& m : fetched->messages) {
      std::string id = encodeMessageID(validity, mailbox, m.UID);
      auto envelope = envelopeFromFetch(m, id);
      if (!envelope) {
        ++skipped;
        continue;
      }
      envelope->envelope.ProviderID = id;
      envelope->envelope.FolderProviderIDs = {mailbox};
      built[{mailbox, m.UID}] = std::move(*envelope);
    }
  }
  std::vector<datedEnvelope> out;
  // Follows the entries because replies to a FETCH need not come in the order asked. A changed
  // validity means the UID may now name another message, so the entry is left out, as are vanished
  // ones.
  for (const envelopeEntry& e : entries) {
    auto cur = current.find(e.mailbox);
    if (cur == current.end() || cur->second != e.uidValidity) continue;
    auto it = built.find({e.mailbox, e.uid});
    if (it != built.end()) out.push_back(it->second);
  }
  return out;
}

// Merges the streams by always taking the newest front envelope. This is right only if each stream
// is itself newest first and has its next envelope buffered before the choice is made.
base::Status Adapter::nextEnvelopes(const base::Context& ctx, imapEnvelopeCursor& cursor,
                                    size_t limit, std::vector<provider::Envelope>* page) {
  while (page->size() < limit) {
    size_t active = 0;
    for (const envelopeStream& s : cursor.streams) active += s.active() ? 1 : 0;
    size_t need = limit - page->size();
    size_t batch = need;
    // Several streams share the need, rounded up. For 50 envelopes, 3 streams ask for 17 each; 8
    // streams would ask for 7, raised to 10. With only 3 left to fill, the batch is 3. A lone
    // stream asks for the whole need.
    if (active > 1) batch = std::min(need, std::max(kMinBatch, (need + active - 1) / active));
    for (envelopeStream& s : cursor.streams) {
      // A batch can come back empty when all its messages are gone or unreadable, so this goes on
      // until something is buffered or the hits run out.
      while (s.bufferedLeft() == 0 && s.entriesLeft() > 0) {
        TRY(ctx.Check());
        size_t n = std::min(batch, s.entriesLeft());
        std::vector<envelopeEntry> slice(s.entries->begin() + s.entry_pos,
                                         s.entries->begin() + s.entry_pos + n);
        auto fetched = TRY(fetchEnvelopes(ctx, slice));
        // Moves on by the number asked for, not the number returned, so skipped messages are not
        // tried again.
        s.entry_pos += n;
        // A new vector replaces the old one instead of changing it, since copies of the cursor may
        // still share the old buffer.
        s.buffered = std::make_shared<const std::vector<datedEnvelope>>(std::move(fetched));
        s.buffer_pos = 0;
      }
    }
    envelopeStream* best = nullptr;
    for (envelopeStream& s : cursor.streams) {
      if (s.bufferedLeft() == 0) continue;
      // The strict comparison gives ties to the earlier stream, which is the mailbox searched
      // first.
      if (best == nullptr || s.front().at > best->front().at) best = &s;
    }
    if (best == nullptr) break;
    page->push_back(best->front().envelope);
    best->buffer_pos++;
  }
  return base::Ok();
}

// Without a cursor this takes the snapshot and returns the first page. With one, only the limit is
// read from the query; the hits come from the cursor.
base::Result<provider::EnvelopeSearch> Adapter::SearchEnvelopes(
    const base::Context& ctx, const provider::EnvelopeQuery& query,
    provider::EnvelopeCursor cursor) {
  auto given = std::dynamic_pointer_cast<const imapEnvelopeCursor>(cursor);
  if (cursor && !given)
    return base::Errorf("imap: foreign envelope cursor %s", cursorTypeName(*cursor));
  TRY(ctx.Check());
  std::lock_guard lock(mu_);
  auto finish = abortOnDone(ctx);
  // Run at once as a lambda, so that an early return from TRY leaves only the lambda and finish
  // below is still called.
  auto page = [&]() -> base::Result<provider::EnvelopeSearch> {
    TRY(conn(ctx));
    if (!given) given = TRY(envelopeSnapshot(ctx, query));
    // The page advances a copy, so the caller's cursor stays as it was and can be used again, for
    // instance after a failed fetch. The hit lists are shared, not copied.
    auto next = std::make_shared<imapEnvelopeCursor>(*given);
    size_t limit = query.Limit > 0 ? static_cast<size_t>(query.Limit) : kDefaultEnvelopeLimit;
    provider::EnvelopeSearch out;
    TRY(nextEnvelopes(ctx, *next, limit, &out.Page.Envelopes));
    out.Page.Done = next->done();
    out.Next = std::move(next);
    return out;
  }();
  // The status from finish has the last word: if it reports an error, a page already built is
  // discarded.
  base::Status done = finish(page ? base::Ok() : base::Status(page.error()));
  if (!done) return done.error();
  return page;
}

}  // namespace varlo::imapprovider
