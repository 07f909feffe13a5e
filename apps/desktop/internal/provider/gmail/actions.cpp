// Label changes, sending, drafts and attachment downloads.
#include <algorithm>
#include <charconv>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/compose/build.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/errors.h"
#include "internal/provider/gmail/mapping.h"

namespace varlo::gmail {
namespace {

// Gmail label ids to put on and take off the messages of one action. Either list may be empty.
struct LabelChange {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};

// Turns an action into label changes, since Gmail keeps both folders and the read state as labels.
// A kind that no branch names yields two empty lists, not an error.
base::Result<LabelChange> actionLabels(const provider::Action& action) {
  LabelChange c;
  const std::string& kind = action.Kind;
  if (base::IsOneOf(kind, {provider::kActionMove, provider::kActionTrash, provider::kActionSnooze,
                           provider::kActionArchive, provider::kActionUnsnooze})) {
    // The archive id is filtered out on both sides and so is never sent as a label. Archiving from
    // the inbox, with "INBOX" as the folder to remove, gives an empty add list and a remove list
    // of "INBOX".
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
    // ApplyAction passes this error on before it makes any request.
    return base::Error::New("gmail: delete is not supported");
  }
  return c;
}

// The part after the last "@", used for generated message ids. An address without "@", or with
// nothing after it, gives "localhost", so the id always has a right-hand side.
std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return std::string(address.substr(at + 1));
}

// Without a thread id the key is left out altogether, and the result is an empty object.
JSON MessageMetadata(const std::string& thread_id) {
  JSON m = JSON::object();
  if (!thread_id.empty()) m["threadId"] = thread_id;
  return m;
}

// The scheme, host and port of an absolute URL, with the "/" after them.
std::string_view Origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t path = url.find('/', scheme + 3);
  return path == std::string_view::npos ? url : url.substr(0, path + 1);
}

// A boundary that does not occur in `body`.
std::string BoundaryFor(std::string_view body) {
  // Ends because a finite body can hold only finitely many of the numbered candidates. A body
  // containing "=_varlo_upload_0" gets the one numbered 1, if that is absent too.
  for (int n = 0;; ++n) {
    std::string b = base::Sprintf("=_varlo_upload_%d", n);
    if (body.find(b) == std::string_view::npos) return b;
  }
}

// The offset after the last byte a resumable session holds, from the Range
// of its 308 answer ("bytes=0-<last>"; none when it holds nothing).
std::optional<size_t> ReceivedUpTo(const httpx::Response& resp) {
  // "bytes=0-524287" gives 524288, as the range names the last byte held and the next chunk starts
  // one after it. A missing header means 0, while a header without a dash or with anything but
  // digits after it gives nullopt, which the caller treats as an error.
  std::string range = resp.HeaderValue("Range");
  if (range.empty()) return 0;
  size_t dash = range.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  size_t last = 0;
  auto [end, ec] = std::from_chars(range.data() + dash + 1, range.data() + range.size(), last);
  if (ec != std::errc() || end != range.data() + range.size()) return std::nullopt;
  return last + 1;
}

}  // namespace

// All messages of the action go in one batch request, and a label list with nothing in it is left
// out of the body.
base::Status Adapter::ApplyAction(const base::Context& ctx, const provider::Action& action) {
  LabelChange change = TRY(actionLabels(action));
  JSON body = {{"ids", action.MessageProviderIDs}};
  if (!change.add.empty()) body["addLabelIds"] = change.add;
  if (!change.remove.empty()) body["removeLabelIds"] = change.remove;
  auto answer = service_.Call(ctx, "POST", "messages/batchModify", {}, body);
  if (!answer) return wrapError("batch modify", answer.error());
  return base::Ok();
}

// Builds the full message text. A resumed upload continues at a byte offset in a freshly built
// copy, so a caller that wants to resume must set both Date and MessageID; otherwise the clock and
// a new id would change the bytes the server already holds part of.
base::Result<std::string> Adapter::buildMIME(const provider::OutgoingMessage& message) const {
  // A send made again after a stop carries the Date it was first built
  // with, so that its bytes are the same.
  base::Time now = message.Date == base::Time{} ? clock() : message.Date;
  // The outbox's own id when it chose one: it finds an interrupted send by it.
  std::string message_id = message.MessageID.empty() ? messageIDFn(domainOf(message.From.Email))
                                                     : "<" + message.MessageID + ">";
  auto bytes = compose::Build(message, base::ZonedTime{now, {}}, message_id, true);
  if (!bytes) return base::Errorf("gmail: build message: %w", bytes.error());
  return std::move(*bytes);
}

// The same message in URL-safe base64, the form Gmail's JSON requests carry a message in.
base::Result<std::string> Adapter::buildRaw(const provider::OutgoingMessage& message) const {
  return base::EncodeRawURLBase64(TRY(buildMIME(message)));
}

namespace {

// The server's answer to an upload, or its error.
base::Result<JSON> uploadAnswer(std::string_view op, const httpx::Response& resp) {
  // The status is checked before the body is parsed, so a failed request is reported by its status
  // and not as bad JSON. A success with an empty body counts as an empty object.
  if (base::Status st = Service::Check(resp); !st) return wrapError(op, st.error());
  auto parsed = resp.body.empty() ? base::Result<JSON>(JSON::object()) : base::ParseJSON(resp.body);
  if (!parsed) return base::Errorf("gmail: %s: read answer: %w", op, parsed.error());
  return std::move(*parsed);
}

// The body of a one-request upload: the metadata, then the message.
std::string multipartUpload(const JSON& metadata, const std::string& mime,
                            const std::string& boundary) {
  // The line break before each delimiter belongs to the delimiter and not to the part, so the
  // message arrives byte for byte. The boundary must not occur in the message, which BoundaryFor
  // sees to.
  std::string body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                     base::EncodeJSON(metadata) + "\r\n--" + boundary +
                     "\r\nContent-Type: message/rfc822\r\n\r\n";
  // The 8 spare bytes cover the six that surround the closing boundary, so appending the message
  // does not reallocate.
  body.reserve(body.size() + mime.size() + boundary.size() + 8);
  body += mime;
  body += "\r\n--" + boundary + "--";
  return body;
}

}  // namespace

// Picks one of three routes: a single multipart request for a small message, the caller's earlier
// session if it is still usable, or a new resumable session. The two session routes end in
// uploadInChunks.
base::Result<JSON> Adapter::uploadMessage(const base::Context& ctx, std::string_view op,
                                          std::string_view method, std::string_view path,
                                          const JSON& metadata, const std::string& mime,
                                          uploadSession session) {
  // Checked before any request. The error wraps both kinds, so a caller testing for either one
  // finds it.
  if (mime.size() > kMaxMessageBytes) {
    return base::Errorf("gmail: %s: %w: %w: %d bytes, the limit is %d", op,
                        provider::ErrMessageTooLarge, provider::ErrMessageRejected, mime.size(),
                        kMaxMessageBytes);
  }
  std::string url = service_.baseURL() + "upload/gmail/v1/users/me/" + std::string(path);
  // On this route the session argument plays no part: nothing is resumed and the started callback
  // is not called.
  if (mime.size() <= kSimpleUploadBytes) {
    std::string boundary = BoundaryFor(mime);
    httpx::Request req{.method = std::string(method),
                       .url = url + "?uploadType=multipart",
                       .headers = {{"Content-Type", "multipart/related; boundary=" + boundary}},
                       .body = multipartUpload(metadata, mime, boundary)};
    auto resp = service_.Send(ctx, req);
    if (!resp) return wrapError(op, resp.error());
    return uploadAnswer(op, *resp);
  }

  // A session of an earlier attempt goes on from what it holds; one the
  // server no longer knows is replaced by a new one. It carries our token:
  // it may only point back at the service.
  if (!session.resume.empty() && Origin(session.resume) == Origin(service_.baseURL())) {
    auto resumed = uploadInChunks(ctx, op, std::string(session.resume), mime, true);
    // Only a not-found answer leads on to a new session. After any other failure the old session
    // may still be alive, so its error is returned and the caller can try it again.
    if (resumed || !isNotFound(resumed.error())) return resumed;
  }

  // Larger messages go in a resumable session, a chunk per request, so no
  // request holds more than a chunk and a broken connection costs one chunk.
  httpx::Request start{.method = std::string(method),
                       .url = url + "?uploadType=resumable",
                       .headers = {{"Content-Type", "application/json; charset=UTF-8"},
                                   {"X-Upload-Content-Type", "message/rfc822"},
                                   {"X-Upload-Content-Length", std::to_string(mime.size())}},
                       .body = base::EncodeJSON(metadata)};
  // The metadata travels only with this request. The chunks that follow carry nothing but message
  // bytes.
  auto started = service_.Send(ctx, start);
  if (!started) return wrapError(op, started.error());
  if (base::Status st = Service::Check(*started); !st) return wrapError(op, st.error());
  std::string address = started->HeaderValue("Location");
  // The session carries our token: it may only point back at the service.
  if (address.empty() || Origin(address) != Origin(service_.baseURL())) {
    return base::Errorf("gmail: %s: upload session at %q refused", op, address);
  }
  // The address is handed over before the first chunk, so a caller that is stopped midway can come
  // back with it as the resume address. The pointer may be null and the function may be empty, as
  // it is when SendMessage calls.
  if (session.started != nullptr && *session.started) (*session.started)(address);
  return uploadInChunks(ctx, op, address, mime, false);
}

// Sends the message from the offset the server confirms until it answers with something other than
// 308. With ask_first the first request only asks for that offset, because a new attempt does not
// know how much arrived earlier.
base::Result<JSON> Adapter::uploadInChunks(const base::Context& ctx, std::string_view op,
                                           const std::string& session, const std::string& mime,
                                           bool ask_first) {
  const size_t total = mime.size();
  size_t offset = 0;
  int resumes = 0;
  bool ask = ask_first;
  for (;;) {
    // A placeholder: each round replaces it, by the chunk request, the status request or both.
    base::Result<httpx::Response> resp = base::Error::New("gmail: no upload request made");
    if (!ask) {
      // The offset is below the total here, so at least one byte is sent. With chunks of 4 and a
      // total of 10 the ranges are 0-3, 4-7 and 8-9, the end being inclusive.
      size_t n = std::min(kUploadChunkBytes, total - offset);
      httpx::Request put{.method = "PUT",
                         .url = session,
                         .headers = {{"Content-Type", "message/rfc822"},
                                     {"Content-Range", base::Sprintf("bytes %d-%d/%d", offset,
                                                                     offset + n - 1, total)}},
                         .body = mime.substr(offset, n)};
      resp = service_.Send(ctx, put);
      // A chunk cut off on the way: ask the session how much it holds and
      // go on from there, a few times at most.
      if (!resp && (ctx.Done() || ++resumes > kMaxUploadResumes)) {
        return wrapError(op, resp.error());
      }
    }
    if (ask || !resp) {
      // The next round sends data again. The status request has no body, and its own failure is
      // final.
      ask = false;
      httpx::Request status{.method = "PUT",
                            .url = session,
                            .headers = {{"Content-Range", base::Sprintf("bytes */%d", total)}}};
      resp = service_.Send(ctx, status);
      if (!resp) return wrapError(op, resp.error());
    }
    // 308 means the session wants more bytes. Any other status is the final answer, also to a
    // status request, so a message completed by an earlier attempt is recognised without being
    // sent again.
    if (resp->status != 308) return uploadAnswer(op, *resp);
    auto held = ReceivedUpTo(*resp);
    // The offset may only grow and never pass the total, since otherwise the chunk size computed
    // from total minus offset would wrap around.
    if (!held || *held > total || *held < offset) {
      return base::Errorf("gmail: %s: upload session answered an impossible range %q", op,
                          resp->HeaderValue("Range"));
    }
    // Rounds that gain nothing use up the same counter. A broken chunk of which no byte arrived
    // therefore counts twice, once for the break and once here.
    if (*held == offset && ++resumes > kMaxUploadResumes) {
      return base::Errorf("gmail: %s: upload session makes no progress", op);
    }
    offset = *held;
    // With nothing left to send, another round would produce an empty chunk with an invalid range,
    // so the loop ends with an error.
    if (offset == total) {
      return base::Errorf("gmail: %s: upload session holds the message but did not answer", op);
    }
  }
}

base::Status Adapter::SendMessage(const base::Context& ctx,
                                  const provider::OutgoingMessage& message) {
  return SendResumable(ctx, message, "", {});
}

base::Status Adapter::SendResumable(const base::Context& ctx,
                                    const provider::OutgoingMessage& message,
                                    std::string_view resume,
                                    const std::function<void(const std::string&)>& started) {
  std::string mime = TRY(buildMIME(message));
  // Holds a pointer to the caller's function and a view of its address, both valid only for the
  // length of this call.
  uploadSession session{resume, &started};
  if (!message.ProviderDraftID.empty()) {
    JSON metadata = {{"id", message.ProviderDraftID},
                     {"message", MessageMetadata(message.ThreadProviderID)}};
    auto sent = uploadMessage(ctx, "drafts send", "POST", "drafts/send", metadata, mime, session);
    if (sent) return base::Ok();
    // The draft was deleted elsewhere: send the message on its own.
    if (!isNotFound(sent.error())) return sent.error();
    // The old session belonged to the draft upload, so the plain send starts a new one and reports
    // its address through the same callback.
    session.resume = {};
  }
  auto sent = uploadMessage(ctx, "messages send", "POST", "messages/send",
                            MessageMetadata(message.ThreadProviderID), mime, session);
  if (!sent) return sent.error();
  return base::Ok();
}

// Replaces the existing draft, or creates one when there is no id yet or the server no longer
// knows it. No session is passed on, so an interrupted save starts from the beginning next time.
base::Result<provider::DraftResult> Adapter::SaveDraft(const base::Context& ctx,
                                                       const provider::OutgoingMessage& message) {
  std::string mime = TRY(buildMIME(message));
  JSON metadata = {{"message", MessageMetadata(message.ThreadProviderID)}};
  base::Result<JSON> answer = base::Error::New("unset");
  bool create = message.ProviderDraftID.empty();
  if (!create) {
    answer = uploadMessage(ctx, "save draft", "PUT",
                           "drafts/" + httpx::PathEscape(message.ProviderDraftID), metadata, mime);
    create = !answer && isNotFound(answer.error());
  }
  if (create) answer = uploadMessage(ctx, "save draft", "POST", "drafts", metadata, mime);
  if (!answer) return answer.error();
  // A recreated draft has a new id, so callers must keep the ids returned here instead of the ones
  // they sent.
  return provider::DraftResult{StringField(*answer, "id"),
                               StringField(base::ObjectField(*answer, "message"), "id")};
}

// A draft that is already gone counts as deleted, which lets the call be repeated.
base::Status Adapter::DeleteDraft(const base::Context& ctx, std::string_view draft_id) {
  auto answer = service_.Call(ctx, "DELETE", "drafts/" + httpx::PathEscape(draft_id));
  if (!answer && !isNotFound(answer.error())) return wrapError("drafts delete", answer.error());
  return base::Ok();
}

// Walks the draft list page by page and compares the provider's own message id, not the Message-ID
// header. At 100 drafts a page the limit covers a million, and running into it also ends as not
// found.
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
      if (StringField(base::ObjectField(d, "message"), "id") == message_id) {
        return StringField(d, "id");
      }
    }
    page_token = StringField(*answer, "nextPageToken");
    if (page_token.empty()) break;
  }
  return provider::ErrDraftNotFound;
}

// The part id serves as the attachment id in the path and is copied to the result. No other field
// of Part is filled in here.
base::Result<provider::DownloadedAttachment> Adapter::DownloadAttachment(
    const base::Context& ctx, std::string_view message_id, std::string_view part_id) {
  // Both ids are escaped, so a special character in one cannot break the path into other segments.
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
