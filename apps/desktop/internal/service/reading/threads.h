// Threads: the read side of the mailbox for the page and the agent server.
// One keyset page of a folder's (or every inbox's) thread list, one thread
// in full (every message with its body, attachments, image permission,
// meeting invitation and draft flag, and the thread's snooze), the snoozed
// threads, the download of a message whose body is not stored yet, the
// download of a remote image, and a local-only mark-read.
//
// Everything reads the local store; lists go to the read-only handle, the
// rest to the read-write one. Only FetchMessageBody reaches the account's
// server, through the runner's per-account gate and the sync engine, and
// FetchRemoteImage public web servers through the remote image fetcher.
//
// Store errors come back unchanged; only List logs its failure.
//
// Thread-safety: keeps no mutable state; every method may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/meeting.h"
#include "internal/model/message.h"
#include "internal/model/thread.h"
#include "internal/repo/folders.h"
#include "internal/repo/meetings.h"
#include "internal/repo/messages.h"
#include "internal/repo/remote_image_permissions.h"
#include "internal/repo/snoozes.h"
#include "internal/repo/threads.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"

namespace varlo::service {

class SyncRunner;

// The most rows one list call returns: a larger "limit" is cut to it, so no
// caller can ask the store for an unbounded page. The page asks for its
// whole window (200 rows more at each growth) in one call; this leaves it
// fifty growths.
inline constexpr int64_t kMaxThreadListLimit = 10'000;

// JSON: "folder_id", "all_inboxes", "unread_only", "limit" (0 or less: the
// store's 100), "after" (the "cursor" of the previous page's last row).
struct ThreadListInput {
  std::string FolderID;
  bool AllInboxes = false;
  bool UnreadOnly = false;
  int64_t Limit = 0;
  std::string After;
};
VARLO_SERVICE_JSON_READ_DECL(ThreadListInput);

// JSON: "wake_at" (RFC 3339, as stored).
struct SnoozeInfo {
  std::string WakeAt;

  bool operator==(const SnoozeInfo&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(SnoozeInfo);

// JSON: "message", "body", "attachments" ([] when none), "sender_allowed",
// "meeting_request" (only when the message carries an invitation),
// "is_draft".
struct MessageDetail {
  model::Message Message;
  model::MessageBody Body;
  std::vector<model::Attachment> Attachments;
  bool SenderAllowed = false;
  std::optional<model::MeetingRequest> MeetingRequest;
  bool IsDraft = false;

  bool operator==(const MessageDetail&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(MessageDetail);

// JSON: "thread", "messages" (oldest first; [] when none), "snooze" (only
// while the thread has a snooze that has not woken).
struct ThreadDetail {
  model::Thread Thread;
  std::vector<MessageDetail> Messages;
  std::optional<SnoozeInfo> Snooze;

  bool operator==(const ThreadDetail&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(ThreadDetail);

// The remote image fetcher: the image at the URL as a "data:" URI, or its
// one error for the page.
using RemoteImageFetch =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& url)>;

class Threads {
 public:
  // NewThreads: the stores over the read-write handle `rw` and, for List,
  // the read-only handle `ro`; both and the runner must outlive the
  // service.
  Threads(db::DB& rw, db::DB& ro, CtxFn ctx, SyncRunner* runner, RemoteImageFetch remoteImages);

  // One page of the folder's (or every inbox's) threads, newest first, each
  // row with its cursor. The limit is cut to kMaxThreadListLimit. Errors:
  // repo::ErrInvalidListCursor for an "after" that is not a thread-list
  // cursor (before anything is read or logged); store errors (logged as
  // "thread list").
  base::Result<std::vector<repo::ThreadListItem>> List(const ThreadListInput& input);

  // The thread with every message in full. db::ErrNoRows for an unknown
  // thread; any store error ends the call.
  base::Result<ThreadDetail> Get(std::string_view thread_id);

  // Marks every message of the thread read, locally only: nothing is
  // queued for the server and no change is announced.
  base::Status MarkRead(std::string_view thread_id);

  // Fetches the message from its server and stores it as a sync pass
  // would, under the account's gate, as the activity "Loading message...".
  // Errors: db::ErrNoRows for an unknown message, the gate's ("account
  // removal is already in progress"), the provider's or the engine's.
  base::Status FetchMessageBody(std::string_view message_id);

  // Threads with an active snooze, soonest wake first.
  base::Result<std::vector<repo::SnoozedThreadListItem>> ListSnoozed();

  // The image at `url` as a "data:" URI; "remote image could not be
  // loaded" on any failure.
  base::Result<std::string> FetchRemoteImage(const std::string& url);

 private:
  base::Context ctx() const { return shellContext(ctx_); }

  repo::Threads threads_;
  repo::Threads listReads_;
  repo::Messages messages_;
  repo::Folders folders_;
  repo::Meetings meetings_;
  repo::Snoozes snoozes_;
  repo::RemoteImagePermissions imagePermissions_;
  RemoteImageFetch remoteImages_;
  SyncRunner* runner_;
  CtxFn ctx_;
};

}  // namespace varlo::service
