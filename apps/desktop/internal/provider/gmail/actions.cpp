// Label changes, sending, drafts and attachment downloads.
#include <algorithm>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/compose/build.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/errors.h"
#include "internal/provider/gmail/mapping.h"

namespace varlo::gmail {
namespace {

struct LabelChange {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};

base::Result<LabelChange> actionLabels(const provider::Action& action) {
  LabelChange c;
  const std::string& kind = action.Kind;
  if (base::IsOneOf(kind, {provider::kActionMove, provider::kActionTrash, provider::kActionSnooze,
                           provider::kActionArchive, provider::kActionUnsnooze})) {
    if (!action.AddFolderProviderID.empty() &&
        action.AddFolderProviderID != provider::kGmailArchiveFolderID) {
      c.add.push_back(action.AddFolderProviderID);
    }
    for (const std::string& id : action.RemoveFolderProviderIDs) {
      if (id != provider::kGmailArchiveFolderID) c.remove.push_back(id);
    }
  } else if (kind == provider::kActionMarkRead) {
    c.remove.push_back("UNREAD");
  } else if (kind == provider::kActionMarkUnread) {
    c.add.push_back("UNREAD");
  } else if (kind == provider::kActionDelete) {
    return base::Error::New("gmail: delete is not supported");
  }
  return c;
}

std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return std::string(address.substr(at + 1));
}

JSON MessageBody(const std::string& raw, const std::string& thread_id) {
  JSON m = {{"raw", raw}};
  if (!thread_id.empty()) m["threadId"] = thread_id;
  return m;
}

}  // namespace

base::Status Adapter::ApplyAction(const base::Context& ctx, const provider::Action& action) {
  LabelChange change = TRY(actionLabels(action));
  JSON body = {{"ids", action.MessageProviderIDs}};
  if (!change.add.empty()) body["addLabelIds"] = change.add;
  if (!change.remove.empty()) body["removeLabelIds"] = change.remove;
  auto answer = service_.Call(ctx, "POST", "messages/batchModify", {}, body);
  if (!answer) return wrapError("batch modify", answer.error());
  return base::Ok();
}

base::Result<std::string> Adapter::buildRaw(const provider::OutgoingMessage& message) const {
  base::Time now = clock();
  // The outbox's own id when it chose one: it finds an interrupted send by it.
  std::string message_id = message.MessageID.empty() ? messageIDFn(domainOf(message.From.Email))
                                                     : "<" + message.MessageID + ">";
  auto bytes = compose::Build(message, base::ZonedTime{now, {}}, message_id, true);
  if (!bytes) return base::Errorf("gmail: build message: %w", bytes.error());
  return base::EncodeRawURLBase64(*bytes);
}

base::Status Adapter::SendMessage(const base::Context& ctx,
                                  const provider::OutgoingMessage& message) {
  std::string raw = TRY(buildRaw(message));
  if (!message.ProviderDraftID.empty()) {
    JSON body = {{"id", message.ProviderDraftID},
                 {"message", MessageBody(raw, message.ThreadProviderID)}};
    auto sent = service_.Call(ctx, "POST", "drafts/send", {}, body);
    if (sent) return base::Ok();
    // The draft was deleted elsewhere: send the message on its own.
    if (!isNotFound(sent.error())) return wrapError("drafts send", sent.error());
  }
  auto sent =
      service_.Call(ctx, "POST", "messages/send", {}, MessageBody(raw, message.ThreadProviderID));
  if (!sent) return wrapError("messages send", sent.error());
  return base::Ok();
}

base::Result<provider::DraftResult> Adapter::SaveDraft(const base::Context& ctx,
                                                       const provider::OutgoingMessage& message) {
  std::string raw = TRY(buildRaw(message));
  JSON body = {{"message", MessageBody(raw, message.ThreadProviderID)}};
  base::Result<JSON> answer = base::Error::New("unset");
  bool create = message.ProviderDraftID.empty();
  if (!create) {
    answer =
        service_.Call(ctx, "PUT", "drafts/" + httpx::PathEscape(message.ProviderDraftID), {}, body);
    create = !answer && isNotFound(answer.error());
  }
  if (create) answer = service_.Call(ctx, "POST", "drafts", {}, body);
  if (!answer) return wrapError("save draft", answer.error());
  provider::DraftResult result{StringField(*answer, "id"), ""};
  if (auto m = answer->find("message"); m != answer->end())
    result.ProviderMessageID = StringField(*m, "id");
  return result;
}

base::Status Adapter::DeleteDraft(const base::Context& ctx, std::string_view draft_id) {
  auto answer = service_.Call(ctx, "DELETE", "drafts/" + httpx::PathEscape(draft_id));
  if (!answer && !isNotFound(answer.error())) return wrapError("drafts delete", answer.error());
  return base::Ok();
}

base::Result<std::string> Adapter::DraftIDForMessage(const base::Context& ctx,
                                                     std::string_view message_id) {
  std::string page_token;
  // Bounds the walk when a server keeps handing out page tokens.
  constexpr int kMaxPages = 10'000;
  for (int page = 0; page < kMaxPages; ++page) {
    httpx::Params params{{"maxResults", "100"}};
    if (!page_token.empty()) params.emplace_back("pageToken", page_token);
    auto answer = service_.Call(ctx, "GET", "drafts", params);
    if (!answer) return wrapError("drafts list", answer.error());
    for (const JSON& d : ArrayField(*answer, "drafts")) {
      if (!d.is_object()) continue;
      auto m = d.find("message");
      if (m != d.end() && StringField(*m, "id") == message_id) return StringField(d, "id");
    }
    page_token = StringField(*answer, "nextPageToken");
    if (page_token.empty()) break;
  }
  return provider::ErrDraftNotFound;
}

base::Result<provider::DownloadedAttachment> Adapter::DownloadAttachment(
    const base::Context& ctx, std::string_view message_id, std::string_view part_id) {
  auto answer = service_.Call(
      ctx, "GET",
      "messages/" + httpx::PathEscape(message_id) + "/attachments/" + httpx::PathEscape(part_id));
  if (!answer) return wrapError("attachments get", answer.error());
  auto data = gmailBase64Decode(StringField(*answer, "data"));
  if (!data) return base::Errorf("gmail: decode attachment: %w", data.error());
  provider::DownloadedAttachment out;
  out.Part.ProviderPartID = std::string(part_id);
  out.Content = std::move(*data);
  return out;
}

}  // namespace varlo::gmail
