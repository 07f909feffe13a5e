// Thread listing: every message on the server whose headers make it part of
// a thread, found by a header search in every selectable mailbox.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/imap/imapclient/search.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/parse.h"

namespace varlo::imapprovider {

namespace {

// Criteria in one search are joined by AND, and OR takes exactly two sides, so the three headers
// need one OR nested inside another.
imap::SearchCriteria threadCriteria(const std::string& id) {
  imap::SearchCriteria by_id, by_refs, by_reply;
  by_id.Header = {{"Message-ID", id}};
  by_refs.Header = {{"References", id}};
  by_reply.Header = {{"In-Reply-To", id}};
  imap::SearchCriteria refs_or_reply;
  refs_or_reply.Or = {{std::move(by_refs), std::move(by_reply)}};
  imap::SearchCriteria c;
  c.Or = {{std::move(by_id), std::move(refs_or_reply)}};
  return c;
}

}  // namespace

base::Result<std::vector<std::string>> Adapter::ListThread(const base::Context& ctx,
                                                           std::string_view thread_id) {
  // An empty search text would match every message that has one of the headers.
  if (thread_id.empty()) return provider::ErrThreadNotFound;
  TRY(ctx.Check());
  // Held for the whole listing, because the selected mailbox is shared state and another operation
  // could switch it between search and fetch.
  std::lock_guard lock(mu_);
  auto finish = abortOnDone(ctx);
  std::string id(thread_id);
  // Wrapped in a lambda so that each early return, TRY included, still passes through finish
  // below.
  auto run = [&]() -> base::Result<std::vector<std::string>> {
    ClientPtr c = TRY(conn(ctx));
    std::vector<std::string> mailboxes = TRY(selectableMailboxes(c));
    imap::SearchCriteria criteria = threadCriteria(id);
    imap::FetchItemBodySection section = threadHeaderSection();
    imap::FetchOptions opts;
    opts.UID = true;
    opts.BodySection = {section};
    std::vector<std::string> ids;
    for (const std::string& mailbox : mailboxes) {
      TRY(ctx.Check());
      if (!TRY(selectForRead(ctx, mailbox))) continue;
      c = TRY(conn(ctx));
      // Read after selecting, so the ids built below carry the UIDVALIDITY of the mailbox just
      // opened.
      uint32_t validity = uidValidity(mailbox);
      auto uids = uidSearch(*c, criteria);
      if (!uids) return dropConn(base::Errorf("imap: thread search %s: %w", mailbox, uids.error()));
      // FETCH needs at least one UID, so an empty result must not reach it.
      if (uids->empty()) continue;
      std::vector<imapclient::FetchMessageBuffer> got;
      base::Status st = c->Fetch(uidSetOf(*uids), &opts)->Collect(&got);
      if (!st) return dropConn(base::Errorf("imap: thread fetch %s: %w", mailbox, st.error()));
      // A server may answer FETCH in any order. Sorting gives ascending UIDs within a mailbox,
      // while the mailboxes keep their listed order.
      std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.UID < b.UID; });
      for (const auto& m : got) {
        std::string provider_id = encodeMessageID(validity, mailbox, m.UID);
        const std::string* header = headerBytes(m, section);
        if (header == nullptr) continue;
        auto parsed = parseMessage(*header, provider_id);
        // The header search matches substrings and any References entry;
        // only messages whose own thread id is this one belong.
        if (parsed && parsed->ThreadProviderID == id) ids.push_back(std::move(provider_id));
      }
    }
    // No header matched, but the thread id may itself be the encoded id of a single message, which
    // then forms a thread of its own.
    if (ids.empty()) {
      std::string own = TRY(lookupProviderID(ctx, c, id));
      if (!own.empty()) ids.push_back(std::move(own));
    }
    if (ids.empty()) return provider::ErrThreadNotFound;
    return ids;
  };
  auto ids = run();
  // Lets finish see the outcome, and its error takes precedence over the result of the listing.
  base::Status done = finish(ids ? base::Ok() : base::Status(ids.error()));
  if (!done) return done.error();
  return ids;
}

// Checks that the message behind an encoded id still exists. An empty string means not found,
// whatever the reason; errors are kept for failed server calls.
base::Result<std::string> Adapter::lookupProviderID(const base::Context& ctx, const ClientPtr&,
                                                    std::string_view thread_id) {
  auto id = decodeMessageID(thread_id);
  if (!id) return std::string();
  if (!TRY(selectForRead(ctx, id->mailbox))) return std::string();
  // Under another UIDVALIDITY the same UID may belong to a different message, so the id no longer
  // counts.
  if (uidValidity(id->mailbox) != id->uid_validity) return std::string();
  ClientPtr c = TRY(conn(ctx));
  imap::SearchCriteria criteria;
  criteria.UID = {imap::UIDSetNum({id->uid})};
  auto uids = uidSearch(*c, criteria);
  if (!uids) {
    return dropConn(base::Errorf("imap: thread lookup %s: %w", id->mailbox, uids.error()));
  }
  // Looks for the UID itself instead of trusting that any reply means a hit.
  if (std::find(uids->begin(), uids->end(), id->uid) == uids->end()) return std::string();
  return std::string(thread_id);
}

}  // namespace varlo::imapprovider
