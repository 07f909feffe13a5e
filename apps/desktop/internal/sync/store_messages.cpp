// Storing fetched messages: rows, memberships, bodies, attachments, threads,
// invitations, search rows and contacts, keeping pending local changes.

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"
#include "internal/model/provider_id.h"
#include "internal/provider/helpers.h"
#include "internal/sync/engine.h"
#include "internal/sync/helpers.h"

namespace varlo::sync {

base::Status Engine::reconcileMessages(const base::Context& ctx, const std::string& account_id,
                                       const std::vector<provider::Message>& records,
                                       const std::map<std::string, std::string>& folder_map,
                                       base::Time fetch_start) {
  auto archive = TRY(gmailArchiveContext(ctx, account_id));
  auto account = TRY(accounts_.Get(ctx, account_id));

  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.ProviderID);
  auto existing = TRY(messages_.ExistingProviderIDs(ctx, account_id, ids));

  std::set<std::string> read_protected;
  {
    auto pending = TRY(outbox_.PendingReadStateProviderIDs(ctx, account_id));
    for (const auto& id : ids) {
      if (pending.contains(id) || readStateSettledSince(account_id, id, fetch_start)) {
        read_protected.insert(id);
      }
    }
  }
  std::map<std::string, repo::MessageReadState> protected_read;
  if (!read_protected.empty()) {
    protected_read = TRY(messages_.ReadStateByProviderIDs(
        ctx, account_id, {read_protected.begin(), read_protected.end()}));
  }
  std::set<std::string> folder_protected;
  {
    auto pending = TRY(outbox_.PendingFolderChangeProviderIDs(ctx, account_id));
    for (const auto& id : ids) {
      if (pending.contains(id) || folderChangeSettledSince(account_id, id, fetch_start)) {
        folder_protected.insert(id);
      }
    }
  }
  std::map<std::string, std::vector<std::string>> protected_folders;
  if (!folder_protected.empty()) {
    protected_folders = TRY(messages_.FolderIDsByProviderIDs(
        ctx, account_id, {folder_protected.begin(), folder_protected.end()}));
  }
  std::map<std::string, repo::MessageReadState> stored_read;
  if (!existing.empty()) {
    stored_read =
        TRY(messages_.ReadStateByProviderIDs(ctx, account_id, {existing.begin(), existing.end()}));
  }
  auto before_threads = TRY(messages_.ThreadIDsByProviderIDs(ctx, account_id, ids));
  std::set<std::string> recompute(before_threads.begin(), before_threads.end());

  // The slow, pure work first, so the write connection is held only for
  // the writes.
  struct prepared {
    std::string html;
    std::string searchBody;
  };
  std::vector<prepared> ready;
  ready.reserve(records.size());
  for (const auto& r : records) {
    prepared pr;
    // Without a pipeline the HTML is dropped rather than stored as sent.
    if (sanitize_ && !r.HTML.empty()) pr.html = sanitize_(r.HTML);
    pr.searchBody = r.Text;
    if (pr.searchBody.empty()) pr.searchBody = stripHTMLTags(r.HTML);
    if (pr.searchBody.empty()) pr.searchBody = r.Subject;
    ready.push_back(std::move(pr));
  }

  // One transaction per batch: a commit per statement would make the disk
  // sync once per row, and a batch stored whole never leaves a message
  // without its body or search row.
  // Everything here can be fetched again, so the commit skips the disk sync
  // that user actions pay for; a power cut may undo it, never tear it.
  return db::WithTx(ctx, db_, db::Durability::kRelaxed, [&](db::Tx& tx) -> base::Status {
    repo::Threads threads(tx);
    repo::Messages messages(tx);
    repo::Search search(tx);
    repo::Contacts contacts(tx);
    repo::Meetings meetings(tx);
    for (size_t i = 0; i < records.size(); ++i) {
      const provider::Message& r = records[i];
      const std::string& html = ready[i].html;
      bool was_existing = existing.contains(r.ProviderID);
      bool has_attachments = r.Attachments.empty()
                                 ? r.HasAttachments
                                 : provider::HasDownloadableAttachment(html, r.Attachments);

      model::Thread candidate;
      candidate.ID = idgen::New(idgen::kThread);
      candidate.AccountID = account_id;
      candidate.ProviderID = r.ThreadProviderID;
      candidate.Subject = r.Subject;
      candidate.Snippet = r.Snippet;
      candidate.Participants = repo::Participants(r.From);
      candidate.LastMessageAt = r.Date;
      candidate.MessageCount = 1;
      candidate.Unread = r.Unread;
      candidate.HasAttachments = has_attachments;
      std::string thread_id = TRY(threads.EnsureForProvider(ctx, candidate));

      std::vector<std::string> folder_ids;
      for (const auto& fp : r.FolderProviderIDs) {
        auto it = folder_map.find(fp);
        if (it == folder_map.end() || it->second.empty()) continue;
        // A server naming a folder twice must not fail the whole store.
        if (std::find(folder_ids.begin(), folder_ids.end(), it->second) != folder_ids.end())
          continue;
        folder_ids.push_back(it->second);
      }
      if (!archive.archiveFolderID.empty()) {
        bool labelled =
            std::any_of(folder_ids.begin(), folder_ids.end(),
                        [&](const std::string& f) { return archive.mailboxIDs.contains(f); });
        bool has_archive = std::find(folder_ids.begin(), folder_ids.end(),
                                     archive.archiveFolderID) != folder_ids.end();
        if (!labelled && !has_archive) folder_ids.push_back(archive.archiveFolderID);
      }
      if (folder_protected.contains(r.ProviderID)) {
        if (auto it = protected_folders.find(r.ProviderID); it != protected_folders.end()) {
          folder_ids = it->second;
        }
      }

      bool unread = r.Unread;
      bool flagged = r.Flagged;
      bool is_read_protected = read_protected.contains(r.ProviderID);
      if (is_read_protected) {
        if (auto it = protected_read.find(r.ProviderID); it != protected_read.end()) {
          unread = it->second.Unread;
          flagged = it->second.Flagged;
        }
      }
      if (was_existing) {
        if (auto it = stored_read.find(r.ProviderID);
            it != stored_read.end() && it->second.Unread != unread) {
          logging::Printf(
              "DEBUG(read-state) reconcile sets message=%s unread %v -> %v (pending=%v)",
              r.ProviderID, it->second.Unread, unread, is_read_protected);
        }
      }

      model::Message m;
      m.ID = idgen::New(idgen::kMessage);
      m.AccountID = account_id;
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
      m.FolderIDs = std::move(folder_ids);
      TRY(messages.Upsert(ctx, m));
      std::string message_id = TRY(messages.IDByProvider(ctx, account_id, r.ProviderID));

      if (!r.HTML.empty() || !r.Text.empty()) {
        TRY(messages.SetBody(ctx, {message_id, html, r.Text}));
      }
      std::vector<model::Attachment> attachments;
      attachments.reserve(r.Attachments.size());
      for (const auto& a : r.Attachments) {
        attachments.push_back({idgen::New(idgen::kAttachment), message_id, a.ProviderPartID,
                               a.ContentID, a.Filename, a.MimeType, a.Size, ""});
      }
      TRY(messages.ReplaceAttachments(ctx, message_id, attachments));
      TRY(reconcileCalendar(ctx, meetings, account_id, message_id, account.Email, r.Calendar));

      TRY(search.Index(ctx, message_id, r.Subject, participantsString({&r.From, &r.To, &r.Cc}),
                       ready[i].searchBody));
      if (!was_existing) {
        TRY(contacts.Observe(ctx, account_id, dedupeAddresses({&r.From, &r.To, &r.Cc}), r.Date));
      }
      recompute.insert(thread_id);
    }
    for (const auto& t : recompute) TRY(threads.Recompute(ctx, t));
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
  auto records = TRY(p.FetchMessages(ctx, ids));
  TRY(reconcileMessages(ctx, account_id, records, folder_map, fetch_start));
  return removeGraphSearchCopiesAfterFetch(ctx, account_id, ids);
}

}  // namespace varlo::sync
