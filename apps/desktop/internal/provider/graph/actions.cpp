// Changing the mailbox: outbox actions, drafts and sending. Outgoing mail
// goes to Graph as MIME text in base64.
#include <algorithm>
#include <charconv>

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
  return buildMIME(message, message.MessageID.empty() ? messageIDFn(domainOf(message.From.Email))
                                                      : "<" + message.MessageID + ">");
}

base::Result<std::string> Adapter::buildMIME(const provider::OutgoingMessage& message,
                                             const std::string& message_id) const {
  base::ZonedTime now{clock(), std::chrono::seconds(0)};
  // A Message-ID chosen when the message was queued is kept, so an
  // interrupted send can be found again by it.
  std::string mime = TRY(compose::Build(message, now, message_id, true));
  return base::EncodeBase64(mime);
}

namespace {

size_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }

// What the message would take as one MIME request, estimated from above
// without building it: headers and bodies, attachments in base64 with
// their part headers, all of it in base64 again.
size_t EstimatedMIMERequest(const provider::OutgoingMessage& m) {
  size_t mime = 16 * 1024 + 2 * (m.HTML.size() + m.Text.size());
  for (const provider::OutgoingAttachment& a : m.Attachments) {
    mime += Base64Size(a.Content.size()) * 79 / 76 + 1024;
  }
  return Base64Size(mime);
}

// A size refusal of the service for good: 413, or Exchange's own code.
bool IsSizeRefusal(const base::Error& err) {
  const GraphError* g = asGraphError(err);
  return g != nullptr && (g->Status == 413 || g->Code == "ErrorMessageSizeExceeded");
}

base::Error SizeError(std::string_view op, const base::Error& err) {
  return base::Errorf("graph: %s: %w: %w: %w", op, provider::ErrMessageTooLarge,
                      provider::ErrMessageRejected, err);
}

}  // namespace

base::Status Adapter::SendMessage(const base::Context& ctx,
                                  const provider::OutgoingMessage& message) {
  std::string message_id = message.MessageID.empty() ? messageIDFn(domainOf(message.From.Email))
                                                     : "<" + message.MessageID + ">";
  if (EstimatedMIMERequest(message) <= kMaxRequestBytes) {
    std::string b64 = TRY(buildMIME(message, message_id));
    if (b64.size() <= kMaxRequestBytes) {
      base::Status st = doRequest(ctx, graphRequest{.method = "POST",
                                                    .path = "/me/sendMail",
                                                    .contentType = "text/plain",
                                                    .body = std::move(b64)});
      if (!st && IsSizeRefusal(st.error())) return SizeError("send", st.error());
      return st;
    }
  }
  return sendLarge(ctx, message, message_id);
}

namespace {

// The message without its attachments (their bytes are not copied).
provider::OutgoingMessage withoutAttachments(const provider::OutgoingMessage& message) {
  provider::OutgoingMessage m;
  m.AccountID = message.AccountID;
  m.From = message.From;
  m.To = message.To;
  m.Cc = message.Cc;
  m.Bcc = message.Bcc;
  m.Subject = message.Subject;
  m.HTML = message.HTML;
  m.Text = message.Text;
  m.InReplyToMessageID = message.InReplyToMessageID;
  m.References = message.References;
  m.ThreadProviderID = message.ThreadProviderID;
  m.MessageID = message.MessageID;
  m.Calendar = message.Calendar;
  return m;
}

}  // namespace

base::Result<Adapter::largeSend> Adapter::planLargeSend(const provider::OutgoingMessage& message,
                                                        const std::string& message_id) const {
  largeSend plan;
  for (const provider::OutgoingAttachment& a : message.Attachments) {
    if (a.Content.size() > kUploadSessionMinBytes) {
      plan.sessions.push_back(&a);
    } else {
      plan.inlined.push_back(&a);
    }
  }
  // The smaller attachments ride in the MIME while it fits in a request;
  // the largest of them move to requests of their own until it does.
  std::stable_sort(plan.inlined.begin(), plan.inlined.end(), [](const auto* a, const auto* b) {
    return a->Content.size() < b->Content.size();
  });
  provider::OutgoingMessage base_message = withoutAttachments(message);
  for (;;) {
    base_message.Attachments.clear();
    for (const auto* a : plan.inlined) base_message.Attachments.push_back(*a);
    plan.mime = TRY(buildMIME(base_message, message_id));
    if (plan.mime.size() <= kMaxRequestBytes) break;
    if (plan.inlined.empty()) {
      return base::Errorf("graph: send: %w: %w: the text alone is %d bytes in base64",
                          provider::ErrMessageTooLarge, provider::ErrMessageRejected,
                          plan.mime.size());
    }
    plan.posted.push_back(plan.inlined.back());
    plan.inlined.pop_back();
  }
  return plan;
}

base::Result<std::pair<std::string, std::multiset<std::string>>> Adapter::earlierSend(
    const base::Context& ctx, const provider::OutgoingMessage& message, const largeSend& plan) {
  std::string id;
  std::multiset<std::string> held;
  if (message.MessageID.empty()) return std::pair{id, held};
  auto found = TRY(FindByMessageID(ctx, message.MessageID, "drafts"));
  for (size_t i = 0; i < found.size(); ++i) {
    if (i == 0) {
      id = found[0];
    } else {
      TRY(DeleteDraft(ctx, found[i]));
    }
  }
  if (!id.empty()) {
    held = TRY(attachmentNames(ctx, id));
    // Those that rode in the MIME are there from the start.
    for (const auto* a : plan.inlined) {
      if (auto it = held.find(a->Filename); it != held.end()) held.erase(it);
    }
    logging::Printf("graph send: going on with the message made before: attachments_held=%d",
                    held.size());
  }
  return std::pair{id, held};
}

base::Status Adapter::finishLargeSend(const base::Context& ctx, const std::string& id,
                                      const largeSend& plan, std::multiset<std::string> held) {
  // An attachment the message already holds was added by the earlier
  // attempt; attachments are added in the same order every time.
  auto added = [&](const provider::OutgoingAttachment* a) {
    auto it = held.find(a->Filename);
    if (it == held.end()) return false;
    held.erase(it);
    return true;
  };
  for (const auto* a : plan.posted) {
    if (added(a)) continue;
    JSON att = {{"@odata.type", "#microsoft.graph.fileAttachment"},
                {"name", a->Filename},
                {"contentType", a->MimeType},
                {"contentBytes", base::EncodeBase64(a->Content)}};
    TRY(doRequest(ctx, JSONRequest("POST", MessagePath(id) + "/attachments", att)));
  }
  for (const auto* a : plan.sessions) {
    if (added(a)) continue;
    TRY(uploadAttachment(ctx, id, *a));
  }
  return doRequest(ctx, graphRequest{.method = "POST", .path = MessagePath(id) + "/send"});
}

base::Status Adapter::sendLarge(const base::Context& ctx, const provider::OutgoingMessage& message,
                                const std::string& message_id) {
  largeSend plan = TRY(planLargeSend(message, message_id));
  // Asked first: an earlier attempt stopped before its end may have made
  // the message already.
  auto [id, held] = TRY(earlierSend(ctx, message, plan));
  if (id.empty()) {
    JSON created;
    base::Status st = doRequest(ctx, graphRequest{.method = "POST",
                                                  .path = "/me/messages",
                                                  .contentType = "text/plain",
                                                  .body = std::move(plan.mime),
                                                  .out = &created});
    if (!st) return IsSizeRefusal(st.error()) ? SizeError("send", st.error()) : st.error();
    id = StringField(created, "id");
    if (id.empty()) return base::Error::New("graph: send: the created message has no id");
  }
  plan.mime = std::string();
  base::Status sent = finishLargeSend(ctx, id, plan, std::move(held));
  if (sent) return sent;
  // A failed send takes back the message it made: left in Drafts it shows
  // there as a draft of its own until some retry goes on with it, and for
  // good when none does (the send discarded, or refused for its size). Only
  // a send cut off by a stop leaves it, as a stopped program would, for the
  // next attempt to go on with.
  if (!ctx.Done()) removeUnsent(ctx, id);
  if (IsSizeRefusal(sent.error())) return SizeError("send", sent.error());
  return sent;
}

void Adapter::removeUnsent(const base::Context& ctx, const std::string& id) {
  // Asked first: a send whose answer was lost may have gone through, and the
  // message is then the sent one.
  auto draft = DraftIDForMessage(ctx, id);
  if (!draft) {
    if (!base::Is(draft.error(), provider::ErrDraftNotFound)) {
      logging::Error("delete unsent Outlook message", draft.error());
    }
    return;
  }
  logging::Error("delete unsent Outlook message", DeleteDraft(ctx, *draft));
}

base::Result<std::multiset<std::string>> Adapter::attachmentNames(const base::Context& ctx,
                                                                  std::string_view message_id) {
  std::multiset<std::string> names;
  graphRequest req{.path = MessagePath(message_id) + "/attachments",
                   .query = {{"$select", "name"}, {"$top", "100"}}};
  // Bounds the walk when a server keeps handing out next links.
  constexpr int kMaxPages = 100;
  for (int page = 0; page < kMaxPages; ++page) {
    JSON answer;
    req.out = &answer;
    TRY(doRequest(ctx, req));
    for (const JSON& a : ArrayField(answer, "value")) names.insert(StringField(a, "name"));
    std::string next = StringField(answer, "@odata.nextLink");
    if (next.empty()) return names;
    req = graphRequest{.path = next};
  }
  return base::Error::New("graph: list attachments: too many pages");
}

base::Status Adapter::uploadAttachment(const base::Context& ctx, std::string_view message_id,
                                       const provider::OutgoingAttachment& a) {
  const size_t total = a.Content.size();
  JSON item = {{"AttachmentItem",
                {{"attachmentType", "file"},
                 {"name", a.Filename},
                 {"size", total},
                 {"contentType", a.MimeType}}}};
  JSON session;
  graphRequest start =
      JSONRequest("POST", MessagePath(message_id) + "/attachments/createUploadSession", item);
  start.out = &session;
  base::Status st = doRequest(ctx, start);
  if (!st) return IsSizeRefusal(st.error()) ? SizeError("upload attachment", st.error()) : st;
  std::string url = StringField(session, "uploadUrl");
  // The upload address carries its own authorisation and is called without
  // ours; it must still be a web address of the same scheme as the API.
  if (url.empty() || !url.starts_with(endpoint_.substr(0, endpoint_.find("://") + 3))) {
    return base::Errorf("graph: upload attachment: upload address %q refused", url);
  }
  size_t offset = 0;
  int resumes = 0;
  while (offset < total) {
    size_t n = std::min(kUploadChunkBytes, total - offset);
    httpx::Request put{.method = "PUT",
                       .url = url,
                       .headers = {{"Content-Type", "application/octet-stream"},
                                   {"Content-Range", base::Sprintf("bytes %d-%d/%d", offset,
                                                                   offset + n - 1, total)}},
                       .body = a.Content.substr(offset, n)};
    auto resp = uploadHTTP->Do(ctx, put);
    if (!resp) {
      if (ctx.Done() || ++resumes > kMaxUploadResumes) {
        return wrapTransportError("PUT attachment upload", resp.error());
      }
      // Cut off on the way: the session says where to go on from.
      resp = uploadHTTP->Do(ctx, httpx::Request{.method = "GET", .url = url});
      if (!resp) return wrapTransportError("GET attachment upload", resp.error());
    }
    if (base::Status bad = checkStatus("PUT attachment upload", *resp); !bad) {
      return IsSizeRefusal(bad.error()) ? SizeError("upload attachment", bad.error()) : bad;
    }
    if (resp->status == 201) return base::Ok();  // the last chunk arrived
    auto parsed = base::ParseJSON(resp->body);
    const JSON& ranges = parsed ? ArrayField(*parsed, "nextExpectedRanges") : JSON();
    std::string next = ranges.is_array() && !ranges.empty() && ranges[0].is_string()
                           ? ranges[0].get<std::string>()
                           : "";
    size_t from = 0;
    auto [end, ec] = std::from_chars(next.data(), next.data() + next.size(), from);
    if (next.empty() || ec != std::errc() || from > total || from < offset) {
      return base::Errorf("graph: upload attachment: the session expects %q", next);
    }
    if (from == offset && ++resumes > kMaxUploadResumes) {
      return base::Error::New("graph: upload attachment: the session makes no progress");
    }
    offset = from;
  }
  return base::Errorf("graph: upload attachment: the session took %d bytes without finishing",
                      total);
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
  if (!BoolField(m, "isDraft")) return provider::ErrDraftNotFound;
  return StringField(m, "id");
}

}  // namespace varlo::graph
