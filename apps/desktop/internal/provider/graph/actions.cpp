// Changing the mailbox: outbox actions, drafts and sending. Outgoing mail
// goes to Graph as MIME text in base64.
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/compose/build.h"
#include "internal/httpx/url.h"
#include "internal/logging/logging.h"
#include "internal/provider/graph/adapter.h"

namespace varlo::graph {
namespace {

std::string MessagePath(std::string_view id) { return "/me/messages/" + httpx::PathEscape(id); }

graphRequest JSONRequest(std::string method, std::string path, const JSON& body) {
  return {.method = std::move(method),
          .path = std::move(path),
          .contentType = "application/json",
          .body = base::EncodeJSON(body)};
}

}  // namespace

std::string domainOf(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return std::string(address.substr(at + 1));
}

base::Status Adapter::ApplyAction(const base::Context& ctx, const provider::Action& action) {
  for (const std::string& id : action.MessageProviderIDs) {
    TRY(applyToMessage(ctx, id, action.Kind, action.AddFolderProviderID));
  }
  return base::Ok();
}

base::Status Adapter::applyToMessage(const base::Context& ctx, std::string_view id,
                                     std::string_view kind, std::string_view destination) {
  using namespace provider;  // NOLINT: the action kinds
  if (kind == kActionArchive || kind == kActionMove || kind == kActionTrash ||
      kind == kActionSnooze || kind == kActionUnsnooze) {
    std::string dest(destination);
    if (dest.empty()) {
      if (kind != kActionArchive) {
        return base::Errorf("graph: %s action without destination folder", kind);
      }
      dest = TRY(folderIDForRole(ctx, "archive"));
    }
    return doRequest(ctx,
                     JSONRequest("POST", MessagePath(id) + "/move", {{"destinationId", dest}}));
  }
  if (kind == kActionDelete) {
    base::Status st = doRequest(
        ctx, graphRequest{.method = "POST", .path = MessagePath(id) + "/permanentDelete"});
    if (!st && base::Is(st.error(), errNotFound)) return base::Ok();
    return st;
  }
  if (kind == kActionMarkRead || kind == kActionMarkUnread) {
    return doRequest(ctx,
                     JSONRequest("PATCH", MessagePath(id), {{"isRead", kind == kActionMarkRead}}));
  }
  return base::Errorf("graph: unsupported action kind %q", kind);
}

base::Result<std::string> Adapter::buildMIME(const provider::OutgoingMessage& message) const {
  base::ZonedTime now{clock(), std::chrono::seconds(0)};
  // A Message-ID chosen when the message was queued is kept, so an
  // interrupted send can be found again by it.
  std::string message_id = message.MessageID.empty() ? messageIDFn(domainOf(message.From.Email))
                                                     : "<" + message.MessageID + ">";
  std::string mime = TRY(compose::Build(message, now, message_id, true));
  return base::EncodeBase64(mime);
}

base::Status Adapter::SendMessage(const base::Context& ctx,
                                  const provider::OutgoingMessage& message) {
  std::string b64 = TRY(buildMIME(message));
  return doRequest(ctx, graphRequest{.method = "POST",
                                     .path = "/me/sendMail",
                                     .contentType = "text/plain",
                                     .body = std::move(b64)});
}

base::Result<provider::DraftResult> Adapter::SaveDraft(const base::Context& ctx,
                                                       const provider::OutgoingMessage& message) {
  std::string b64 = TRY(buildMIME(message));
  JSON created;
  TRY(doRequest(ctx, graphRequest{.method = "POST",
                                  .path = "/me/messages",
                                  .contentType = "text/plain",
                                  .body = std::move(b64),
                                  .out = &created}));
  std::string id = StringField(created, "id");
  if (!message.ProviderDraftID.empty() && message.ProviderDraftID != id) {
    logging::Error("delete superseded Outlook Draft", DeleteDraft(ctx, message.ProviderDraftID));
  }
  return provider::DraftResult{id, id};
}

base::Status Adapter::DeleteDraft(const base::Context& ctx, std::string_view draft_id) {
  base::Status st = doRequest(ctx, graphRequest{.method = "DELETE", .path = MessagePath(draft_id)});
  if (!st && base::Is(st.error(), errNotFound)) return base::Ok();
  return st;
}

base::Result<std::string> Adapter::DraftIDForMessage(const base::Context& ctx,
                                                     std::string_view message_id) {
  JSON m;
  base::Status st = doRequest(
      ctx, graphRequest{
               .path = MessagePath(message_id), .query = {{"$select", "id,isDraft"}}, .out = &m});
  if (!st) {
    if (base::Is(st.error(), errNotFound)) {
      return base::Errorf("graph: draft for message: %w: %w", provider::ErrDraftNotFound,
                          st.error());
    }
    return st.error();
  }
  if (!boolField(m, "isDraft")) return provider::ErrDraftNotFound;
  return StringField(m, "id");
}

}  // namespace varlo::graph
