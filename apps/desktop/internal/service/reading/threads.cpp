/*
 * Builds the mailbox views by joining rows from several stores, and gets what is not stored
 * through the runner or the injected image fetcher. Get takes the widest path: it loads the thread
 * first, because the account and provider ids on that row select the allowed senders, the drafts
 * folder and the snooze, and then completes one message after another. TRY returns the first error
 * at once, so a partly filled detail never gets out. The JSON templates in front of the methods
 * translate requests and results.
 */
#include "internal/service/reading/threads.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logging/logging.h"
#include "internal/model/folder.h"
#include "internal/repo/text.h"
#include "internal/service/reading/remote_images.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using json_internal::field;

template <class J>
void read(const J& j, ThreadListInput& v) {
  field(j, "folder_id", v.FolderID);
  field(j, "all_inboxes", v.AllInboxes);
  field(j, "unread_only", v.UnreadOnly);
  field(j, "limit", v.Limit);
  field(j, "after", v.After);
}

template <class J>
void write(J& j, const SnoozeInfo& v) {
  j = J::object();
  j["wake_at"] = v.WakeAt;
}

// An absent invitation leaves its key out rather than writing null, so a reader tests for the key.
// The keys keep this order when J preserves insertion order, as ordered_json does.
template <class J>
void write(J& j, const MessageDetail& v) {
  j = J::object();
  j["message"] = v.Message;
  j["body"] = v.Body;
  // Set before the loop, because with no attachments the loop alone would never create the key.
  j["attachments"] = J::array();
  for (const model::Attachment& a : v.Attachments) j["attachments"].push_back(a);
  j["sender_allowed"] = v.SenderAllowed;
  if (v.MeetingRequest) j["meeting_request"] = *v.MeetingRequest;
  j["is_draft"] = v.IsDraft;
}

template <class J>
void write(J& j, const ThreadDetail& v) {
  j = J::object();
  j["thread"] = v.Thread;
  j["messages"] = J::array();
  for (const MessageDetail& m : v.Messages) j["messages"].push_back(m);
  if (v.Snooze) j["snooze"] = *v.Snooze;
}

}  // namespace

VARLO_SERVICE_JSON_READ(ThreadListInput)
VARLO_SERVICE_JSON_WRITE(SnoozeInfo)
VARLO_SERVICE_JSON_WRITE(MessageDetail)
VARLO_SERVICE_JSON_WRITE(ThreadDetail)

Threads::Threads(db::DB& rw, db::DB& ro, CtxFn ctx, SyncRunner* runner,
                 RemoteImageFetch remoteImages)
    : threads_(rw),
      listReads_(ro),
      messages_(rw),
      folders_(rw),
      meetings_(rw),
      snoozes_(rw),
      imagePermissions_(rw),
      remoteImages_(std::move(remoteImages)),
      runner_(runner),
      ctx_(std::move(ctx)) {}

base::Result<std::vector<repo::ThreadListItem>> Threads::List(const ThreadListInput& input) {
  std::optional<repo::ThreadCursor> after = TRY(repo::DecodeThreadCursor(input.After));
  repo::ThreadQuery query;
  query.FolderID = input.FolderID;
  query.AllInboxes = input.AllInboxes;
  query.UnreadOnly = input.UnreadOnly;
  // Only the upper end is cut: 9223372036854775807 becomes 10000, while 0 or a negative number
  // passes through and the store applies its default.
  query.Limit = std::min(input.Limit, kMaxThreadListLimit);
  query.After = std::move(after);

  const auto start = std::chrono::steady_clock::now();
  auto rows = listReads_.List(ctx(), query);
  if (!rows) {
    logging::Error("thread list", rows.error());
    return rows.error();
  }
  // Logs the limit as asked for, before the cut.
  logging::Printf("thread list: window %d, after %t, %d rows in %v", input.Limit,
                  query.After.has_value(), rows->size(), std::chrono::steady_clock::now() - start);
  return rows;
}

base::Result<ThreadDetail> Threads::Get(std::string_view thread_id) {
  const base::Context ctx = this->ctx();
  ThreadDetail detail;
  detail.Thread = TRY(threads_.Get(ctx, thread_id));
  std::vector<model::Message> messages = TRY(messages_.ListByThread(ctx, thread_id));
  std::set<std::string> allowed;
  if (auto senders = TRY(imagePermissions_.ListByAccount(ctx, detail.Thread.AccountID))) {
    allowed.insert(senders->begin(), senders->end());
  }
  // Empty when the account has no drafts folder; the loop below then flags no message as a draft.
  const std::string drafts =
      TRY(folders_.IDByRole(ctx, detail.Thread.AccountID, model::kRoleDrafts));
  // Snoozes are looked up by account and provider thread id, not by the local thread id. A woken
  // snooze has WokeAt set, so finding a row is not enough.
  if (auto snooze = TRY(snoozes_.Get(ctx, detail.Thread.AccountID, detail.Thread.ProviderID));
      snooze && snooze->WokeAt.empty()) {
    detail.Snooze = SnoozeInfo{snooze->WakeAt};
  }

  detail.Messages.reserve(messages.size());
  for (model::Message& m : messages) {
    MessageDetail d;
    d.Body = TRY(messages_.GetBody(ctx, m.ID));
    d.Attachments = TRY(messages_.ListAttachments(ctx, m.ID));
    if (!m.From.empty()) {
      const std::string sender = repo::ToLower(base::TrimUnicodeSpace(m.From.front().Email));
      d.SenderAllowed = !sender.empty() && allowed.contains(sender);
    }
    d.IsDraft = !drafts.empty() && std::ranges::find(m.FolderIDs, drafts) != m.FolderIDs.end();
    if (auto meeting = TRY(meetings_.GetByMessage(ctx, m.ID))) {
      d.MeetingRequest = std::move(meeting->request);
    }
    // Moved last, because the steps above still read the id, sender and folders of m.
    d.Message = std::move(m);
    detail.Messages.push_back(std::move(d));
  }
  return detail;
}

base::Status Threads::MarkRead(std::string_view thread_id) {
  return threads_.MarkRead(ctx(), thread_id);
}

// Enters the account's gate before asking for the provider. op stays alive until the return, and
// the fetch runs under its context instead of the shell's.
base::Status Threads::FetchMessageBody(std::string_view message_id) {
  auto [provider_id, account_id] = TRY(messages_.ProviderAndAccount(ctx(), message_id));
  AccountOperation op = TRY(runner_->beginAccountOperationContext(ctx(), account_id));
  ProviderPtr p = TRY(runner_->providerFor(account_id));
  // Begun after the steps that can return early, so a started activity gets its done call on
  // success and failure alike. Without a tracker, done stays empty and is skipped.
  activity::DoneFunc done;
  if (auto tracker = runner_->activity()) done = tracker->Begin("Loading message...");
  base::Status st = runner_->engine().FetchAndStore(op.ctx(), account_id, *p, {provider_id});
  if (done) done(st);
  return st;
}

base::Result<std::vector<repo::SnoozedThreadListItem>> Threads::ListSnoozed() {
  return threads_.ListSnoozed(ctx());
}

base::Result<std::string> Threads::FetchRemoteImage(const std::string& url) {
  // Calling an empty std::function would throw, so a service built without a fetcher answers with
  // the error instead.
  if (!remoteImages_) return errRemoteImageUnavailable;
  return remoteImages_(ctx(), url);
}

}  // namespace varlo::service
