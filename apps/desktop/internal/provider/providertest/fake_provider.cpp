/*
 * Simulates a mail account in memory, so that tests control its contents, its failures and its
 * clock. Message changes go through a versioned log, from which ChangedSince later tells a client
 * what is new. Contract methods that can fail share one path: Enter records the call, runs the
 * hook and hands out planned errors, then a scripted answer may replace the result, and only after
 * that is the model read or changed. The model and the call record are shared under mu_; helpers
 * such as LogChange, StateToken, NextID and the Locked methods rely on their caller holding it.
 * SaveState and LoadState carry the model over as JSON, and the templates at the end give each set
 * of optional capabilities its own class.
 */
#include "internal/provider/providertest/fake_provider.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/model/message_id.h"

namespace varlo::providertest {
namespace {

using provider::ErrDraftNotFound;
using provider::ErrMessageNotFound;
using provider::ErrSyncTokenExpired;
using provider::ErrThreadNotFound;

// Only the haystack is lowered here. The needle has to arrive in lower case, as Matching prepares
// it, or a capital letter in it would never match. An empty needle is found in any text.
bool Contains(std::string_view haystack, const std::string& lowered_needle) {
  return base::ToLowerAscii(haystack).find(lowered_needle) != std::string::npos;
}

bool AnyAddressContains(const std::vector<model::Address>& list, const std::string& needle) {
  return std::any_of(list.begin(), list.end(), [&](const model::Address& a) {
    return Contains(a.Name, needle) || Contains(a.Email, needle);
  });
}

// Newest first by Date, then by id for a stable order.
bool Newer(const provider::Message& a, const provider::Message& b) {
  // Dates are compared as text, which gives time order as long as they share one zone and
  // precision.
  if (a.Date != b.Date) return a.Date > b.Date;
  return a.ProviderID < b.ProviderID;
}

// The position in the sorted match list where the next page starts. It holds no snapshot:
// SearchEnvelopes builds the list again for each page. Having its own type lets that method tell
// its cursors from those of another provider.
class FakeCursor : public provider::EnvelopeCursorState {
 public:
  explicit FakeCursor(size_t offset) : offset(offset) {}
  size_t offset;
};

provider::Envelope ToEnvelope(const provider::Message& m) {
  provider::Envelope e;
  e.ProviderID = m.ProviderID;
  e.ThreadProviderID = m.ThreadProviderID;
  // The envelope carries the normalized id, while the stored message keeps the form it was put in
  // with. Compare the two through model::SameMessageID or after normalizing, not as plain strings.
  e.MessageID = model::NormalizeMessageID(m.MessageID);
  e.FolderProviderIDs = m.FolderProviderIDs;
  e.From = m.From;
  e.To = m.To;
  e.Cc = m.Cc;
  e.Subject = m.Subject;
  e.Date = m.Date;
  e.Snippet = m.Snippet;
  e.Unread = m.Unread;
  e.HasAttachments = m.HasAttachments;
  return e;
}

}  // namespace

FakeProvider::FakeProvider(std::string account_email) : email_(std::move(account_email)) {}
FakeProvider::~FakeProvider() = default;

// Ends the test process at once, since a scripted answer of the wrong type is a mistake in the
// test and not a provider error the engine could handle. The length is passed along with the text
// because a string_view need not end in a null character.
void FakeProvider::ScriptTypeMismatch(std::string_view op) {
  std::fprintf(stderr, "providertest: scripted answer for %.*s has the wrong type\n",
               static_cast<int>(op.size()), op.data());
  std::abort();
}

// ---- Model ----

void FakeProvider::AddFolder(provider::Folder folder) {
  std::lock_guard lock(mu_);
  // folder_order_ and folders_ must hold the same ids: Folders, FolderWithRole and SaveState look
  // up each ordered id with at(), which throws on a missing one. Adding a known id replaces the
  // folder but keeps its place in the order.
  if (!folders_.contains(folder.ProviderID)) folder_order_.push_back(folder.ProviderID);
  // The key is still intact here: std::move is only a cast, and the fields are moved by the
  // assignment, after the index has been evaluated.
  folders_[folder.ProviderID] = std::move(folder);
}

// Messages keep the removed id in their folder lists, and nothing is logged: the change log covers
// messages only, so a client notices folder changes through ListFolders.
void FakeProvider::RemoveFolder(std::string_view folder_id) {
  std::lock_guard lock(mu_);
  folders_.erase(std::string(folder_id));
  std::erase(folder_order_, std::string(folder_id));
}

std::vector<provider::Folder> FakeProvider::Folders() const {
  std::lock_guard lock(mu_);
  std::vector<provider::Folder> out;
  for (const auto& id : folder_order_) out.push_back(folders_.at(id));
  return out;
}

void FakeProvider::PutMessage(provider::Message message, base::Time arrival) {
  std::lock_guard lock(mu_);
  PutMessageLocked(std::move(message), arrival);
}

void FakeProvider::PutMessageLocked(provider::Message message, base::Time arrival) {
  std::string id = message.ProviderID;
  // Has to be asked before the assignment below, which inserts the id and would make each message
  // look like an update.
  bool existed = messages_.contains(id);
  messages_[id] = Stored{std::move(message), arrival};
  LogChange(existed ? ChangeKind::kUpdated : ChangeKind::kCreated, id);
}

void FakeProvider::SetUnread(std::string_view message_id, bool unread) {
  std::lock_guard lock(mu_);
  auto it = messages_.find(std::string(message_id));
  if (it == messages_.end()) return;
  // The change is logged even when the flag already had this value, so a test can provoke an
  // update that alters nothing. An unknown id returns earlier and leaves the state token as it
  // was.
  it->second.message.Unread = unread;
  LogChange(ChangeKind::kUpdated, it->first);
}

void FakeProvider::SetFlagged(std::string_view message_id, bool flagged) {
  std::lock_guard lock(mu_);
  auto it = messages_.find(std::string(message_id));
  if (it == messages_.end()) return;
  it->second.message.Flagged = flagged;
  LogChange(ChangeKind::kUpdated, it->first);
}

void FakeProvider::SetFolders(std::string_view message_id, std::vector<std::string> folder_ids) {
  std::lock_guard lock(mu_);
  auto it = messages_.find(std::string(message_id));
  if (it == messages_.end()) return;
  // Replaces the whole list. An empty list is valid and makes the message a member of the Gmail
  // archive pseudo-folder in ListWindow.
  it->second.message.FolderProviderIDs = std::move(folder_ids);
  LogChange(ChangeKind::kUpdated, it->first);
}

void FakeProvider::RemoveMessage(std::string_view message_id) {
  std::lock_guard lock(mu_);
  RemoveMessageLocked(std::string(message_id));
}

// Takes the id by value on purpose. SaveDraft passes the string held inside its drafts_ entry, and
// the erase_if below destroys that entry; a reference would dangle by the time the change is
// logged.
void FakeProvider::RemoveMessageLocked(std::string id) {
  // An unknown id logs nothing, so removing a message twice yields one destroyed entry and one new
  // version.
  if (messages_.erase(id) == 0) return;
  attachment_content_.erase(id);
  // Drafts that point at the message go with it, so drafts_ does not keep naming a message that is
  // gone. SaveDraft puts its own entry back afterwards.
  std::erase_if(drafts_, [&](const auto& entry) { return entry.second == id; });
  LogChange(ChangeKind::kDestroyed, id);
}

std::optional<provider::Message> FakeProvider::GetMessage(std::string_view message_id) const {
  std::lock_guard lock(mu_);
  auto it = messages_.find(std::string(message_id));
  if (it == messages_.end()) return std::nullopt;
  return it->second.message;
}

std::vector<std::string> FakeProvider::MessageIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, stored] : messages_) out.push_back(id);
  return out;
}

void FakeProvider::PutAttachmentContent(std::string_view message_id, std::string_view part_id,
                                        std::string content) {
  std::lock_guard lock(mu_);
  // Content is kept apart from the message and may be stored before it. Neither this nor replacing
  // the message through PutMessage affects the other, but removing the message drops its content.
  attachment_content_[std::string(message_id)][std::string(part_id)] = std::move(content);
}

void FakeProvider::PutDraft(std::string_view draft_id, std::string_view message_id) {
  std::lock_guard lock(mu_);
  drafts_[std::string(draft_id)] = std::string(message_id);
}

std::map<std::string, std::string> FakeProvider::Drafts() const {
  std::lock_guard lock(mu_);
  return drafts_;
}

std::vector<provider::OutgoingMessage> FakeProvider::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void FakeProvider::SetClock(base::Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

// Makes the tokens handed out so far unusable. The extra version step keeps the current state
// valid: at version 5, expired_through_ becomes 5 and version_ 6, so "s5" is refused while
// CurrentState now answers "s6", which ChangedSince accepts.
void FakeProvider::ExpireStateTokens() {
  std::lock_guard lock(mu_);
  expired_through_ = version_;
  ++version_;
}

// Each change gets a version of its own, counted up before it is stored. A token taken before the
// change is therefore smaller than its version, and one taken after it is equal or greater, which
// is what ChangedSince relies on.
void FakeProvider::LogChange(ChangeKind kind, const std::string& id) {
  log_.push_back({++version_, kind, id});
}

std::string FakeProvider::StateToken() const { return "s" + std::to_string(version_); }

// The first folder in insertion order wins when several share a role, and null means there is
// none. The pointer leads into folders_, so it is good only while the caller holds mu_.
const provider::Folder* FakeProvider::FolderWithRole(std::string_view role) const {
  for (const auto& id : folder_order_) {
    const provider::Folder& f = folders_.at(id);
    if (f.Role == role) return &f;
  }
  return nullptr;
}

// One counter serves all prefixes, so the numbers run on across kinds: with next_id_ at 7, a new
// folder becomes "folder-7" and the next message "msg-8". Tests should read ids from results
// instead of counting on them per kind.
std::string FakeProvider::NextID(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(next_id_++);
}

// ---- Calls and scripting ----

std::vector<Call> FakeProvider::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakeProvider::CallsOf(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.Op == op) out.push_back(c);
  }
  return out;
}

size_t FakeProvider::CallCount(std::string_view op) const {
  std::lock_guard lock(mu_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.Op == op; });
}

void FakeProvider::ClearCalls() {
  std::lock_guard lock(mu_);
  // Clears the record only; hooks and planned failures stay in force.
  calls_.clear();
}

// Queues copies of the error, one for each of the coming calls of this operation. Repeated use
// appends, so errors come out in the order they were queued, and a count of zero or less adds
// none.
void FakeProvider::FailNext(std::string_view op, base::Error err, int times) {
  std::lock_guard lock(mu_);
  auto& queue = fail_next_[std::string(op)];
  for (int i = 0; i < times; ++i) queue.push_back(err);
}

void FakeProvider::FailAlways(std::string_view op, base::Error err) {
  std::lock_guard lock(mu_);
  fail_always_.insert_or_assign(std::string(op), std::move(err));
}

void FakeProvider::ClearFailures() {
  std::lock_guard lock(mu_);
  fail_next_.clear();
  fail_always_.clear();
}

void FakeProvider::OnCall(std::string_view op, std::function<base::Status(const Call&)> hook) {
  std::lock_guard lock(mu_);
  // One hook per operation, the latest replacing the one before. An empty function turns it off,
  // since Enter skips a hook that holds nothing.
  hooks_[std::string(op)] = std::move(hook);
}

// The gate in front of the model. The order is fixed: record, hook, context, queued errors,
// permanent error. A call that fails here is still in Calls(), so a test can count attempts and
// not just successes.
base::Status FakeProvider::Enter(const base::Context& ctx, Call call) {
  std::function<base::Status(const Call&)> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // The hook is copied out and run after the lock is released, so it may call back into the
    // fake, for instance to add a message in the middle of a fetch or to set another hook.
    if (auto it = hooks_.find(call.Op); it != hooks_.end()) hook = it->second;
  }
  if (hook) TRY(hook(call));
  // Checked after the hook, so a hook can cancel the context and have this very call fail. A
  // queued error is not used up by a call that ends here.
  TRY(ctx.Check());
  std::lock_guard lock(mu_);
  // Queued errors come before the permanent one. With FailNext for two calls and FailAlways both
  // set, the first two calls return the queued error and the third falls through to the permanent
  // one.
  if (auto it = fail_next_.find(call.Op); it != fail_next_.end() && !it->second.empty()) {
    base::Error err = it->second.front();
    it->second.pop_front();
    return err;
  }
  if (auto it = fail_always_.find(call.Op); it != fail_always_.end()) return it->second;
  return base::Ok();
}

// ---- Contract ----

std::string FakeProvider::AccountEmail() {
  std::lock_guard lock(mu_);
  // Recorded by hand instead of through Enter, because the method returns a plain string and has
  // no way to report an error. Hooks and planned failures do not apply to it.
  calls_.push_back({"AccountEmail"});
  return email_;
}

base::Status FakeProvider::ApplyAction(const base::Context& ctx, const provider::Action& action) {
  Call call{"ApplyAction", action.MessageProviderIDs};
  call.Action = action;
  TRY(Enter(ctx, std::move(call)));
  // A scripted answer stands in for the whole operation: the model stays untouched, even if the
  // answer reports success. The other contract methods treat their scripted answers the same way.
  if (auto scripted = TakeScripted<void>("ApplyAction")) return *scripted;
  std::lock_guard lock(mu_);
  const std::string& kind = action.Kind;
  bool moves = kind == provider::kActionArchive || kind == provider::kActionTrash ||
               kind == provider::kActionMove || kind == provider::kActionSnooze ||
               kind == provider::kActionUnsnooze;
  // Kinds are checked before the loop, so an unknown one fails without having changed part of the
  // messages.
  if (!moves && kind != provider::kActionMarkRead && kind != provider::kActionMarkUnread &&
      kind != provider::kActionDelete) {
    return base::Errorf("providertest: unknown action kind %q", kind);
  }
  for (const std::string& id : action.MessageProviderIDs) {
    auto it = messages_.find(id);
    // Unknown ids are passed over without an error. The same test covers an id listed twice in a
    // delete, which is gone by its second turn.
    if (it == messages_.end()) continue;
    if (kind == provider::kActionDelete) {
      RemoveMessageLocked(id);
      // The iterator is invalid once the message is erased, and the removal has already logged its
      // change, so the rest of the loop body must be skipped.
      continue;
    }
    provider::Message& m = it->second.message;
    if (kind == provider::kActionMarkRead || kind == provider::kActionMarkUnread) {
      m.Unread = kind == provider::kActionMarkUnread;
    } else {
      std::vector<std::string>& in = m.FolderProviderIDs;
      // Removal comes before adding, so a folder named in both places ends up in the list.
      for (const auto& remove : action.RemoveFolderProviderIDs) std::erase(in, remove);
      const std::string& add = action.AddFolderProviderID;
      // The archive id is not a real folder and is never added here. Archiving a message that is
      // only in "INBOX", with "INBOX" to be removed and the archive id to be added, leaves its
      // list empty, which ListWindow reads as archived.
      if (!add.empty() && add != provider::kGmailArchiveFolderID &&
          std::find(in.begin(), in.end(), add) == in.end()) {
        in.push_back(add);
      }
    }
    LogChange(ChangeKind::kUpdated, id);
  }
  return base::Ok();
}

base::Result<provider::Changes> FakeProvider::ChangedSince(const base::Context& ctx,
                                                           std::string_view state) {
  TRY(Enter(ctx, {"ChangedSince", {std::string(state)}}));
  if (auto scripted = TakeScripted<provider::Changes>("ChangedSince")) return *scripted;
  std::lock_guard lock(mu_);
  // Tokens have the form "s" plus a decimal version, as StateToken writes them. Anything else
  // leaves -1 here, which the test below refuses as long as expired_through_ is at least -1.
  int64_t since = -1;
  if (state.size() > 1 && state.front() == 's') {
    since = 0;
    for (char c : state.substr(1)) {
      // Stopping once the number has passed version_ keeps a long run of digits from overflowing,
      // since no such token can be valid.
      if (c < '0' || c > '9' || since > version_) {
        since = -1;
        break;
      }
      since = since * 10 + (c - '0');
    }
  }
  if (since <= expired_through_ || since > version_) {
    return base::Errorf("providertest: changes since %q: %w", state, ErrSyncTokenExpired);
  }
  provider::Changes changes;
  // Creations are gathered in a first pass because the second judges a message at its first entry.
  // Say "s4" is asked for and the log holds 5 created a, 6 updated a, 7 updated b, 8 created c, 9
  // destroyed c: a is reported as created, b as updated, and c not at all.
  std::set<std::string> created, seen;
  for (const Change& c : log_) {
    if (c.version <= since) continue;
    if (c.kind == ChangeKind::kCreated) created.insert(c.id);
  }
  // One entry per message, in the order of its first change, by what it is now.
  for (const Change& c : log_) {
    if (c.version <= since || !seen.insert(c.id).second) continue;
    if (!messages_.contains(c.id)) {
      if (!created.contains(c.id)) changes.Destroyed.push_back(c.id);
    } else if (created.contains(c.id)) {
      changes.Created.push_back(c.id);
    } else {
      changes.Updated.push_back(c.id);
    }
  }
  changes.NewState = StateToken();
  return changes;
}

base::Result<provider::Folder> FakeProvider::CreateFolder(const base::Context& ctx,
                                                          std::string_view name) {
  TRY(Enter(ctx, {"CreateFolder", {std::string(name)}}));
  if (auto scripted = TakeScripted<provider::Folder>("CreateFolder")) return *scripted;
  std::lock_guard lock(mu_);
  for (const auto& id : folder_order_) {
    const provider::Folder& f = folders_.at(id);
    // Asking again for an existing top-level name returns that folder instead of a second one.
    // Names are compared exactly, including case, and a folder of the same name below a parent
    // does not count.
    if (f.Name == name && f.ParentProviderID.empty()) return f;
  }
  provider::Folder folder{NextID("folder"), std::string(name), "", "custom"};
  folder_order_.push_back(folder.ProviderID);
  folders_[folder.ProviderID] = folder;
  return folder;
}

base::Result<std::string> FakeProvider::CurrentState(const base::Context& ctx) {
  TRY(Enter(ctx, {"CurrentState"}));
  if (auto scripted = TakeScripted<std::string>("CurrentState")) return *scripted;
  std::lock_guard lock(mu_);
  return StateToken();
}

base::Status FakeProvider::DeleteDraft(const base::Context& ctx, std::string_view draft_id) {
  TRY(Enter(ctx, {"DeleteDraft", {std::string(draft_id)}}));
  if (auto scripted = TakeScripted<void>("DeleteDraft")) return *scripted;
  std::lock_guard lock(mu_);
  auto it = drafts_.find(std::string(draft_id));
  if (it == drafts_.end()) {
    return base::Errorf("providertest: delete draft %s: %w", draft_id, ErrDraftNotFound);
  }
  // Copied before the entry is erased, as the iterator is invalid afterwards.
  std::string message_id = it->second;
  drafts_.erase(it);
  RemoveMessageLocked(message_id);
  return base::Ok();
}

base::Result<provider::DownloadedAttachment> FakeProvider::DownloadAttachment(
    const base::Context& ctx, std::string_view message_id, std::string_view part_id) {
  TRY(Enter(ctx, {"DownloadAttachment", {std::string(message_id), std::string(part_id)}}));
  if (auto scripted = TakeScripted<provider::DownloadedAttachment>("DownloadAttachment")) {
    return *scripted;
  }
  std::lock_guard lock(mu_);
  auto it = messages_.find(std::string(message_id));
  if (it == messages_.end()) {
    return base::Errorf("providertest: attachment %s of %s: %w", part_id, message_id,
                        ErrMessageNotFound);
  }
  provider::DownloadedAttachment out;
  // Description and content come from separate stores, and either one is enough. With only stored
  // content the part carries nothing but its id; with only a description the content is empty.
  out.Part.ProviderPartID = std::string(part_id);
  bool found = false;
  for (const auto& a : it->second.message.Attachments) {
    if (a.ProviderPartID == part_id) {
      out.Part = a;
      found = true;
    }
  }
  auto content = attachment_content_.find(std::string(message_id));
  if (content != attachment_content_.end()) {
    if (auto part = content->second.find(std::string(part_id)); part != content->second.end()) {
      out.Content = part->second;
      found = true;
    }
  }
  // This error wraps no sentinel, unlike the one for an unknown message, so callers can tell the
  // two cases apart.
  if (!found) return base::Errorf("providertest: no part %s in %s", part_id, message_id);
  return out;
}

base::Result<std::string> FakeProvider::DraftIDForMessage(const base::Context& ctx,
                                                          std::string_view message_id) {
  TRY(Enter(ctx, {"DraftIDForMessage", {std::string(message_id)}}));
  if (auto scripted = TakeScripted<std::string>("DraftIDForMessage")) return *scripted;
  std::lock_guard lock(mu_);
  // drafts_ is keyed by draft id, so finding the draft of a message means walking the values.
  for (const auto& [draft_id, held_by] : drafts_) {
    if (held_by == message_id) return draft_id;
  }
  return base::Errorf("providertest: draft of %s: %w", message_id, ErrDraftNotFound);
}

base::Result<std::vector<provider::Message>> FakeProvider::FetchMessages(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  TRY(Enter(ctx, {"FetchMessages", message_ids}));
  if (auto scripted = TakeScripted<std::vector<provider::Message>>("FetchMessages")) {
    return *scripted;
  }
  std::lock_guard lock(mu_);
  std::vector<provider::Message> out;
  for (const auto& id : message_ids) {
    // Unknown ids are left out without an error, and an id asked for twice comes back twice. The
    // result can be shorter than the request, so match messages by ProviderID and not by position.
    if (auto it = messages_.find(id); it != messages_.end()) out.push_back(it->second.message);
  }
  return out;
}

base::Result<std::vector<provider::Folder>> FakeProvider::ListFolders(const base::Context& ctx) {
  TRY(Enter(ctx, {"ListFolders"}));
  if (auto scripted = TakeScripted<std::vector<provider::Folder>>("ListFolders")) {
    return *scripted;
  }
  // Folders() takes mu_ itself, so the lock is not taken here as in the other methods.
  return Folders();
}

base::Result<std::vector<std::string>> FakeProvider::ListThread(const base::Context& ctx,
                                                                std::string_view thread_id) {
  TRY(Enter(ctx, {"ListThread", {std::string(thread_id)}}));
  if (auto scripted = TakeScripted<std::vector<std::string>>("ListThread")) return *scripted;
  std::lock_guard lock(mu_);
  std::vector<const provider::Message*> found;
  for (const auto& [id, stored] : messages_) {
    if (stored.message.ThreadProviderID == thread_id) found.push_back(&stored.message);
  }
  if (found.empty()) {
    return base::Errorf("providertest: thread %s: %w", thread_id, ErrThreadNotFound);
  }
  // With the arguments swapped the thread comes out oldest first, the exact reverse of the order
  // used by windows and searches, ties by id included.
  std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return Newer(*b, *a); });
  std::vector<std::string> out;
  for (const auto* m : found) out.push_back(m->ProviderID);
  return out;
}

base::Result<std::vector<std::string>> FakeProvider::ListWindow(const base::Context& ctx,
                                                                const provider::Window& window) {
  Call call{"ListWindow", {window.FolderProviderID}};
  call.Window = window;
  TRY(Enter(ctx, std::move(call)));
  if (auto scripted = TakeScripted<std::vector<std::string>>("ListWindow")) return *scripted;
  std::lock_guard lock(mu_);
  std::vector<const provider::Message*> in;
  for (const auto& [id, stored] : messages_) {
    const auto& folders = stored.message.FolderProviderIDs;
    bool member =
        std::find(folders.begin(), folders.end(), window.FolderProviderID) != folders.end();
    // A message in no folder at all counts as archived, which matches what ApplyAction leaves
    // behind when it archives.
    if (window.FolderProviderID == provider::kGmailArchiveFolderID) {
      member = folders.empty() || member;
    }
    if (!member) continue;
    // The bound is exclusive and compared as text: a message dated exactly Before is left out, so
    // the date of the last one seen can serve as the next bound, though others with that same date
    // are then left out too.
    if (!window.Before.empty() && !(stored.message.Date < window.Before)) continue;
    in.push_back(&stored.message);
  }
  std::sort(in.begin(), in.end(), [](auto* a, auto* b) { return Newer(*a, *b); });
  std::vector<std::string> out;
  for (const auto* m : in) {
    if (window.Limit > 0 && out.size() >= static_cast<size_t>(window.Limit)) break;
    out.push_back(m->ProviderID);
  }
  return out;
}

// Builds the mailbox copy for SaveDraft and SendMessage. Bcc is not carried over, and attachments
// show only in HasAttachments. It may draw a thread id from the shared counter and reads clock_,
// so the caller must hold mu_.
provider::Message FakeProvider::FromOutgoing(const provider::OutgoingMessage& out, std::string id,
                                             std::string folder_id) {
  provider::Message m;
  m.ProviderID = std::move(id);
  m.ThreadProviderID = out.ThreadProviderID.empty() ? NextID("thread") : out.ThreadProviderID;
  m.MessageID =
      out.MessageID.empty() ? "<" + m.ProviderID + "@fake.invalid>" : "<" + out.MessageID + ">";
  if (!folder_id.empty()) m.FolderProviderIDs = {std::move(folder_id)};
  m.From = {out.From};
  m.To = out.To;
  m.Cc = out.Cc;
  m.Subject = out.Subject;
  m.Date = base::FormatRFC3339(clock_());
  m.HTML = out.HTML;
  m.Text = out.Text;
  m.HasAttachments = !out.Attachments.empty();
  return m;
}

base::Result<provider::DraftResult> FakeProvider::SaveDraft(
    const base::Context& ctx, const provider::OutgoingMessage& message) {
  Call call{"SaveDraft", {message.ProviderDraftID}};
  call.Message = message;
  TRY(Enter(ctx, std::move(call)));
  if (auto scripted = TakeScripted<provider::DraftResult>("SaveDraft")) return *scripted;
  std::lock_guard lock(mu_);
  std::string draft_id = message.ProviderDraftID;
  if (!draft_id.empty()) {
    // A saved draft is replaced, not edited: the old message is destroyed and a new one created,
    // while the draft id stays the same. This also erases the draft's own entry, which is why it
    // is written again at the end. An id not yet in drafts_ is simply taken over.
    if (auto it = drafts_.find(draft_id); it != drafts_.end()) RemoveMessageLocked(it->second);
  } else {
    draft_id = NextID("draft");
  }
  const provider::Folder* folder = FolderWithRole("drafts");
  // With next_id_ at 4 and neither draft nor thread id given, the draft becomes "draft-4", its
  // message "msg-5" and its thread "thread-6". Without a drafts folder the message is stored in no
  // folder.
  provider::Message m = FromOutgoing(message, NextID("msg"), folder ? folder->ProviderID : "");
  m.Unread = false;
  std::string message_id = m.ProviderID;
  // The arrival is left at its default, so ArrivalDate can fall back to the message's Date.
  PutMessageLocked(std::move(m), {});
  drafts_[draft_id] = message_id;
  return provider::DraftResult{draft_id, message_id};
}

// Shared by both searches. The pointers lead into messages_, so they hold only until mu_ is
// released or a message is removed. An empty folder list means all folders; otherwise membership
// in one of them is enough.
std::vector<const FakeProvider::Stored*> FakeProvider::Matching(
    std::string_view query, const model::SearchField& field,
    const std::vector<std::string>& folder_ids, base::Time before) const {
  std::string needle = base::ToLowerAscii(query);
  std::vector<const Stored*> out;
  for (const auto& [id, stored] : messages_) {
    const provider::Message& m = stored.message;
    if (!folder_ids.empty()) {
      bool in_folder = std::any_of(folder_ids.begin(), folder_ids.end(), [&](const auto& f) {
        return std::find(m.FolderProviderIDs.begin(), m.FolderProviderIDs.end(), f) !=
               m.FolderProviderIDs.end();
      });
      if (!in_folder) continue;
    }
    if (!base::IsZeroTime(before)) {
      auto date = base::ParseRFC3339(m.Date);
      // A message whose date cannot be parsed is dropped only when a bound is set, since it cannot
      // be shown to lie before it. The bound itself is exclusive.
      if (!date || *date >= before) continue;
    }
    bool subject = Contains(m.Subject, needle);
    bool body = Contains(m.Text, needle) || Contains(m.HTML, needle);
    bool from = AnyAddressContains(m.From, needle);
    bool to = AnyAddressContains(m.To, needle) || AnyAddressContains(m.Cc, needle);
    // A field value not named here, the empty one included, searches everywhere. "to" covers Cc as
    // well, and Bcc is not searched.
    bool hit = field.value == "from"      ? from
               : field.value == "to"      ? to
               : field.value == "subject" ? subject
               : field.value == "body"    ? body
                                          : subject || body || from || to;
    if (hit) out.push_back(&stored);
  }
  std::sort(out.begin(), out.end(),
            [](const Stored* a, const Stored* b) { return Newer(a->message, b->message); });
  return out;
}

base::Result<provider::EnvelopeSearch> FakeProvider::SearchEnvelopes(
    const base::Context& ctx, const provider::EnvelopeQuery& query,
    provider::EnvelopeCursor cursor) {
  Call call{"SearchEnvelopes", {query.Query}};
  call.Query = query;
  TRY(Enter(ctx, std::move(call)));
  if (auto scripted = TakeScripted<provider::EnvelopeSearch>("SearchEnvelopes")) {
    return *scripted;
  }
  size_t offset = 0;
  if (cursor) {
    // A cursor made by another provider would carry an offset this fake cannot read, so it is an
    // error and does not restart the search from the top.
    auto* mine = dynamic_cast<const FakeCursor*>(cursor.get());
    if (mine == nullptr) return base::Errorf("providertest: search cursor of another provider");
    offset = mine->offset;
  }
  std::lock_guard lock(mu_);
  auto found = Matching(query.Query, query.Field, query.FolderProviderIDs, query.Before);
  // A limit of zero or less means no limit. With five matches and a limit of 2, pages start at 0,
  // 2 and 4; the third holds one envelope, reaches 5, and so is marked Done with no Next cursor.
  size_t limit = query.Limit > 0 ? static_cast<size_t>(query.Limit) : found.size();
  provider::EnvelopeSearch out;
  for (size_t i = offset; i < found.size() && out.Page.Envelopes.size() < limit; ++i) {
    out.Page.Envelopes.push_back(ToEnvelope(found[i]->message));
  }
  size_t next = offset + out.Page.Envelopes.size();
  out.Page.Done = next >= found.size();
  if (!out.Page.Done) out.Next = std::make_shared<FakeCursor>(next);
  return out;
}

base::Result<std::vector<std::string>> FakeProvider::SearchServer(const base::Context& ctx,
                                                                  std::string_view query,
                                                                  const model::SearchField& field,
                                                                  std::string_view folder_id,
                                                                  int limit) {
  TRY(Enter(ctx,
            {"SearchServer",
             {std::string(query), field.value, std::string(folder_id), std::to_string(limit)}}));
  if (auto scripted = TakeScripted<std::vector<std::string>>("SearchServer")) return *scripted;
  std::lock_guard lock(mu_);
  std::vector<std::string> folders;
  if (!folder_id.empty()) folders.emplace_back(folder_id);
  std::vector<std::string> out;
  // The default time given as the last argument sets no date bound, and an empty folder id
  // searches all folders.
  for (const Stored* s : Matching(query, field, folders, {})) {
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
    out.push_back(s->message.ProviderID);
  }
  return out;
}

base::Status FakeProvider::SendMessage(const base::Context& ctx,
                                       const provider::OutgoingMessage& message) {
  Call call{"SendMessage", {message.ProviderDraftID}};
  call.Message = message;
  TRY(Enter(ctx, std::move(call)));
  if (auto scripted = TakeScripted<void>("SendMessage")) return *scripted;
  std::lock_guard lock(mu_);
  // Kept exactly as handed in, Bcc and attachments included, so Sent() shows more than the copy
  // filed in the mailbox.
  sent_.push_back(message);
  if (!message.ProviderDraftID.empty()) {
    if (auto it = drafts_.find(message.ProviderDraftID); it != drafts_.end()) {
      // Copied first because erasing the entry destroys the string. A draft id the fake does not
      // know is ignored and the send still succeeds.
      std::string held_by = it->second;
      drafts_.erase(it);
      RemoveMessageLocked(held_by);
    }
  }
  // The server files its copy into Sent; the next sync brings it home.
  if (const provider::Folder* folder = FolderWithRole("sent")) {
    provider::Message m = FromOutgoing(message, NextID("msg"), folder->ProviderID);
    m.Unread = false;
    PutMessageLocked(std::move(m), {});
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> FakeProvider::FindByMessageID(const base::Context& ctx,
                                                                     std::string_view message_id,
                                                                     std::string_view folder_role) {
  TRY(Enter(ctx, {"FindByMessageID", {std::string(message_id), std::string(folder_role)}}));
  if (auto scripted = TakeScripted<std::vector<std::string>>("FindByMessageID")) return *scripted;
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const provider::Folder* folder = FolderWithRole(folder_role);
  // Without a folder of that role the answer is an empty list, not an error, the same as when no
  // message matches.
  if (folder == nullptr) return out;
  for (const auto& [id, stored] : messages_) {
    const provider::Message& m = stored.message;
    if (!model::SameMessageID(m.MessageID, message_id)) continue;
    const auto& f = m.FolderProviderIDs;
    if (std::find(f.begin(), f.end(), folder->ProviderID) != f.end()) out.push_back(id);
  }
  return out;
}

// ---- Saved state ----

namespace {

using nlohmann::json;

std::string S(const json& j) { return j.get<std::string>(); }

// Attachments and the calendar part are written as plain arrays, so their order is the format:
// MessageFrom reads them back by index. A field added to one function must be added to the other.
json MessageJSON(const provider::Message& m) {
  json atts = json::array();
  for (const auto& a : m.Attachments) {
    atts.push_back({a.ProviderPartID, a.ContentID, a.Filename, a.MimeType, a.Size});
  }
  // Null marks a message without a calendar part, which keeps it apart from one whose part has
  // empty fields.
  json cal = nullptr;
  if (m.Calendar) cal = {m.Calendar->Method, m.Calendar->Content, m.Calendar->ProviderPartID};
  return {{"id", m.ProviderID},
          {"thread", m.ThreadProviderID},
          {"mid", m.MessageID},
          {"folders", m.FolderProviderIDs},
          {"from", m.From},
          {"to", m.To},
          {"cc", m.Cc},
          {"subject", m.Subject},
          {"date", m.Date},
          {"snippet", m.Snippet},
          {"unread", m.Unread},
          {"flagged", m.Flagged},
          {"has_att", m.HasAttachments},
          {"html", m.HTML},
          {"text", m.Text},
          {"atts", atts},
          {"cal", cal}};
}

// The reverse of MessageJSON. It expects each key to be present, because operator[] on a const
// json object does not supply missing ones.
provider::Message MessageFrom(const json& j) {
  provider::Message m;
  m.ProviderID = S(j["id"]);
  m.ThreadProviderID = S(j["thread"]);
  m.MessageID = S(j["mid"]);
  m.FolderProviderIDs = j["folders"].get<std::vector<std::string>>();
  m.From = j["from"].get<std::vector<model::Address>>();
  m.To = j["to"].get<std::vector<model::Address>>();
  m.Cc = j["cc"].get<std::vector<model::Address>>();
  m.Subject = S(j["subject"]);
  m.Date = S(j["date"]);
  m.Snippet = S(j["snippet"]);
  m.Unread = j["unread"].get<bool>();
  m.Flagged = j["flagged"].get<bool>();
  m.HasAttachments = j["has_att"].get<bool>();
  m.HTML = S(j["html"]);
  m.Text = S(j["text"]);
  for (const auto& a : j["atts"]) {
    m.Attachments.push_back({S(a[0]), S(a[1]), S(a[2]), S(a[3]), a[4].get<int64_t>()});
  }
  if (!j["cal"].is_null()) {
    m.Calendar = provider::CalendarPart{S(j["cal"][0]), S(j["cal"][1]), S(j["cal"][2])};
  }
  return m;
}

// The same scheme for sent messages. Here attachments carry their content in place, whereas for
// stored messages it is saved separately under "attachments".
json OutgoingJSON(const provider::OutgoingMessage& m) {
  json atts = json::array();
  for (const auto& a : m.Attachments) atts.push_back({a.Filename, a.MimeType, a.Content});
  json cal = nullptr;
  if (m.Calendar) cal = {m.Calendar->Method, m.Calendar->Content};
  return {{"account", m.AccountID},
          {"from", m.From},
          {"to", m.To},
          {"cc", m.Cc},
          {"bcc", m.Bcc},
          {"subject", m.Subject},
          {"html", m.HTML},
          {"text", m.Text},
          {"reply_to", m.InReplyToMessageID},
          {"refs", m.References},
          {"thread", m.ThreadProviderID},
          {"draft", m.ProviderDraftID},
          {"mid", m.MessageID},
          {"atts", atts},
          {"cal", cal}};
}

provider::OutgoingMessage OutgoingFrom(const json& j) {
  provider::OutgoingMessage m;
  m.AccountID = S(j["account"]);
  m.From = j["from"].get<model::Address>();
  m.To = j["to"].get<std::vector<model::Address>>();
  m.Cc = j["cc"].get<std::vector<model::Address>>();
  m.Bcc = j["bcc"].get<std::vector<model::Address>>();
  m.Subject = S(j["subject"]);
  m.HTML = S(j["html"]);
  m.Text = S(j["text"]);
  m.InReplyToMessageID = S(j["reply_to"]);
  m.References = j["refs"].get<std::vector<std::string>>();
  m.ThreadProviderID = S(j["thread"]);
  m.ProviderDraftID = S(j["draft"]);
  m.MessageID = S(j["mid"]);
  for (const auto& a : j["atts"]) m.Attachments.push_back({S(a[0]), S(a[1]), S(a[2])});
  if (!j["cal"].is_null()) m.Calendar = provider::CalendarReply{S(j["cal"][0]), S(j["cal"][1])};
  return m;
}

}  // namespace

// Saves the model only. The recorded calls, hooks, planned failures, account address and clock are
// not included, so a test sets those up again after loading.
std::string FakeProvider::SaveState() const {
  std::lock_guard lock(mu_);
  json folders = json::array();
  for (const auto& id : folder_order_) {
    const provider::Folder& f = folders_.at(id);
    folders.push_back({f.ProviderID, f.Name, f.ParentProviderID, f.Role});
  }
  json messages = json::array();
  for (const auto& [id, stored] : messages_) {
    // The arrival is written as a raw tick count, so it is only meaningful to a build in which
    // base::Time has the same epoch and resolution.
    messages.push_back({MessageJSON(stored.message), stored.arrival.time_since_epoch().count()});
  }
  json sent = json::array();
  for (const auto& m : sent_) sent.push_back(OutgoingJSON(m));
  json log = json::array();
  // The kind is stored as its number, which makes the order of the ChangeKind values part of the
  // format.
  for (const auto& c : log_) log.push_back({c.version, static_cast<int>(c.kind), c.id});
  json j = {{"folders", folders},
            {"messages", messages},
            {"attachments", attachment_content_},
            {"drafts", drafts_},
            {"sent", sent},
            {"log", log},
            {"version", version_},
            {"expired_through", expired_through_},
            {"next_id", next_id_}};
  // dump() throws on strings that are not valid UTF-8, so the saved texts, attachment content
  // among them, have to be UTF-8.
  return j.dump();
}

void FakeProvider::LoadState(std::string_view state) {
  // Parsing comes before the lock and the first clear, so text that is not JSON throws while the
  // model is still as it was.
  json j = json::parse(state);
  std::lock_guard lock(mu_);
  folders_.clear();
  folder_order_.clear();
  for (const auto& f : j["folders"]) {
    provider::Folder folder{S(f[0]), S(f[1]), S(f[2]), S(f[3])};
    folder_order_.push_back(folder.ProviderID);
    folders_[folder.ProviderID] = std::move(folder);
  }
  messages_.clear();
  for (const auto& m : j["messages"]) {
    provider::Message message = MessageFrom(m[0]);
    base::Time arrival{base::Time::duration(m[1].get<int64_t>())};
    std::string id = message.ProviderID;
    // Stored directly and not through PutMessageLocked, which would log each loaded message as a
    // new change on top of the saved log.
    messages_[id] = Stored{std::move(message), arrival};
  }
  attachment_content_ =
      j["attachments"].get<std::map<std::string, std::map<std::string, std::string>>>();
  drafts_ = j["drafts"].get<std::map<std::string, std::string>>();
  sent_.clear();
  for (const auto& m : j["sent"]) sent_.push_back(OutgoingFrom(m));
  log_.clear();
  for (const auto& c : j["log"]) {
    log_.push_back({c[0].get<int64_t>(), static_cast<ChangeKind>(c[1].get<int>()), S(c[2])});
  }
  // Versions, log and expiry mark belong together: restored as a set, they let a client go on with
  // a token it got before the save. Restoring next_id_ keeps new ids from repeating saved ones.
  version_ = j["version"].get<int64_t>();
  expired_through_ = j["expired_through"].get<int64_t>();
  next_id_ = j["next_id"].get<int64_t>();
}

// ---- Optional capabilities ----

base::Result<std::vector<provider::MessageState>> FakeProvider::FetchStatesImpl(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  TRY(Enter(ctx, {"FetchStates", message_ids}));
  if (auto scripted = TakeScripted<std::vector<provider::MessageState>>("FetchStates")) {
    return *scripted;
  }
  std::lock_guard lock(mu_);
  std::vector<provider::MessageState> out;
  for (const auto& id : message_ids) {
    auto it = messages_.find(id);
    if (it == messages_.end()) continue;
    const provider::Message& m = it->second.message;
    // Positional, in the order thread, folders, unread and flagged after the id. Unknown ids are
    // left out, as in FetchMessages.
    out.push_back({m.ProviderID, m.ThreadProviderID, m.FolderProviderIDs, m.Unread, m.Flagged});
  }
  return out;
}

base::Result<bool> FakeProvider::EnsureArchiveImpl(const base::Context& ctx) {
  TRY(Enter(ctx, {"EnsureArchive"}));
  if (auto scripted = TakeScripted<bool>("EnsureArchive")) return *scripted;
  std::lock_guard lock(mu_);
  // The result tells whether a folder was created, so a second call returns false and leaves the
  // folders alone.
  if (FolderWithRole("archive") != nullptr) return false;
  provider::Folder folder{NextID("folder"), "Archive", "", "archive"};
  folder_order_.push_back(folder.ProviderID);
  folders_[folder.ProviderID] = folder;
  return true;
}

base::Result<base::Time> FakeProvider::ArrivalDateImpl(const base::Context& ctx,
                                                       std::string_view message_id) {
  TRY(Enter(ctx, {"ArrivalDate", {std::string(message_id)}}));
  if (auto scripted = TakeScripted<base::Time>("ArrivalDate")) return *scripted;
  std::lock_guard lock(mu_);
  auto it = messages_.find(std::string(message_id));
  if (it == messages_.end()) {
    return base::Errorf("providertest: arrival of %s: %w", message_id, ErrMessageNotFound);
  }
  // An arrival given to PutMessage wins over the Date header. Only messages without one, such as
  // saved drafts and sent copies, fall back to the header, and then an unparseable date is an
  // error.
  if (!base::IsZeroTime(it->second.arrival)) return it->second.arrival;
  auto date = base::ParseRFC3339(it->second.message.Date);
  if (!date) return base::Errorf("providertest: arrival of %s: %w", message_id, date.error());
  return *date;
}

void FakeProvider::InvalidateFolderDeltaCacheImpl() {
  std::lock_guard lock(mu_);
  // Only the call is recorded, for tests to count. There is no status to return, so Enter and its
  // failures are not used.
  calls_.push_back({"InvalidateFolderDeltaCache"});
}

// ---- Capability sets ----

namespace {

// An empty base that fills the place of a capability left out. The bit makes each one a different
// type, since a class cannot name the same direct base twice, as FakeWith would with two
// capabilities missing.
template <unsigned Bit>
struct NoCapability {};

// Ties one optional interface to the fake. It is not derived from FakeProvider, so it reaches the
// shared model through core, which is null until the FakeWith constructor sets it. The other parts
// work the same way.
struct StateFetcherPart : provider::StateFetcher {
  FakeProvider* core = nullptr;
  base::Result<std::vector<provider::MessageState>> FetchStates(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return core->FetchStatesImpl(ctx, ids);
  }
  bool UpdatesAddFolders() const override { return core->UpdatesAddFolders(); }
};

struct ArchiveEnsurerPart : provider::ArchiveEnsurer {
  FakeProvider* core = nullptr;
  base::Result<bool> EnsureArchive(const base::Context& ctx) override {
    return core->EnsureArchiveImpl(ctx);
  }
};

struct ArrivalDaterPart : provider::ArrivalDater {
  FakeProvider* core = nullptr;
  base::Result<base::Time> ArrivalDate(const base::Context& ctx, std::string_view id) override {
    return core->ArrivalDateImpl(ctx, id);
  }
};

struct InvalidatorPart : provider::FolderDeltaCacheInvalidator {
  FakeProvider* core = nullptr;
  void InvalidateFolderDeltaCache() override { core->InvalidateFolderDeltaCacheImpl(); }
};

template <unsigned Caps, unsigned Bit, class Part>
using PartIf = std::conditional_t<(Caps & Bit) != 0, Part, NoCapability<Bit>>;

// Which optional interfaces a fake implements is decided by its type, so a dynamic_cast to one of
// them fails when its bit is missing, just as with a real provider that lacks it.
template <unsigned Caps>
class FakeWith : public FakeProvider,
                 public PartIf<Caps, kStateFetcher, StateFetcherPart>,
                 public PartIf<Caps, kArchiveEnsurer, ArchiveEnsurerPart>,
                 public PartIf<Caps, kArrivalDater, ArrivalDaterPart>,
                 public PartIf<Caps, kFolderDeltaCacheInvalidator, InvalidatorPart> {
 public:
  explicit FakeWith(std::string email) : FakeProvider(std::move(email)) {
    // Each part has a core of its own, so the name must be qualified. if constexpr is needed
    // because without the bit the part is not a base and the assignment would not compile.
    if constexpr ((Caps & kStateFetcher) != 0) StateFetcherPart::core = this;
    if constexpr ((Caps & kArchiveEnsurer) != 0) ArchiveEnsurerPart::core = this;
    if constexpr ((Caps & kArrivalDater) != 0) ArrivalDaterPart::core = this;
    if constexpr ((Caps & kFolderDeltaCacheInvalidator) != 0) InvalidatorPart::core = this;
  }
};

// Turns a run-time bit set into a compile-time one. The fold tries the values 0, 1, 2 and so on,
// and stops at the first equal to caps: for 2 it passes over 0 and 1 and builds a FakeWith<2>. If
// no value matches, the result is null.
template <unsigned... Caps>
std::shared_ptr<FakeProvider> Make(std::string email, unsigned caps,
                                   std::integer_sequence<unsigned, Caps...>) {
  std::shared_ptr<FakeProvider> out;
  ((caps == Caps ? (out = std::make_shared<FakeWith<Caps>>(email), true) : false) || ...);
  return out;
}

}  // namespace

// Masking drops unknown bits, so the value lies between 0 and kAllCapabilities, the range the
// sequence covers, and a fake is always built. A class is instantiated for each value in that
// range, so one more capability bit doubles their number.
std::shared_ptr<FakeProvider> NewFakeProvider(std::string account_email, unsigned capabilities) {
  return Make(std::move(account_email), capabilities & kAllCapabilities,
              std::make_integer_sequence<unsigned, kAllCapabilities + 1>{});
}

}  // namespace varlo::providertest
