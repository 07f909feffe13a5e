// Read state and folder membership changes of the Messages store. Every
// membership insert here ignores a membership that already exists but not a
// folder that does not: foreign keys are outside ON CONFLICT's reach, so a
// missing folder fails the statement and rolls the whole change back.

#include <unordered_set>

#include "internal/repo/messages.h"

namespace varlo::repo {

namespace {

// The message's local and thread id; none when the account has no message
// with that provider id.
base::Result<std::optional<std::pair<std::string, std::string>>> LookUp(
    const base::Context& ctx, db::Querier& q, std::string_view account_id,
    std::string_view provider_id) {
  std::pair<std::string, std::string> ids;
  auto st =
      q.QueryRow(ctx, "SELECT id, thread_id FROM messages WHERE account_id = ? AND provider_id = ?",
                 account_id, provider_id)
          .Scan(ids.first, ids.second);
  // A missing message is a normal result that lets callers skip it, while other database errors
  // end the whole change.
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows))
      return std::optional<std::pair<std::string, std::string>>();
    return st.error();
  }
  return std::optional<std::pair<std::string, std::string>>(std::move(ids));
}

// Holds one placeholder for the thread id. It is appended after the folder condition, so the
// thread id must be bound after the folder id or ids.
constexpr std::string_view kMembershipsOfThread =
    "message_id IN (SELECT id FROM messages WHERE thread_id = ?)";

}  // namespace

base::Result<std::map<std::string, MessageReadState>> Messages::ReadStateByProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& provider_ids) {
  std::map<std::string, MessageReadState> out;
  // Returns early so that no statement is built with an empty IN list.
  if (provider_ids.empty()) return out;
  // Binds the account first and then one value per id, so three ids make four bound values. Ids
  // the account does not have are simply absent from the result.
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT provider_id, unread, flagged FROM messages "
                                "WHERE account_id = ? AND provider_id IN (" +
                                    placeholders(provider_ids.size()) + ")",
                                account_id, provider_ids));
  while (rows.Next()) {
    std::string provider_id;
    MessageReadState s;
    TRY(rows.Scan(provider_id, s.Unread, s.Flagged));
    out.emplace(std::move(provider_id), s);
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::map<std::string, std::vector<std::string>>> Messages::FolderIDsByProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& provider_ids) {
  std::map<std::string, std::vector<std::string>> out;
  if (provider_ids.empty()) return out;
  // The LEFT JOIN keeps a message that is in no folder; it comes back as one row with a NULL
  // folder id.
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT m.provider_id, mf.folder_id FROM messages m "
                                "LEFT JOIN message_folders mf ON mf.message_id = m.id "
                                "WHERE m.account_id = ? AND m.provider_id IN (" +
                                    placeholders(provider_ids.size()) + ")",
                                account_id, provider_ids));
  while (rows.Next()) {
    std::string provider_id;
    std::optional<std::string> folder_id;
    TRY(rows.Scan(provider_id, folder_id));
    // Indexing creates the entry before the folder id is tested, so a message without folders maps
    // to an empty list. A caller can thus tell it from an unknown message, which has no entry.
    std::vector<std::string>& folders = out[provider_id];
    if (folder_id) folders.push_back(std::move(*folder_id));
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::vector<std::string>> Messages::ApplyStates(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<MessageStateUpdate>& updates) {
  // One transaction covers the whole batch: any failing statement returns before the commit, and
  // none of the updates is kept.
  db::Tx tx = TRY(q_->Begin(ctx));
  std::vector<std::string> threads;
  std::unordered_set<std::string> seen;
  for (const MessageStateUpdate& u : updates) {
    auto ids = TRY(LookUp(ctx, tx, account_id, u.ProviderID));
    // A message that is not stored is skipped without failing the batch, and it adds no thread to
    // the result.
    if (!ids) continue;
    const auto& [id, thread_id] = *ids;
    TRY(tx.Exec(ctx, "UPDATE messages SET unread = ?, flagged = ? WHERE id = ?", u.Unread,
                u.Flagged, id));
    // The given folders replace the old set, so the old memberships go first. An empty FolderIDs
    // leaves the message in no folder.
    TRY(tx.Exec(ctx, "DELETE FROM message_folders WHERE message_id = ?", id));
    if (!u.FolderIDs.empty()) {
      std::string sql = "INSERT INTO message_folders (message_id, folder_id) VALUES ";
      db::Args args;
      // Builds one row per folder: two folders give "(?, ?), (?, ?)" with the message id, first
      // folder, message id, second folder as arguments. A folder listed twice is absorbed by the
      // conflict clause.
      for (size_t i = 0; i < u.FolderIDs.size(); ++i) {
        sql += i ? ", (?, ?)" : "(?, ?)";
        args.Add(id).Add(u.FolderIDs[i]);
      }
      sql += " ON CONFLICT DO NOTHING";
      TRY(tx.ExecArgs(ctx, sql, args));
    }
    // Reports each thread once, in order of first appearance: messages of t1, t2 and t1 give t1,
    // t2. A thread is listed even if the update happened to set the values it already had.
    if (seen.insert(thread_id).second) threads.push_back(thread_id);
  }
  TRY(tx.Commit());
  return threads;
}

base::Status Messages::RestoreStates(const base::Context& ctx, std::string_view account_id,
                                     const std::map<std::string, MessageState>& snapshot) {
  // The snapshot is restored as a whole or not at all, so a failure cannot leave some messages in
  // their old state and others in the new one.
  db::Tx tx = TRY(q_->Begin(ctx));
  for (const auto& [provider_id, state] : snapshot) {
    auto ids = TRY(LookUp(ctx, tx, account_id, provider_id));
    // A message deleted since the snapshot has nothing to restore to and is passed over.
    if (!ids) continue;
    const std::string& id = ids->first;
    // Clears the present memberships first, so folders added after the snapshot do not survive the
    // restore.
    TRY(tx.Exec(ctx, "DELETE FROM message_folders WHERE message_id = ?", id));
    if (!state.FolderIDs.empty()) {
      // Only folders that still exist: one deleted since the snapshot is
      // dropped from the restored set.
      TRY(tx.Exec(ctx,
                  "INSERT INTO message_folders (message_id, folder_id) SELECT ?, id FROM folders "
                  "WHERE id IN (" +
                      placeholders(state.FolderIDs.size()) + ") ON CONFLICT DO NOTHING",
                  id, state.FolderIDs));
    }
    // Puts back unread alone; the flagged column keeps its present value.
    TRY(tx.Exec(ctx, "UPDATE messages SET unread = ? WHERE id = ?", state.Unread, id));
  }
  TRY(tx.Commit());
  return base::Ok();
}

base::Status Messages::RetagThread(const base::Context& ctx, std::string_view thread_id,
                                   std::string_view add_folder_id,
                                   std::string_view remove_folder_id) {
  // An empty id means that its half of the change is left out; with both empty there is nothing to
  // do, and no transaction is opened.
  if (add_folder_id.empty() && remove_folder_id.empty()) return base::Ok();
  db::Tx tx = TRY(q_->Begin(ctx));
  // Removal runs before the insert, so if both ids name the same folder, the thread's messages all
  // end up in it.
  if (!remove_folder_id.empty()) {
    TRY(tx.Exec(
        ctx,
        "DELETE FROM message_folders WHERE folder_id = ? AND " + std::string(kMembershipsOfThread),
        remove_folder_id, thread_id));
  }
  if (!add_folder_id.empty()) {
    // Adds the folder to all messages of the thread, including those that were not in the removed
    // folder.
    TRY(tx.Exec(ctx,
                "INSERT INTO message_folders (message_id, folder_id) SELECT id, ? FROM messages "
                "WHERE thread_id = ? ON CONFLICT DO NOTHING",
                add_folder_id, thread_id));
  }
  TRY(tx.Commit());
  return base::Ok();
}

base::Status Messages::MoveThreadToFolder(const base::Context& ctx, std::string_view thread_id,
                                          std::string_view target_folder_id,
                                          const std::vector<std::string>& leave_folder_ids) {
  db::Tx tx = TRY(q_->Begin(ctx));
  // With an empty list the thread leaves nothing and just gains the target. Leaving comes before
  // the insert, so a target that is also in the list still holds the thread at the end.
  if (!leave_folder_ids.empty()) {
    // The folder ids fill the IN list and the thread id fills the placeholder in the appended
    // condition, hence this order of arguments.
    TRY(tx.Exec(ctx,
                "DELETE FROM message_folders WHERE folder_id IN (" +
                    placeholders(leave_folder_ids.size()) + ") AND " +
                    std::string(kMembershipsOfThread),
                leave_folder_ids, thread_id));
  }
  TRY(tx.Exec(ctx,
              "INSERT INTO message_folders (message_id, folder_id) SELECT id, ? FROM messages "
              "WHERE thread_id = ? ON CONFLICT DO NOTHING",
              target_folder_id, thread_id));
  TRY(tx.Commit());
  return base::Ok();
}

base::Status Messages::MoveFolderMessages(const base::Context& ctx,
                                          std::string_view source_folder_id,
                                          std::string_view target_folder_id) {
  // Moving a folder into itself would only empty it.
  if (source_folder_id == target_folder_id) return base::Ok();
  db::Tx tx = TRY(q_->Begin(ctx));
  // The copy has to run before the delete, because it reads the source memberships to find the
  // messages. One that is already in the target is ignored here and then just loses the source.
  TRY(tx.Exec(ctx,
              "INSERT INTO message_folders (message_id, folder_id) SELECT message_id, ? "
              "FROM message_folders WHERE folder_id = ? ON CONFLICT DO NOTHING",
              target_folder_id, source_folder_id));
  TRY(tx.Exec(ctx, "DELETE FROM message_folders WHERE folder_id = ?", source_folder_id));
  TRY(tx.Commit());
  return base::Ok();
}

base::Status Messages::AddFolderMembershipByProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& provider_ids, std::string_view folder_id) {
  if (provider_ids.empty()) return base::Ok();
  // A single statement needs no explicit transaction. The account condition keeps an equal
  // provider id in another account from matching. If none of the ids is stored, no row is inserted
  // and the call succeeds.
  TRY(q_->Exec(ctx,
               "INSERT INTO message_folders (message_id, folder_id) SELECT id, ? FROM messages "
               "WHERE account_id = ? AND provider_id IN (" +
                   placeholders(provider_ids.size()) + ") ON CONFLICT DO NOTHING",
               folder_id, account_id, provider_ids));
  return base::Ok();
}

base::Status Messages::RemoveFolderMembershipByProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& provider_ids, std::string_view folder_id) {
  if (provider_ids.empty()) return base::Ok();
  // Memberships hold local message ids, so the subquery translates the provider ids within the
  // account. An id without a message or membership deletes nothing.
  TRY(q_->Exec(ctx,
               "DELETE FROM message_folders WHERE folder_id = ? AND message_id IN (SELECT id FROM "
               "messages WHERE account_id = ? AND provider_id IN (" +
                   placeholders(provider_ids.size()) + "))",
               folder_id, account_id, provider_ids));
  return base::Ok();
}

base::Status Messages::BackfillArchiveMembership(const base::Context& ctx,
                                                 std::string_view account_id,
                                                 std::string_view archive_folder_id) {
  // Picks messages with no folder in any of the listed roles, which includes those in no folder at
  // all. The role archive is not in the list, so an archived message is picked again and its
  // insert ignored; running this twice changes nothing more.
  TRY(q_->Exec(ctx,
               "INSERT INTO message_folders (message_id, folder_id) SELECT m.id, ? FROM messages m "
               "WHERE m.account_id = ? AND NOT EXISTS (SELECT 1 FROM message_folders mf "
               "JOIN folders f ON f.id = mf.folder_id WHERE mf.message_id = m.id AND f.role IN "
               "('inbox', 'sent', 'drafts', 'trash', 'spam', 'custom')) ON CONFLICT DO NOTHING",
               archive_folder_id, account_id));
  return base::Ok();
}

base::Status Messages::DropArchiveFromLabelled(const base::Context& ctx, std::string_view thread_id,
                                               std::string_view archive_folder_id) {
  // Decides message by message, not for the thread as a whole: one in both the archive and a
  // custom folder leaves the archive, while another in the same thread with no custom folder
  // stays. BackfillArchiveMembership also passes over messages in a custom folder, so it does not
  // undo this.
  TRY(q_->Exec(ctx,
               "DELETE FROM message_folders WHERE folder_id = ? AND message_id IN ("
               "SELECT m.id FROM messages m WHERE m.thread_id = ? AND EXISTS (SELECT 1 FROM "
               "message_folders mf JOIN folders f ON f.id = mf.folder_id "
               "WHERE mf.message_id = m.id AND f.role = 'custom'))",
               archive_folder_id, thread_id));
  return base::Ok();
}

}  // namespace varlo::repo
