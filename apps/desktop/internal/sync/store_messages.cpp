// Storing fetched messages: rows, memberships, bodies, attachments, threads,
// invitations, search rows and contacts, keeping pending local changes.

#include <algorithm>
#include <memory>
#include <set>

#include "internal/base/format.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"
#include "internal/model/provider_id.h"
#include "internal/provider/helpers.h"
#include "internal/sync/delta_sync.h"
#include "internal/sync/engine.h"
#include "internal/sync/helpers.h"
#include "internal/sync/parallel.h"

namespace varlo::sync {

// What a record needs that is slow to compute: done before the write
// connection is taken.
struct preparedBody {
  std::string html;        // sanitised; "" without a pipeline
  std::string searchBody;  // the text the search index holds
};

namespace {

// How many fetched messages a fill writes per transaction. Each commit
// rewrites the pages it touched in every index a message enters (the
// thread orders by date, folder memberships, the full-text segments), so
// fewer, larger commits write far less than one per fetched batch; the
// delta passes store this many at a time too.
constexpr size_t kStoreBatch = 200;

// The local state that pending or just-settled user actions protect from a
// fetch that may predate them.
struct protections {
  std::set<std::string> read;                                 // read and star flags kept
  std::map<std::string, repo::MessageReadState> readState;    // their local values
  std::set<std::string> folders;                              // memberships kept
  std::map<std::string, std::vector<std::string>> folderIDs;  // their local folders
};

// The record's local folders: the resolved server folders once each, the
// Gmail archive for mail without a mailbox label, or the protected local
// folders.
std::vector<std::string> localFolderIDs(const provider::Message& r,
                                        const std::map<std::string, std::string>& folder_map,
                                        const std::string& archive_folder_id,
                                        const std::set<std::string>& mailbox_ids,
                                        const protections& prot) {
  if (prot.folders.contains(r.ProviderID)) {
    if (auto it = prot.folderIDs.find(r.ProviderID); it != prot.folderIDs.end()) return it->second;
  }
  std::vector<std::string> folder_ids;
  for (const auto& fp : r.FolderProviderIDs) {
    auto it = folder_map.find(fp);
    if (it == folder_map.end() || it->second.empty()) continue;
    // A server naming a folder twice must not fail the whole store.
    if (std::find(folder_ids.begin(), folder_ids.end(), it->second) != folder_ids.end()) continue;
    folder_ids.push_back(it->second);
  }
  if (!archive_folder_id.empty()) {
    bool labelled = std::any_of(folder_ids.begin(), folder_ids.end(),
                                [&](const std::string& f) { return mailbox_ids.contains(f); });
    bool has_archive =
        std::find(folder_ids.begin(), folder_ids.end(), archive_folder_id) != folder_ids.end();
    if (!labelled && !has_archive) folder_ids.push_back(archive_folder_id);
  }
  return folder_ids;
}

base::Result<std::string> storeThread(const base::Context& ctx, repo::Threads& threads,
                                      const std::string& account_id, const provider::Message& r,
                                      bool has_attachments) {
  model::Thread candidate;
  candidate.ID = idgen::NewOrdered(idgen::kThread);
  candidate.AccountID = account_id;
  candidate.ProviderID = r.ThreadProviderID;
  candidate.Subject = r.Subject;
  candidate.Snippet = r.Snippet;
  candidate.Participants = repo::Participants(r.From);
  candidate.LastMessageAt = r.Date;
  candidate.MessageCount = 1;
  candidate.Unread = r.Unread;
  candidate.HasAttachments = has_attachments;
  return threads.EnsureForProvider(ctx, candidate);
}

base::Status storeAttachments(const base::Context& ctx, repo::Messages& messages,
                              const std::string& message_id, const provider::Message& r) {
  std::vector<model::Attachment> attachments;
  attachments.reserve(r.Attachments.size());
  for (const auto& a : r.Attachments) {
    attachments.push_back({idgen::NewOrdered(idgen::kAttachment), message_id, a.ProviderPartID,
                           a.ContentID, a.Filename, a.MimeType, a.Size, ""});
  }
  return messages.ReplaceAttachments(ctx, message_id, attachments);
}

preparedBody prepareBody(const HTMLSanitizer& sanitize, const provider::Message& r) {
  preparedBody pr;
  // Without a pipeline the HTML is dropped rather than stored as sent.
  if (sanitize && !r.HTML.empty()) pr.html = sanitize(r.HTML);
  pr.searchBody = r.Text;
  if (pr.searchBody.empty()) pr.searchBody = stripHTMLTags(r.HTML);
  if (pr.searchBody.empty()) pr.searchBody = r.Subject;
  return pr;
}

// Each message is prepared on its own, so the batch is shared among the
// workers and the result is the same whatever their number.
base::Result<std::vector<preparedBody>> prepareBodies(
    const base::Context& ctx, const HTMLSanitizer& sanitize, WorkerPool& pool,
    const std::vector<provider::Message>& records) {
  std::vector<preparedBody> ready(records.size());
  TRY(pool.Run(ctx, records.size(),
               [&](size_t i) { ready[i] = prepareBody(sanitize, records[i]); }));
  return ready;
}

}  // namespace

// A fetched batch being prepared by the workers while the storing thread
// writes the one before it. Destroying it stops the preparation and waits
// for the workers, which only finish the message each has in hand.
struct Engine::preparingBatch {
  std::vector<provider::Message> records;
  base::Time fetchStart;
  std::vector<preparedBody> ready;
  base::CancelFunc cancel;
  WorkerPool* pool = nullptr;
  std::shared_ptr<WorkerPool::Job> job;

  ~preparingBatch() {
    if (!job) return;
    cancel();
    try {
      (void)pool->Finish(job);
    } catch (...) {  // the batch is dropped with whatever went wrong in it
    }
  }
};

struct Engine::storeBatch {
  std::string accountID;
  std::string accountEmail;
  const std::map<std::string, std::string>* folderMap = nullptr;
  archiveContext archive;
  protections prot;
  std::set<std::string> existing;
  std::map<std::string, repo::MessageReadState> storedRead;
};

base::Result<Engine::storeBatch> Engine::prepareStoreBatch(
    const base::Context& ctx, const std::string& account_id, const std::vector<std::string>& ids,
    const std::map<std::string, std::string>& folder_map, base::Time fetch_start) {
  storeBatch b;
  b.accountID = account_id;
  b.accountEmail = TRY(accounts_.Get(ctx, account_id)).Email;
  b.folderMap = &folder_map;
  b.archive = TRY(gmailArchiveContext(ctx, account_id));
  b.existing = TRY(messages_.ExistingProviderIDs(ctx, account_id, ids));

  auto pending_read = TRY(outbox_.PendingReadStateProviderIDs(ctx, account_id));
  auto pending_folders = TRY(outbox_.PendingFolderChangeProviderIDs(ctx, account_id));
  for (const auto& id : ids) {
    if (pending_read.contains(id) || readStateSettledSince(account_id, id, fetch_start)) {
      b.prot.read.insert(id);
    }
    if (pending_folders.contains(id) || folderChangeSettledSince(account_id, id, fetch_start)) {
      b.prot.folders.insert(id);
    }
  }
  if (!b.prot.read.empty()) {
    b.prot.readState = TRY(messages_.ReadStateByProviderIDs(
        ctx, account_id, {b.prot.read.begin(), b.prot.read.end()}));
  }
  if (!b.prot.folders.empty()) {
    b.prot.folderIDs = TRY(messages_.FolderIDsByProviderIDs(
        ctx, account_id, {b.prot.folders.begin(), b.prot.folders.end()}));
  }
  if (!b.existing.empty()) {
    b.storedRead = TRY(
        messages_.ReadStateByProviderIDs(ctx, account_id, {b.existing.begin(), b.existing.end()}));
  }
  return b;
}

base::Result<std::string> Engine::storeMessageRow(const base::Context& ctx,
                                                  repo::Messages& messages, const storeBatch& b,
                                                  const provider::Message& r,
                                                  const std::string& thread_id,
                                                  bool has_attachments) {
  bool unread = r.Unread;
  bool flagged = r.Flagged;
  bool is_read_protected = b.prot.read.contains(r.ProviderID);
  if (is_read_protected) {
    if (auto it = b.prot.readState.find(r.ProviderID); it != b.prot.readState.end()) {
      unread = it->second.Unread;
      flagged = it->second.Flagged;
    }
  }
  if (auto it = b.storedRead.find(r.ProviderID);
      it != b.storedRead.end() && it->second.Unread != unread) {
    logging::Printf("DEBUG(read-state) reconcile sets message=%s unread %v -> %v (pending=%v)",
                    r.ProviderID, it->second.Unread, unread, is_read_protected);
  }

  model::Message m;
  m.ID = idgen::NewOrdered(idgen::kMessage);
  m.AccountID = b.accountID;
  m.ThreadID = thread_id;
  m.ProviderID = r.ProviderID;
  m.MessageID = r.MessageID;
  m.From = r.From;
  m.To = r.To;
  m.Cc = r.Cc;
  m.Subject = r.Subject;
  m.Date = r.Date;
  m.Snippet = r.Snippet;
  m.Unread = unread;
  m.Flagged = flagged;
  m.HasAttachments = has_attachments;
  m.FolderIDs =
      localFolderIDs(r, *b.folderMap, b.archive.archiveFolderID, b.archive.mailboxIDs, b.prot);
  TRY(messages.Upsert(ctx, m));
  return messages.IDByProvider(ctx, b.accountID, r.ProviderID);
}

base::Status Engine::reconcileMessages(const base::Context& ctx, const std::string& account_id,
                                       const std::vector<provider::Message>& records,
                                       const std::map<std::string, std::string>& folder_map,
                                       base::Time fetch_start) {
  // The slow, pure work first, so the write connection is held only for
  // the writes.
  std::vector<preparedBody> ready = TRY(prepareBodies(ctx, sanitize_, *pool_, records));
  const preparedSet set{&records, &ready, fetch_start};
  return writeMessages(ctx, account_id, std::span(&set, 1), folder_map);
}

std::unique_ptr<Engine::preparingBatch> Engine::startPreparing(
    const base::Context& ctx, std::vector<provider::Message> records, base::Time fetch_start) {
  auto b = std::make_unique<preparingBatch>();
  b->records = std::move(records);
  b->fetchStart = fetch_start;
  b->ready.resize(b->records.size());
  b->pool = pool_.get();
  auto [prep_ctx, cancel] = base::Context::WithCancel(ctx);
  b->cancel = std::move(cancel);
  b->job = pool_->Submit(prep_ctx, b->records.size(), [this, raw = b.get()](size_t i) {
    raw->ready[i] = prepareBody(sanitize_, raw->records[i]);
  });
  return b;
}

base::Status Engine::writePrepared(const base::Context& ctx, const std::string& account_id,
                                   std::span<const std::unique_ptr<preparingBatch>> batches,
                                   const std::map<std::string, std::string>& folder_map) {
  std::vector<preparedSet> sets;
  for (const auto& b : batches) {
    auto job = std::move(b->job);
    TRY(pool_->Finish(job));
    sets.push_back({&b->records, &b->ready, b->fetchStart});
  }
  return writeMessages(ctx, account_id, sets, folder_map);
}

base::Result<provider::PartialFetch> Engine::fetchPartial(const base::Context& ctx,
                                                          provider::Provider& p,
                                                          const std::vector<std::string>& ids,
                                                          std::string_view pass) {
  auto* pf = provider::Capability<provider::PartialFetcher>(p);
  if (pf == nullptr) return provider::PartialFetch{TRY(p.FetchMessages(ctx, ids)), {}};
  provider::PartialFetch got = TRY(pf->FetchMessagesPartial(ctx, ids));
  for (const provider::FetchFailure& f : got.Failed) {
    logging::Printf("%s: message %s not fetched: %s", pass, f.ProviderID,
                    logging::Classification(f.Err));
  }
  return got;
}

base::Error Engine::fetchFailuresError(std::string_view pass,
                                       const std::vector<provider::FetchFailure>& failed) {
  std::vector<base::Error> errs;
  errs.reserve(failed.size());
  for (const provider::FetchFailure& f : failed) {
    errs.push_back(base::Errorf("message %s: %w", f.ProviderID, f.Err));
  }
  base::Error joined = base::Join(std::move(errs));
  return base::Error::Wrap(
      base::Sprintf("%s: %d messages could not be fetched: %s", pass, failed.size(), joined.text()),
      {ErrPassIncomplete, joined});
}

base::Status Engine::fetchAndStoreBatches(const base::Context& ctx, const std::string& account_id,
                                          provider::Provider& p,
                                          const std::map<std::string, std::string>& folder_map,
                                          const std::vector<std::string>& ids, size_t batch,
                                          const batchStoredFunc& stored,
                                          std::vector<provider::FetchFailure>& failed) {
  // The batches fetched and waiting to be written together, their ids, and
  // the provider ids they hold (a batch naming one of those again is
  // written after them, so that it finds it stored, as it would one batch
  // at a time).
  std::vector<std::unique_ptr<preparingBatch>> group;
  std::vector<std::vector<std::string>> group_ids;
  std::set<std::string> in_group;
  size_t group_size = 0, done = 0;
  auto write_group = [&]() -> base::Status {
    if (group.empty()) return base::Ok();
    TRY(writePrepared(ctx, account_id, group, folder_map));
    group.clear();
    in_group.clear();
    group_size = 0;
    for (const auto& written : group_ids) {
      done += written.size();
      TRY(stored(done, written));
    }
    group_ids.clear();
    return base::Ok();
  };
  auto add = [&](std::unique_ptr<preparingBatch> b,
                 std::vector<std::string> b_ids) -> base::Status {
    for (const auto& r : b->records) {
      if (!in_group.contains(r.ProviderID)) continue;
      TRY(write_group());
      break;
    }
    for (const auto& r : b->records) in_group.insert(r.ProviderID);
    group_size += b->records.size();
    group.push_back(std::move(b));
    group_ids.push_back(std::move(b_ids));
    if (group_size >= kStoreBatch) TRY(write_group());
    return base::Ok();
  };
  std::unique_ptr<preparingBatch> pending;
  std::vector<std::string> pending_ids;
  for (size_t i = 0; i < ids.size(); i += batch) {
    std::vector<std::string> batch_ids(
        ids.begin() + static_cast<std::ptrdiff_t>(i),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + batch)));
    base::Time fetch_start = now();
    provider::PartialFetch got = TRY(fetchPartial(ctx, p, batch_ids, "fetch"));
    failed.insert(failed.end(), std::make_move_iterator(got.Failed.begin()),
                  std::make_move_iterator(got.Failed.end()));
    auto next = startPreparing(ctx, std::move(got.Messages), fetch_start);
    if (pending) TRY(add(std::move(pending), std::move(pending_ids)));
    pending = std::move(next);
    pending_ids = std::move(batch_ids);
  }
  if (pending) TRY(add(std::move(pending), std::move(pending_ids)));
  return write_group();
}

base::Status Engine::writeMessages(const base::Context& ctx, const std::string& account_id,
                                   std::span<const preparedSet> sets,
                                   const std::map<std::string, std::string>& folder_map) {
  std::vector<storeBatch> batches;
  batches.reserve(sets.size());
  std::set<std::string> recompute;
  for (const preparedSet& set : sets) {
    std::vector<std::string> ids;
    ids.reserve(set.records->size());
    for (const auto& r : *set.records) ids.push_back(r.ProviderID);
    batches.push_back(TRY(prepareStoreBatch(ctx, account_id, ids, folder_map, set.fetchStart)));
    auto before_threads = TRY(messages_.ThreadIDsByProviderIDs(ctx, account_id, ids));
    recompute.insert(before_threads.begin(), before_threads.end());
  }

  // One transaction per batch: a commit per statement would make the disk
  // sync once per row, and a batch stored whole never leaves a message
  // without its body or search row.
  // Everything here can be fetched again, so the commit skips the disk sync
  // that user actions pay for; a power cut may undo it, never tear it.
  return db::WithTx(ctx, db_, db::Durability::kRelaxed, [&](db::Tx& tx) -> base::Status {
    repo::Threads threads(tx);
    repo::Messages messages(tx);
    repo::Contacts contacts(tx);
    repo::Meetings meetings(tx);
    TRY(repo::beginAddressBatch(ctx, tx));
    std::vector<std::vector<std::string>> indexed_ids(sets.size());
    for (size_t s = 0; s < sets.size(); ++s) {
      const std::vector<provider::Message>& records = *sets[s].records;
      const std::vector<preparedBody>& ready = *sets[s].ready;
      const storeBatch& b = batches[s];
      indexed_ids[s].resize(records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        const provider::Message& r = records[i];
        const std::string& html = ready[i].html;
        bool has_attachments = r.Attachments.empty()
                                   ? r.HasAttachments
                                   : provider::HasDownloadableAttachment(html, r.Attachments);
        std::string thread_id = TRY(storeThread(ctx, threads, account_id, r, has_attachments));
        std::string message_id =
            TRY(storeMessageRow(ctx, messages, b, r, thread_id, has_attachments));
        if (!r.HTML.empty() || !r.Text.empty()) {
          TRY(messages.SetBody(ctx, {message_id, html, r.Text}));
        }
        // A message new to this store has no attachment rows to replace.
        if (!r.Attachments.empty() || b.existing.contains(r.ProviderID)) {
          TRY(storeAttachments(ctx, messages, message_id, r));
        }
        TRY(reconcileCalendar(ctx, meetings, account_id, message_id, b.accountEmail, r.Calendar));
        if (!b.existing.contains(r.ProviderID)) {
          TRY(contacts.Observe(ctx, account_id, dedupeAddresses({&r.From, &r.To, &r.Cc}),
                               r.Date));
        }
        recompute.insert(thread_id);
        indexed_ids[s][i] = std::move(message_id);
      }
    }
    for (const auto& t : recompute) TRY(threads.Recompute(ctx, t));
    // The full-text rows last, one after another, straight on the
    // transaction: SQLite 3.40's full-text tables write out what they hold
    // in memory at every savepoint, and every other statement here opens
    // one (nested stores, triggers), so rows indexed between them became a
    // segment of their own per message, merged and rewritten again and
    // again as the store grew.
    for (size_t s = 0; s < sets.size(); ++s) {
      const std::vector<provider::Message>& records = *sets[s].records;
      for (size_t i = 0; i < records.size(); ++i) {
        const provider::Message& r = records[i];
        TRY(repo::indexMessage(ctx, tx, indexed_ids[s][i], r.Subject,
                               participantsString({&r.From, &r.To, &r.Cc}),
                               (*sets[s].ready)[i].searchBody));
      }
    }
    // The batch's address rows, likewise, enter their index together.
    TRY(repo::endAddressBatch(ctx, tx));
    return base::Ok();
  });
}

base::Status Engine::FetchAndStore(const base::Context& ctx, const std::string& account_id,
                                   provider::Provider& p,
                                   const std::vector<std::string>& provider_ids) {
  auto folder_map = TRY(folders_.ResolveIDs(ctx, account_id));
  auto ids = model::WithoutLocalProviderIDs(provider_ids);
  if (ids.empty()) return base::Ok();
  base::Time fetch_start = now();
  provider::PartialFetch got = TRY(fetchPartial(ctx, p, ids, "fetch"));
  TRY(reconcileMessages(ctx, account_id, got.Messages, folder_map, fetch_start));
  TRY(removeGraphSearchCopiesAfterFetch(ctx, account_id, ids));
  if (got.Failed.empty()) return base::Ok();
  // Left to the next delta pass, which fetches what the backlog holds and
  // names it again while it still fails. The token is not touched: a pass
  // may be recording a newer one meanwhile.
  repo::Backlog later;
  for (const provider::FetchFailure& f : got.Failed) later.Created.push_back(f.ProviderID);
  TRY(backlog_.Keep(ctx, account_id, later));
  return fetchFailuresError("fetch", got.Failed);
}

}  // namespace varlo::sync
