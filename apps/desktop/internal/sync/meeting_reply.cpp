// Answers to meeting invitations, sent from the outbox.

#include "internal/sync/meeting_reply.h"

#include <optional>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/ical/invitation.h"
#include "internal/logging/logging.h"
#include "internal/model/folder.h"
#include "internal/sync/engine.h"

namespace varlo::sync {

namespace {

// The views point at string literals, so a copy stays valid after AnswerFor returns.
struct answerWords {
  std::string_view partstat;
  std::string_view subject;
  std::string_view phrase;
};

// The one place where answer words are matched, so that status, subject and text of a reply cannot
// disagree. A word outside the three groups gives nullopt.
std::optional<answerWords> AnswerFor(std::string_view response) {
  std::string lower = base::ToLowerAscii(response);
  if (lower == "accept" || lower == "accepted")
    return answerWords{"ACCEPTED", "Accepted", "has accepted"};
  if (lower == "decline" || lower == "declined")
    return answerWords{"DECLINED", "Declined", "has declined"};
  if (lower == "maybe" || lower == "tentative") {
    return answerWords{"TENTATIVE", "Tentative", "has tentatively accepted"};
  }
  return std::nullopt;
}

}  // namespace

// The flag is what dispatchMeetingReply checks before it builds anything; the two functions below
// have no way to report an unknown word.
std::pair<std::string, bool> partstatFor(std::string_view response) {
  auto a = AnswerFor(response);
  if (!a) return {"", false};
  return {std::string(a->partstat), true};
}

std::string responseSubject(std::string_view response, std::string_view summary) {
  auto a = AnswerFor(response);
  std::string word = a ? std::string(a->subject) : std::string();
  if (summary.empty()) return word;
  return word + ": " + std::string(summary);
}

// The address stands in for an empty name, so an account without a display name still signs its
// reply.
std::string responseText(std::string_view response, std::string_view name, std::string_view address,
                         std::string_view summary) {
  auto a = AnswerFor(response);
  std::string phrase = a ? std::string(a->phrase) : std::string();
  std::string sender(name.empty() ? address : name);
  if (!summary.empty()) return base::Sprintf("%s %s the invitation: %s", sender, phrase, summary);
  return base::Sprintf("%s %s this invitation.", sender, phrase);
}

// True means the row is given up without a reply sent, false that the reply went out, and an error
// that the row is kept for a retry. dispatchOutbox deletes the row on either value, but a failed
// deletion ends its round only after false.
base::Result<bool> Engine::dispatchMeetingReply(const base::Context& ctx, provider::Provider& p,
                                                const repo::OutboxAction& row) {
  auto payload = repo::meetingReplyActionPayload::Decode(row.Payload);
  if (!payload) return true;
  auto [partstat, known] = partstatFor(payload->Response);
  if (!known) return true;
  // A failed read goes back as an error and is retried, while an invitation that is absent, or in
  // which the account is no attendee, drops the row.
  auto stored = TRY(meetings_.GetByMessage(ctx, payload->MessageID));
  if (!stored || !stored->request.IsAttendee) return true;
  // No TRY here: an account that no longer exists must drop the row, where TRY would keep it
  // failing for ever.
  auto account = accounts_.Get(ctx, row.AccountID);
  if (!account) {
    if (base::Is(account.error(), db::ErrNoRows)) return true;
    return account.error();
  }
  // Built at the message's own date, so a reply resumed after a restart
  // files the Sent copy of the very bytes delivered.
  auto calendar = ical::BuildReply(stored->raw_ics, account->DisplayName, account->Email, partstat,
                                   delivery_.messageDate(row));
  // The stored invitation cannot be answered; trying again changes nothing.
  if (!calendar) return true;
  // Empty when the invitation has no Message-ID. References is then left unset, as it would
  // otherwise hold one empty id.
  auto rfc_id = TRY(messages_.RFCMessageID(ctx, payload->MessageID));

  const auto& request = stored->request;
  provider::OutgoingMessage m;
  m.AccountID = account->ID;
  m.From = {account->DisplayName, account->Email};
  m.To = {request.Organizer};
  m.Subject = responseSubject(payload->Response, request.Summary);
  m.Text = responseText(payload->Response, account->DisplayName, account->Email, request.Summary);
  m.InReplyToMessageID = rfc_id;
  if (!rfc_id.empty()) m.References = {rfc_id};
  m.Calendar = provider::CalendarReply{"REPLY", std::move(*calendar)};

  // The row is const, so delivery gets its own copy of the stored step to start from.
  std::string at = row.Step;
  auto sent = delivery_.deliverSteps(ctx, p, row, m, "Sending reply...", at);
  if (!sent) {
    // The message writer refuses what no server would take (an organizer
    // without a usable address): no later attempt can succeed.
    if (base::Is(sent.error(), provider::ErrMessageRejected)) {
      logging::Error("drop rejected meeting reply", sent.error());
      return true;
    }
    return sent.error();
  }
  return false;
}

}  // namespace varlo::sync
