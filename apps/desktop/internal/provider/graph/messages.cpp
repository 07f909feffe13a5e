// Reading mail: the newest ids of a folder, whole messages in JSON batches
// with their invitation parts, and attachment bytes.
#include <gmime/gmime.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/httpx/url.h"
#include "internal/logging/logging.h"
#include "internal/provider/gmime.h"
#include "internal/provider/graph/adapter.h"
#include "internal/provider/graph/mapping.h"
#include "internal/provider/helpers.h"

namespace varlo::graph {
namespace {

// The most requests Graph accepts in one batch.
constexpr size_t kBatchSize = 20;
// Rounds of retrying throttled batch items before the fetch gives up.
constexpr int kMaxBatchItemRetries = 3;
// $select limits the answer to these fields, so a field that mapMessage starts to read must be
// added here too.
constexpr std::string_view kMessageFields =
    "id,conversationId,internetMessageId,parentFolderId,subject,bodyPreview,receivedDateTime,"
    "isRead,isDraft,hasAttachments,flag,from,toRecipients,ccRecipients,body";
// contentId belongs to the derived type fileAttachment, hence the type prefix. contentBytes is
// left out, so a batch carries no attachment data; DownloadAttachment gets it.
constexpr std::string_view kAttachmentFields =
    "attachments($select=id,name,contentType,size,isInline,microsoft.graph.fileAttachment/"
    "contentId)";
// MIME trees deeper than this are not real mail.
constexpr int kMaxMIMEDepth = 32;

// Writing the data wrapper to a stream undoes the transfer encoding, so the result is the decoded
// content. The byte array belongs to the stream and has to be copied before the unref. A failed
// write gives none, unlike an empty part.
std::optional<std::string> PartBody(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return std::nullopt;
  GMimeStream* mem = g_mime_stream_mem_new();
  ssize_t n = g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::optional<std::string> body;
  if (n >= 0) body.emplace(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  return body;
}

// Everything GMime returns here is borrowed from the message, so nothing is unreferenced. Finding
// none in one child lets the caller's loop go on to the next.
std::optional<provider::CalendarPart> FindCalendarEntity(GMimeObject* obj, int depth) {
  if (obj == nullptr || depth > kMaxMIMEDepth) return std::nullopt;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (ct == nullptr || g_mime_content_type_get_media_type(ct) == nullptr ||
      g_mime_content_type_get_media_subtype(ct) == nullptr) {
    return std::nullopt;
  }
  std::string type = base::ToLowerAscii(std::string(g_mime_content_type_get_media_type(ct)) + "/" +
                                        g_mime_content_type_get_media_subtype(ct));
  if (type == "text/calendar" && GMIME_IS_PART(obj)) {
    std::optional<std::string> body = PartBody(GMIME_PART(obj));
    if (!body) return std::nullopt;
    // The Content-Type parameter wins, so method=request gives "REQUEST"; the calendar text is
    // consulted only when the parameter is missing or empty.
    const char* method = g_mime_content_type_get_parameter(ct, "method");
    std::string m = base::ToUpperAscii(method != nullptr ? method : "");
    if (m.empty()) m = provider::MethodFromICS(*body);
    return provider::CalendarPart{std::move(m), std::move(*body), ""};
  }
  // Only multiparts are descended into. An attached message/rfc822 is neither a part nor a
  // multipart to GMime, so an invitation inside a forwarded message is not picked up.
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(mp, i);
      if (child == nullptr) return std::nullopt;
      if (auto found = FindCalendarEntity(child, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<provider::CalendarPart> extractCalendarPart(std::string_view mime) {
  provider::InitGMime();
  GMimeStream* stream =
      g_mime_stream_mem_new_with_buffer(mime.data(), static_cast<size_t>(mime.size()));
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // The parser holds its own reference to the stream, so ours can go at once.
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (message == nullptr) return std::nullopt;
  // The result holds copies of the text, so it outlives the message released next.
  auto part = FindCalendarEntity(g_mime_message_get_mime_part(message), 0);
  g_object_unref(message);
  return part;
}

// Returns ids newest first from a single answer; next links are not followed. A Limit of zero or
// less leaves the page size to Graph.
base::Result<std::vector<std::string>> Adapter::ListWindow(const base::Context& ctx,
                                                           const provider::Window& window) {
  graphRequest req{
      .path = "/me/mailFolders/" + httpx::PathEscape(window.FolderProviderID) + "/messages",
      .query = {{"$select", "id"}, {"$orderby", "receivedDateTime desc"}}};
  if (window.Limit > 0) req.query.emplace_back("$top", std::to_string(window.Limit));
  // The bound is exclusive: a message received exactly at Before is not returned.
  if (!window.Before.empty()) {
    req.query.emplace_back("$filter", "receivedDateTime lt " + window.Before);
  }
  JSON page;
  req.out = &page;
  TRY(doRequest(ctx, req));
  std::vector<std::string> ids;
  for (const JSON& m : ArrayField(page, "value")) ids.push_back(StringField(m, "id"));
  return ids;
}

// 45 ids become batches of 20, 20 and 5, run one after another. An error in one discards what the
// earlier ones fetched. Messages that no longer exist are left out, so the result can be shorter
// than message_ids and must be matched by ProviderID, not by position.
base::Result<std::vector<provider::Message>> Adapter::FetchMessages(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  std::vector<provider::Message> out;
  for (size_t i = 0; i < message_ids.size(); i += kBatchSize) {
    std::vector<std::string> batch(
        message_ids.begin() + i,
        message_ids.begin() + std::min(i + kBatchSize, message_ids.size()));
    std::vector<provider::Message> got = TRY(fetchBatch(ctx, batch));
    for (provider::Message& m : got) out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<provider::Message>> Adapter::fetchBatch(
    const base::Context& ctx, const std::vector<std::string>& ids) {
  batchFetch state;
  // got and events have one slot for each id, which keeps the output in the order of ids whatever
  // order answers and retries come in.
  state.got.resize(ids.size());
  state.events.resize(ids.size());
  std::vector<size_t> pending(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) pending[i] = i;
  // Items the service throttled (429) or could not serve then (503) are
  // asked for again, alone, after the longest wait they named; the answers
  // of the others are kept.
  for (int round = 0;; ++round) {
    // again was moved from at the end of the previous round, so it is cleared before use; the
    // delay and error must describe this round alone.
    state.again.clear();
    state.delay = Duration::zero();
    state.againErr.reset();
    TRY(fetchBatchOnce(ctx, ids, pending, state));
    if (state.again.empty()) break;
    // Rounds 0 to 3 make up to four requests, the last three being retries. Items still refused in
    // round 3 fail the whole batch with the first item error of that round.
    if (round == kMaxBatchItemRetries) return *state.againErr;
    logging::Printf("graph fetch: %d of %d batch items retried after %s", state.again.size(),
                    pending.size(), base::FormatDurationMs(state.delay));
    if (!sleep(ctx, state.delay)) return *state.againErr;
    pending = std::move(state.again);
  }
  std::vector<provider::Message> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!state.got[i]) continue;
    // Only meeting messages cost this extra request, made once after the retries are done.
    if (state.events[i]) state.got[i]->Calendar = fetchCalendarPart(ctx, state.got[i]->ProviderID);
    out.push_back(std::move(*state.got[i]));
  }
  return out;
}

// With two %w the error matches both the provider's sentinel and the Graph error with its status.
// A 503 gets no sentinel, although fetchBatchOnce asks for such items again.
base::Error batchItemError(int status, const JSON& body) {
  const JSON& e = ObjectField(body, "error");
  base::Error ge = graphError(status, StringField(e, "code"), StringField(e, "message"));
  if (status == 401) {
    return base::Errorf("graph: batch item: %w: %w", provider::ErrAuthenticationFailed, ge);
  }
  if (status == 429) return base::Errorf("graph: batch item: %w: %w", provider::ErrThrottled, ge);
  return base::Errorf("graph: batch item: %w", ge);
}

// Runs one round: stores what was served in state.got and lists refused items in state.again. It
// returns an error only if the POST fails or an item fails for good.
base::Status Adapter::fetchBatchOnce(const base::Context& ctx, const std::vector<std::string>& ids,
                                     const std::vector<size_t>& pending, batchFetch& state) {
  readStats stats;
  JSON requests = JSON::array();
  for (size_t i : pending) {
    // The id is the index into ids, not the position in pending: a retry of items 3 and 17 sends
    // "3" and "17", and their answers land in the original slots. Each item names its own Prefer
    // header because it is a request of its own.
    requests.push_back({{"id", std::to_string(i)},
                        {"method", "GET"},
                        {"url", "/me/messages/" + httpx::PathEscape(ids[i]) +
                                    "?$select=" + std::string(kMessageFields) +
                                    "&$expand=" + std::string(kAttachmentFields)},
                        {"headers", {{"Prefer", kPreferImmutableID}}}});
  }
  JSON answer;
  graphRequest req{.method = "POST",
                   .path = "/$batch",
                   .contentType = "application/json",
                   .body = base::EncodeJSON(JSON{{"requests", requests}}),
                   .out = &answer};
  readRetry policy = fetchBatchPolicy();
  base::Status st = read(
      ctx, stats, [&] { answer = JSON(); }, policy, req);
  logRead(policy, stats, st);
  if (!st) return st;

  std::set<size_t> asked(pending.begin(), pending.end());
  for (const JSON& r : ArrayField(answer, "responses")) {
    std::string id = StringField(r, "id");
    size_t index = 0;
    // from_chars stops at the first character that is not a digit, so "3x" yields 3 without an
    // error; comparing end with the end of the text rejects it.
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), index);
    // An answer to nothing that was asked is not one of ours.
    if (id.empty() || ec != std::errc() || end != id.data() + id.size() || !asked.contains(index)) {
      continue;
    }
    int status = static_cast<int>(IntField(r, "status"));
    const JSON& body = ObjectField(r, "body");
    // The message is gone, for example deleted since it was listed. Its slot stays empty and
    // fetchBatch skips it.
    if (status == 404) continue;
    if (status == 429 || status == 503) {
      state.again.push_back(index);
      // One wait serves all refused items, so the longest wins: 5 and 12 seconds give 12.
      state.delay =
          std::max(state.delay,
                   throttleDelay(StringField(ObjectField(r, "headers"), "Retry-After"), clock()));
      if (!state.againErr) state.againErr = batchItemError(status, body);
      continue;
    }
    // Any other failure ends the batch, including items already mapped.
    if (status >= 400) return batchItemError(status, body);
    if (!body.is_object()) {
      return base::Errorf("graph: decode batch item %s: %w", id,
                          base::Error::New("body is not an object"));
    }
    state.got[index] = mapMessage(body);
    // A substring test, because Graph also has derived types such as eventMessageRequest.
    state.events[index] =
        StringField(body, "@odata.type").find("eventMessage") != std::string::npos;
  }
  // Answers may come in any order; sorting puts the next round's requests back in the order of
  // ids.
  std::sort(state.again.begin(), state.again.end());
  return base::Ok();
}

// Goes to the HTTP client directly because $value answers MIME text, not JSON. The Prefer header
// is needed since message_id is an immutable id.
std::optional<provider::CalendarPart> Adapter::fetchCalendarPart(const base::Context& ctx,
                                                                 std::string_view message_id) {
  constexpr std::string_view kLabel = "GET message MIME";
  httpx::Request req;
  req.url = endpoint_ + "/me/messages/" + httpx::PathEscape(message_id) + "/$value";
  req.headers.push_back({"Prefer", std::string(kPreferImmutableID)});
  auto resp = http_->Do(ctx, req);
  // Without its invitation the message is still worth having: any failure
  // here leaves it without a calendar part.
  if (!resp || !checkStatus(kLabel, *resp)) return std::nullopt;
  return extractCalendarPart(resp->body);
}

base::Result<provider::DownloadedAttachment> Adapter::DownloadAttachment(
    const base::Context& ctx, std::string_view message_id, std::string_view part_id) {
  JSON att;
  graphRequest req{.path = "/me/messages/" + httpx::PathEscape(message_id) + "/attachments/" +
                           httpx::PathEscape(part_id),
                   .out = &att};
  TRY(doRequest(ctx, req));
  provider::DownloadedAttachment out;
  // The name is kept even for inline parts, whose Filename mapMessage clears.
  out.Part = {StringField(att, "id"), StringField(att, "contentId"), StringField(att, "name"),
              StringField(att, "contentType"), IntField(att, "size")};
  std::string b64 = StringField(att, "contentBytes");
  // Without contentBytes, as for an attached Outlook item, the call still succeeds and Content
  // stays empty.
  if (!b64.empty()) {
    auto bytes = base::DecodeBase64(b64);
    if (!bytes) return base::Errorf("graph: decode attachment %s: %w", part_id, bytes.error());
    out.Content = std::move(*bytes);
  }
  return out;
}

}  // namespace varlo::graph
