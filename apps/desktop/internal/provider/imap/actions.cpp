// Outbox actions on the server (moves, deletion, read state) and draft
// removal.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/imap/imapclient/search.h"
#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

namespace {

// The kinds that applyToMailbox carries out as one IMAP move; they differ there only in whether a
// destination may be left out.
bool isMove(std::string_view kind) {
  return kind == provider::kActionMove || kind == provider::kActionTrash ||
         kind == provider::kActionSnooze || kind == provider::kActionUnsnooze ||
         kind == provider::kActionArchive;
}

base::Status storeFlag(imapclient::Client& c, const imap::UIDSet& set, imap::StoreFlagsOp op,
                       const char* flag) {
  imap::StoreFlags flags{.Op = op, .Silent = true, .Flags = {flag}};
  return c.Store(set, flags)->Close();
}

}  // namespace

// Removes messages that already carry \Deleted, so the flag must be stored first. With UIDPLUS the
// command is limited to `set`; a plain EXPUNGE takes no message list and goes by the flags alone.
// Failures pass through dropConn here, so callers return the status as it is.
base::Status Adapter::expungeUIDs(const ClientPtr& c, const imap::UIDSet& set,
                                  std::string_view what) {
  if (caps_.Has("UIDPLUS")) {
    base::Status st = c->UIDExpunge(set)->Close();
    if (!st) return dropConn(base::Errorf("imap: uid expunge %s: %w", what, st.error()));
    return base::Ok();
  }
  base::Status st = c->Expunge()->Close();
  if (!st) return dropConn(base::Errorf("imap: expunge %s: %w", what, st.error()));
  return base::Ok();
}

// Returns plain errors and leaves dropConn to ApplyAction. That call has to see the connection
// before it is reset, because it marks the error as a lost connection only if the client had
// already ended.
base::Status Adapter::applyToMailbox(const base::Context& ctx, const std::string& mailbox,
                                     const std::vector<uint32_t>& uids,
                                     const provider::Action& action) {
  ClientPtr c = TRY(conn(ctx));
  // ApplyAction has normally selected this mailbox for writing already, and then no second SELECT
  // is sent.
  TRY(selectMailbox(ctx, mailbox, false));
  imap::UIDSet set = uidSetOf(uids);
  const std::string& kind = action.Kind;
  if (isMove(kind)) {
    std::string dest = action.AddFolderProviderID;
    // Only an archive action may come without a destination; its mailbox is then looked up by
    // role. The other moves fail before anything is sent to the server.
    if (dest.empty()) {
      if (kind != provider::kActionArchive)
        return base::Errorf("imap: %s action without destination", kind);
      dest = TRY(mailboxForRole(c, "archive"));
    }
    imapclient::MoveData data;
    base::Status st = c->Move(set, dest)->Wait(&data);
    if (!st) return base::Errorf("imap: move %s -> %s: %w", mailbox, dest, st.error());
    return base::Ok();
  }
  if (kind == provider::kActionDelete) {
    // Deletion takes two steps: the flag marks the messages, and the expunge removes them. If the
    // second step fails, the messages stay in the mailbox with the flag set.
    base::Status st = storeFlag(*c, set, imap::StoreFlagsOp::kAdd, "\\Deleted");
    if (!st) return base::Errorf("imap: store deleted %s: %w", mailbox, st.error());
    if (caps_.Has("UIDPLUS")) {
      st = c->UIDExpunge(set)->Close();
      if (!st) return base::Errorf("imap: uid expunge %s: %w", mailbox, st.error());
    } else {
      st = c->Expunge()->Close();
      if (!st) return base::Errorf("imap: expunge %s: %w", mailbox, st.error());
    }
    return base::Ok();
  }
  if (kind == provider::kActionMarkRead || kind == provider::kActionMarkUnread) {
    auto op =
        kind == provider::kActionMarkRead ? imap::StoreFlagsOp::kAdd : imap::StoreFlagsOp::kDel;
    base::Status st = storeFlag(*c, set, op, "\\Seen");
    if (!st) return base::Errorf("imap: store %s: %w", mailbox, st.error());
    return base::Ok();
  }
  return base::Errorf("imap: unknown action kind %q", kind);
}

// Sorts the ids by mailbox and then works through one mailbox at a time, in the order they first
// appear. An error ends the action, but the mailboxes handled before it keep their changes.
base::Status Adapter::ApplyAction(const base::Context& ctx, const provider::Action& action) {
  struct group {
    std::string mailbox;
    std::vector<std::pair<uint32_t, uint32_t>> ids;  // (UIDVALIDITY, UID)
  };
  std::vector<group> groups;
  for (const auto& text : action.MessageProviderIDs) {
    // Ids are decoded before the connection is used, so one malformed id fails the action with
    // nothing changed. The mailbox is what stands between the first and last slash:
    // "7/Work/Bills/12" gives validity 7, mailbox "Work/Bills" and UID 12.
    messageID id = TRY(decodeMessageID(text));
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const group& g) { return g.mailbox == id.mailbox; });
    if (it == groups.end()) it = groups.insert(groups.end(), group{id.mailbox, {}});
    it->ids.emplace_back(id.uid_validity, id.uid);
  }
  return withOp(ctx, [&]() -> base::Status {
    // Connecting first lets a failed dial or login come back as it is, without going through
    // dropConn.
    TRY(conn(ctx));
    for (const auto& g : groups) {
      // The UIDVALIDITY is known only once the mailbox is selected; ids of
      // another one name messages that are gone, and their UIDs may now be
      // unrelated messages: those are left alone.
      auto selected = selectMailbox(ctx, g.mailbox, false);
      if (!selected) return dropConn(selected.error());
      uint32_t current = uidValidity(g.mailbox);
      std::vector<uint32_t> uids;
      // With a current validity of 7, the ids "7/INBOX/12" and "6/INBOX/3" leave only UID 12.
      for (auto [validity, uid] : g.ids)
        if (validity == current) uids.push_back(uid);
      // When nothing is left the mailbox counts as done, so an action on vanished messages
      // succeeds.
      if (uids.empty()) continue;
      base::Status st = applyToMailbox(ctx, g.mailbox, uids, action);
      if (!st) return dropConn(st.error());
    }
    return base::Ok();
  });
}

base::Status Adapter::DeleteDraft(const base::Context& ctx, std::string_view draft_id) {
  messageID id = TRY(decodeMessageID(draft_id));
  return withOp(ctx, [&]() -> base::Status {
    ClientPtr c = TRY(conn(ctx));
    // Selected for writing, since the flag below cannot be stored in a mailbox opened read-only.
    TRY(selectMailbox(ctx, id.mailbox, false));
    // A draft of another UIDVALIDITY is gone; its UID may name something else.
    if (uidValidity(id.mailbox) != id.uid_validity) return base::Ok();
    imap::UIDSet set = uidSetOf({id.uid});
    base::Status st = storeFlag(*c, set, imap::StoreFlagsOp::kAdd, "\\Deleted");
    if (!st) return dropConn(base::Errorf("imap: store deleted %s: %w", draft_id, st.error()));
    return expungeUIDs(c, set, draft_id);
  });
}

// A draft's id here is the id of its message, so the work is only to confirm that the message
// still exists. Unlike DeleteDraft, which takes a changed UIDVALIDITY as success, this reports
// ErrDraftNotFound.
base::Result<std::string> Adapter::DraftIDForMessage(const base::Context& ctx,
                                                     std::string_view message_id) {
  messageID id = TRY(decodeMessageID(message_id));
  return withOp(ctx, [&]() -> base::Result<std::string> {
    ClientPtr c = TRY(conn(ctx));
    // Read-only is enough for a search. A later write to the same mailbox selects it again,
    // because selectMailbox compares the mode too.
    TRY(selectMailbox(ctx, id.mailbox, true));
    if (uidValidity(id.mailbox) != id.uid_validity) return provider::ErrDraftNotFound;
    imap::SearchCriteria criteria;
    // A matching UIDVALIDITY does not prove that the message is still there; it may have been
    // expunged, so the server is asked for this one UID.
    criteria.UID = {uidSetOf({id.uid})};
    auto uids = uidSearch(*c, criteria);
    if (!uids) return dropConn(base::Errorf("imap: search %s: %w", message_id, uids.error()));
    if (std::find(uids->begin(), uids->end(), id.uid) == uids->end())
      return provider::ErrDraftNotFound;
    return std::string(message_id);
  });
}

}  // namespace varlo::imapprovider
