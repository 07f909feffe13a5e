// Gmail actions: folder changes become label edits on All Mail, with real
// moves only into and out of Trash and Spam; read state is the \Seen flag.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/provider/imap/gmail.h"

namespace varlo::imapprovider {

namespace {

// Resolves an action's messages to a mailbox and UID first, then issues one STORE or MOVE per
// mailbox, because a UID has meaning in its own mailbox alone. ApplyAction holds the operation
// lock throughout and sends move kinds to applyMove, which combines moveOut (changes mailbox) with
// editLabels (edits within All Mail). A successful move invalidates the UID it used, so moveOut
// drops the remembered location and a later step must locate the message again. Steps already done
// stay done when a later one fails.
bool isMoveKind(std::string_view kind) {
  return kind == provider::kActionMove || kind == provider::kActionTrash ||
         kind == provider::kActionSnooze || kind == provider::kActionArchive ||
         kind == provider::kActionUnsnooze;
}

}  // namespace

// Drops ids that cannot be edited as labels and keeps the rest in order, duplicates included:
// {"\\Inbox", "\\Sent", "Work"} gives {"\\Inbox", "Work"}. Trash and Spam are reached by real
// moves in applyMove instead.
std::vector<std::string> labelEdits(const std::vector<std::string>& folder_ids) {
  std::vector<std::string> out;
  for (const auto& id : folder_ids) {
    if (id.empty() || id == "\\Sent" || id == "\\Spam" || id == "\\Draft" || id == "\\Trash" ||
        id == kArchiveFolderID)
      continue;
    out.push_back(id);
  }
  return out;
}

base::Status GmailAdapter::ApplyAction(const base::Context& ctx, const provider::Action& action) {
  if (action.Kind == provider::kActionDelete)
    return base::Error::New("gmail imap: delete is not supported");
  std::vector<uint64_t> ids = TRY(parseGmailIDs(action.MessageProviderIDs));
  return base_->withOp(ctx, [&]() -> base::Status {
    ClientPtr c = TRY(client(ctx));
    // Remembered locations are dropped so that locate asks the server. UID commands ignore UIDs
    // that do not exist, so a stale one could report success without touching the message.
    forget(ids);
    auto locations = TRY(locate(ctx, c, ids));
    if (isMoveKind(action.Kind)) return applyMove(ctx, c, locations, action);
    if (action.Kind != provider::kActionMarkRead && action.Kind != provider::kActionMarkUnread)
      return base::Errorf("gmail imap: unknown action kind %q", action.Kind);
    auto op = action.Kind == provider::kActionMarkRead ? imap::StoreFlagsOp::kAdd
                                                       : imap::StoreFlagsOp::kDel;
    auto groups = groupByBox(locations);
    for (gmailBox box : kSearchOrder) {
      auto it = groups.find(box);
      if (it == groups.end()) continue;
      // STORE needs the mailbox selected read-write.
      TRY(selectBox(ctx, box, false, false));
      imap::StoreFlags flags{.Op = op, .Silent = true, .Flags = {"\\Seen"}};
      base::Status st = c->Store(uidSetOf(uidsOf(locations, it->second)), flags)->Close();
      if (!st) return fail(base::Errorf("gmail imap: store seen: %w", st.error()));
    }
    return base::Ok();
  });
}

base::Status GmailAdapter::applyMove(const base::Context& ctx, const ClientPtr& c,
                                     const std::map<uint64_t, gmailLocation>& locations,
                                     const provider::Action& action) {
  std::string target = action.AddFolderProviderID;
  // Archiving has no label to add; with an empty target the message just loses the labels in the
  // removals.
  if (target == kArchiveFolderID) target.clear();
  std::vector<std::string> removals = labelEdits(action.RemoveFolderProviderIDs);
  auto groups = groupByBox(locations);
  auto in = [&](gmailBox box) -> const std::vector<uint64_t>* {
    auto it = groups.find(box);
    return it == groups.end() ? nullptr : &it->second;
  };

  if (target == "\\Trash" || target == "\\Spam") {
    gmailBox dest = target == "\\Trash" ? gmailBox::kTrash : gmailBox::kSpam;
    // Labels come off before the move: editLabels works on All Mail UIDs, which no longer name
    // these messages once they are in Trash or Spam.
    if (in(gmailBox::kAll) && !removals.empty())
      TRY(editLabels(ctx, c, locations, *in(gmailBox::kAll), {}, removals));
    for (gmailBox box : kSearchOrder) {
      // Messages already in the destination are left as they are.
      if (box == dest || !in(box)) continue;
      TRY(moveOut(ctx, c, box, *in(box), locations, boxes_->at(dest)));
    }
    return base::Ok();
  }

  std::vector<uint64_t> restored;
  for (gmailBox box : {gmailBox::kTrash, gmailBox::kSpam}) {
    if (!in(box)) continue;
    // Moving to INBOX brings the message back into All Mail, where its labels can then be edited.
    TRY(moveOut(ctx, c, box, *in(box), locations, "INBOX"));
    restored.insert(restored.end(), in(box)->begin(), in(box)->end());
  }
  std::vector<std::string> additions = labelEdits({target});
  if (!restored.empty()) {
    // The restored messages have new UIDs in All Mail, so `locations` is out of date for them.
    auto now = TRY(locate(ctx, c, restored));
    if (target == "\\Inbox") {
      TRY(editLabels(ctx, c, now, restored, {}, removals));
    } else {
      std::vector<std::string> off = removals;
      // The move above put them in the inbox, which was not the target. With target "Work" a
      // message from Trash gains "Work" and loses "\\Inbox"; with an empty target it just loses
      // "\\Inbox".
      off.push_back("\\Inbox");
      TRY(editLabels(ctx, c, now, restored, additions, off));
    }
  }
  // The original locations still hold here, since moves out of Trash and Spam do not renumber All
  // Mail.
  if (in(gmailBox::kAll))
    TRY(editLabels(ctx, c, locations, *in(gmailBox::kAll), additions, removals));
  return base::Ok();
}

base::Status GmailAdapter::moveOut(const base::Context& ctx, const ClientPtr& c, gmailBox box,
                                   const std::vector<uint64_t>& ids,
                                   const std::map<uint64_t, gmailLocation>& locations,
                                   const std::string& dest) {
  TRY(selectBox(ctx, box, false, false));
  imapclient::MoveData data;
  base::Status st = c->Move(uidSetOf(uidsOf(locations, ids)), dest)->Wait(&data);
  if (!st) return fail(base::Errorf("gmail imap: move from %s: %w", key(box), st.error()));
  // The new UID is not recorded, so the next use has to search for the message.
  forget(ids);
  return base::Ok();
}

base::Status GmailAdapter::editLabels(const base::Context& ctx, const ClientPtr& c,
                                      const std::map<uint64_t, gmailLocation>& locations,
                                      const std::vector<uint64_t>& ids,
                                      const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove) {
  std::vector<uint32_t> uids;
  for (uint64_t id : ids)
    if (auto it = locations.find(id); it != locations.end() && it->second.box == gmailBox::kAll)
      uids.push_back(it->second.uid);
  // Returns before selecting a mailbox when there is nothing to edit; an empty UID set would not
  // make a valid command.
  if (uids.empty() || (add.empty() && remove.empty())) return base::Ok();
  TRY(selectBox(ctx, gmailBox::kAll, false, false));
  imap::UIDSet set = uidSetOf(uids);
  // Additions go first, so a label named in both lists ends up removed. If the removal fails, the
  // additions remain.
  if (!add.empty()) {
    imap::StoreGmailLabels labels{.Op = imap::StoreFlagsOp::kAdd, .Silent = true, .Labels = add};
    base::Status st = c->StoreGmailLabels(set, labels)->Close();
    if (!st) return fail(base::Errorf("gmail imap: add labels: %w", st.error()));
  }
  if (!remove.empty()) {
    imap::StoreGmailLabels labels{.Op = imap::StoreFlagsOp::kDel, .Silent = true, .Labels = remove};
    base::Status st = c->StoreGmailLabels(set, labels)->Close();
    if (!st) return fail(base::Errorf("gmail imap: remove labels: %w", st.error()));
  }
  return base::Ok();
}

}  // namespace varlo::imapprovider
