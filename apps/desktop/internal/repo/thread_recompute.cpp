/*
 * Rebuilds a thread's stored row from its messages and sets the read state of whole threads.
 * recomputeThread folds the messages into a count, flags, sender labels and two Newest records,
 * then updates the row, or deletes it when no message is left. Threads::Recompute runs that inside
 * a transaction of its own. MarkRead and MarkUnread share setUnread, which writes the messages and
 * their thread together.
 */
#include <unordered_set>

#include "internal/repo/messages.h"
#include "internal/repo/threads.h"

namespace varlo::repo {

namespace {

// Adds the label of each address (its name, else its email) that is neither
// empty nor already taken.
void appendSenderLabels(const std::vector<model::Address>& addresses,
                        std::unordered_set<std::string>& seen, std::string& line) {
  for (const model::Address& a : addresses) {
    const std::string& label = a.Name.empty() ? a.Email : a.Name;
    // The caller keeps `seen` between calls, so a label appears once per thread, at its first
    // position. Matching is exact: "Ann" and "ann" are two labels, while two addresses named "Ann"
    // give one.
    if (label.empty() || !seen.insert(label).second) continue;
    if (!line.empty()) line += ", ";
    line += label;
  }
}

struct Newest {
  bool found = false;
  std::string date, subject, snippet;

  // Keeps the later message; of equal dates the first seen stays.
  void Offer(const std::string& d, const std::string& subj, const std::string& snip) {
    // Dates compare as text, so they must share one sortable format. `found` lets the first
    // message in even when its date is empty.
    if (found && d <= date) return;
    found = true;
    date = d;
    subject = subj;
    snippet = snip;
  }
};

}  // namespace

std::string Participants(const std::vector<model::Address>& addresses) {
  std::unordered_set<std::string> seen;
  std::string line;
  appendSenderLabels(addresses, seen, line);
  return line;
}

// One read of the thread's messages (in date order, through the thread index)
// yields every derived column, so a recomputation costs two statements
// whatever the size of the thread.
base::Status recomputeThread(const base::Context& ctx, db::Querier& q, std::string_view thread_id) {
  db::Rows rows = TRY(q.Query(ctx,
                              "SELECT m.date, m.subject, m.snippet, m.unread, m.has_attachments, "
                              "m.from_json, EXISTS (SELECT 1 FROM message_folders mf "
                              "JOIN folders f ON f.id = mf.folder_id "
                              "WHERE mf.message_id = m.id AND f.role = 'drafts') "
                              "FROM messages m WHERE m.thread_id = ? ORDER BY m.date",
                              thread_id));
  int64_t count = 0;
  bool unread = false, has_attachments = false, has_draft = false;
  // `all` takes every message and `listed` skips drafts: with a message at 09:00 and a draft reply
  // at 10:00, `all` ends at 10:00 and `listed` at 09:00.
  Newest all, listed;
  std::unordered_set<std::string> seen;
  std::string participants;
  while (rows.Next()) {
    std::string date, subject, snippet, from_json;
    bool m_unread = false, m_attachments = false, m_draft = false;
    TRY(rows.Scan(date, subject, snippet, m_unread, m_attachments, from_json, m_draft));
    ++count;
    unread = unread || m_unread;
    has_attachments = has_attachments || m_attachments;
    has_draft = has_draft || m_draft;
    all.Offer(date, subject, snippet);
    if (!m_draft) listed.Offer(date, subject, snippet);
    appendSenderLabels(addressesFromJSON(from_json), seen, participants);
  }
  // Checked before the count is used, because a read that broke off early would look like a
  // shorter or empty thread, and the latter gets deleted.
  TRY(rows.Err());

  // An unknown id ends here too: the DELETE matches no row and the result is still Ok.
  if (count == 0) {
    TRY(q.Exec(ctx, "DELETE FROM threads WHERE id = ?", thread_id));
    return base::Ok();
  }
  // A thread of drafts only shows its drafts in every list.
  const Newest& list = listed.found ? listed : all;
  TRY(q.Exec(ctx,
             "UPDATE threads SET subject = ?, snippet = ?, last_message_at = ?, "
             "message_count = ?, unread = ?, has_attachments = ?, has_draft = ?, "
             "list_subject = ?, list_snippet = ?, list_at = ?, participants = ? WHERE id = ?",
             all.subject, all.snippet, all.date, count, unread, has_attachments, has_draft,
             list.subject, list.snippet, list.date, participants, thread_id));
  return base::Ok();
}

// The transaction keeps the read of the messages and the write derived from it together; a failure
// returns before the commit.
base::Status Threads::Recompute(const base::Context& ctx, std::string_view id) {
  db::Tx tx = TRY(q_->Begin(ctx));
  TRY(recomputeThread(ctx, tx, id));
  TRY(tx.Commit());
  return base::Ok();
}

// Both tables must change: Recompute derives the thread's flag from its messages, so a flag set on
// the thread alone would be undone by the next recomputation.
base::Status Threads::setUnread(const base::Context& ctx, std::string_view id, int unread) {
  db::Tx tx = TRY(q_->Begin(ctx));
  TRY(tx.Exec(ctx, "UPDATE messages SET unread = ? WHERE thread_id = ?", unread, id));
  TRY(tx.Exec(ctx, "UPDATE threads SET unread = ? WHERE id = ?", unread, id));
  TRY(tx.Commit());
  return base::Ok();
}

base::Status Threads::MarkRead(const base::Context& ctx, std::string_view id) {
  return setUnread(ctx, id, 0);
}

base::Status Threads::MarkUnread(const base::Context& ctx, std::string_view id) {
  return setUnread(ctx, id, 1);
}

}  // namespace varlo::repo
