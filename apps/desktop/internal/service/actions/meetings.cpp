#include "internal/service/actions/meetings.h"

#include <nlohmann/json.hpp>

#include "internal/base/format.h"

namespace varlo::service {

namespace {

using json_internal::field;

template <class J>
void read(const J& j, RespondInput& v) {
  field(j, "message_id", v.MessageID);
  field(j, "response", v.Response);
}

}  // namespace

VARLO_SERVICE_JSON_READ(RespondInput)

std::string meetingAnswerFor(const std::string& word) {
  if (word == "accept" || word == "accepted") return "accepted";
  if (word == "decline" || word == "declined") return "declined";
  if (word == "maybe" || word == "tentative") return "tentative";
  return "";
}

Meetings::Meetings(db::DB& rw, SyncRunner& runner, CtxFn ctx, base::Clock clock)
    : meetings_(rw),
      outbox_(rw),
      runner_(&runner),
      ctx_(std::move(ctx)),
      clock_(std::move(clock)) {}

base::Result<model::MeetingRequest> Meetings::Respond(const RespondInput& in) {
  base::Context ctx = shellContext(ctx_);
  auto stored = TRY(meetings_.GetByMessage(ctx, in.MessageID));
  if (!stored) return base::Errorf("meetings: message %s has no invite", in.MessageID);
  const model::MeetingRequest& invite = stored->request;
  if (invite.Method == "cancel") return base::Error::New("meetings: this meeting was cancelled");
  if (!invite.IsAttendee) {
    return base::Error::New("meetings: you are not an attendee of this invitation");
  }
  std::string answer = meetingAnswerFor(in.Response);
  if (answer.empty()) return base::Errorf("meetings: invalid response %q", in.Response);
  auto account = TRY(meetings_.AccountID(ctx, in.MessageID));
  if (!account) return base::Errorf("meetings: no account for message %s", in.MessageID);

  auto op = TRY(runner_->beginAccountOperationContext(ctx, *account));
  bool queued = TRY(outbox_.HasPendingMeetingReply(op.ctx(), *account, in.MessageID, in.Response));
  std::string now = base::FormatRFC3339(clock_());
  if (!queued) {
    repo::OutboxAction row;
    row.AccountID = *account;
    row.Kind = std::string(repo::kOutboxMeetingReply);
    row.Payload = repo::meetingReplyActionPayload{in.MessageID, in.Response}.Encode();
    row.NextAttemptAt = now;
    TRY(outbox_.Enqueue(op.ctx(), row));
  }
  TRY(meetings_.SetResponse(op.ctx(), *account, invite.UID, answer, invite.Sequence, now));
  runner_->DispatchNow(*account);

  auto reread = TRY(meetings_.GetByMessage(op.ctx(), in.MessageID));
  if (!reread) return base::Errorf("meetings: message %s has no invite", in.MessageID);
  return std::move(reread->request);
}

}  // namespace varlo::service
