// Email objects as the contract's messages, and blob downloads for
// attachments and calendar parts delivered without their text.
#include <algorithm>
#include <map>

#include "internal/base/format.h"
#include "internal/base/jsonfield.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/logging/logging.h"
#include "internal/model/message_id.h"
#include "internal/provider/helpers.h"
#include "internal/provider/jmap/adapter.h"

namespace varlo::jmap {
namespace {

using base::ArrayField;
using base::ObjectField;
using base::StringField;

// The "value" of the body value of a part; nullopt when there is none.
std::optional<std::string> PartValue(const JSON& email, const JSON& part) {
  // Body values are keyed by partId. A missing entry gives nullopt, which callers can tell apart
  // from an entry whose text is empty.
  const JSON& values = ObjectField(email, "bodyValues");
  auto it = values.find(StringField(part, "partId"));
  if (it == values.end()) return std::nullopt;
  return StringField(*it, "value");
}

// Strips any run of either bracket from both ends, so "<<a@b>" gives "a@b" and "<>" gives an empty
// string. Brackets inside the id stay.
std::string TrimAngles(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return std::string(id);
}

int64_t Size(const JSON& part) { return base::IntField(part, "size"); }

}  // namespace

// The type is checked because JMAP also lists plain text parts in htmlBody when a message has no
// HTML version. The first HTML part that has a value wins; later ones are not appended.
std::string htmlBodyValue(const JSON& email) {
  for (const JSON& part : ArrayField(email, "htmlBody")) {
    if (!base::EqualFoldAscii(StringField(part, "type"), "text/html")) continue;
    if (auto v = PartValue(email, part)) return *v;
  }
  return "";
}

// Unlike htmlBodyValue this does not look at the type: the first part with a value is returned as
// it stands.
std::string bodyValue(const JSON& email) {
  for (const JSON& part : ArrayField(email, "textBody")) {
    if (auto v = PartValue(email, part)) return *v;
  }
  return "";
}

// JMAP gives messageId as a list. The first entry is used, and an empty list or an entry that is
// not a string gives an empty id.
std::string firstMessageID(const JSON& email) {
  const JSON& ids = ArrayField(email, "messageId");
  if (ids.empty() || !ids[0].is_string()) return "";
  return model::NormalizeMessageID(ids[0].get_ref<const std::string&>());
}

// A header the message lacks arrives as null, which gives an empty list here. Entries that are not
// objects are skipped.
std::vector<model::Address> mapAddresses(const JSON& list) {
  std::vector<model::Address> out;
  if (!list.is_array()) return out;
  for (const JSON& a : list) {
    if (!a.is_object()) continue;
    out.push_back({StringField(a, "name"), StringField(a, "email")});
  }
  return out;
}

// Spaces go first, because they would otherwise shield the brackets: " <img1> " becomes "<img1>"
// and then "img1".
std::string normalizeContentID(std::string_view cid) {
  return TrimAngles(base::TrimAsciiSpace(cid));
}

// Maps one Email object without any network access. A calendar part that came without its text is
// left with its blob id, so callers run completeCalendar afterwards.
provider::Message mapEmail(const JSON& email) {
  provider::Message m;
  m.ProviderID = StringField(email, "id");
  m.ThreadProviderID = StringField(email, "threadId");
  m.MessageID = firstMessageID(email);
  // An id counts as a folder when its value is true: {"inbox": true, "drafts": false} gives just
  // "inbox".
  for (const auto& [id, in] : ObjectField(email, "mailboxIds").items()) {
    if (in.is_boolean() && in.get<bool>()) m.FolderProviderIDs.push_back(id);
  }
  std::sort(m.FolderProviderIDs.begin(), m.FolderProviderIDs.end());
  // JSON's value() throws on anything but an object, hence the check before each of these three
  // reads.
  m.From = mapAddresses(email.is_object() ? email.value("from", JSON()) : JSON());
  m.To = mapAddresses(email.is_object() ? email.value("to", JSON()) : JSON());
  m.Cc = mapAddresses(email.is_object() ? email.value("cc", JSON()) : JSON());
  m.Subject = StringField(email, "subject");
  // Parsing and formatting again gives dates one form. A date that does not parse leaves Date
  // unset.
  if (auto received = base::ParseRFC3339(StringField(email, "receivedAt"))) {
    m.Date = base::FormatRFC3339(*received);
  }
  m.Snippet = StringField(email, "preview");
  const JSON& keywords = ObjectField(email, "keywords");
  // JMAP marks read messages with "$seen", so a message with no keywords counts as unread.
  m.Unread = !keywords.contains("$seen");
  m.Flagged = keywords.contains("$flagged");
  m.HasAttachments = base::BoolField(email, "hasAttachment");
  m.HTML = htmlBodyValue(email);
  m.Text = bodyValue(email);
  for (const JSON& part : ArrayField(email, "attachments")) {
    std::string type = StringField(part, "type");
    // The first calendar part becomes the invite. Any further one falls through and is kept as an
    // ordinary attachment.
    if (!m.Calendar && base::EqualFoldAscii(type, "text/calendar")) {
      provider::CalendarPart cal;
      cal.Content = PartValue(email, part).value_or("");
      cal.Method = provider::MethodFromICS(cal.Content);
      // The blob id is set just when the text is missing; completeCalendar takes that pair as its
      // cue to download.
      if (cal.Content.empty()) cal.ProviderPartID = StringField(part, "blobId");
      m.Calendar = std::move(cal);
      continue;
    }
    m.Attachments.push_back({StringField(part, "blobId"),
                             normalizeContentID(StringField(part, "cid")),
                             StringField(part, "name"), std::move(type), Size(part)});
  }
  return m;
}

// Fills in a calendar part that mapEmail left without text. A failed download removes the invite
// but keeps the message, so one bad blob does not fail the fetch.
void Adapter::completeCalendar(const base::Context& ctx, provider::Message& m) {
  if (!m.Calendar || !m.Calendar->Content.empty() || m.Calendar->ProviderPartID.empty()) return;
  auto blob = DownloadAttachment(ctx, m.ProviderID, m.Calendar->ProviderPartID);
  if (!blob) {
    logging::Error("fetch JMAP calendar blob; dropping invite", blob.error());
    m.Calendar.reset();
    return;
  }
  m.Calendar->Content = std::move(blob->Content);
  // If the downloaded text names no method, the one set earlier stays.
  if (std::string method = provider::MethodFromICS(m.Calendar->Content); !method.empty()) {
    m.Calendar->Method = std::move(method);
  }
}

// A limit below 1 is replaced by the fallback. FetchMessagesPartial steps through the ids by this
// value, and a step of 0 would never end.
int64_t Adapter::coreLimit(std::string_view name, int64_t fallback) const {
  int64_t limit = base::IntField(base::ObjectField(session().capabilities, kCapCore), name);
  return limit < 1 ? fallback : limit;
}

// Drops the messages that could not be read and logs each one. Callers that need to know which
// ones failed use FetchMessagesPartial.
base::Result<std::vector<provider::Message>> Adapter::FetchMessages(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  provider::PartialFetch got = TRY(FetchMessagesPartial(ctx, message_ids));
  for (const provider::FetchFailure& f : got.Failed) {
    logging::Printf("jmap fetch: message %s left out: %s", f.ProviderID,
                    logging::Classification(f.Err));
  }
  return std::move(got.Messages);
}

// Works in two passes: ask for the sizes of all ids, then fetch full messages in batches bounded
// by count and by total size. Ids the server does not know end up in neither Messages nor Failed.
base::Result<provider::PartialFetch> Adapter::FetchMessagesPartial(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  provider::PartialFetch out;
  if (message_ids.empty()) return out;
  const size_t per_get = static_cast<size_t>(
      std::min<int64_t>(coreLimit("maxObjectsInGet", kDefaultMaxObjectsInGet), 10'000));

  // Sizes first, so that no answer with bodies is asked to carry more than
  // the client takes. Ids the server does not know are left out here.
  std::map<std::string, int64_t, std::less<>> sizes;
  // With 1200 ids and a limit of 500 this asks for 0-499, 500-999 and 1000-1199; the min keeps the
  // last chunk inside the list.
  for (size_t i = 0; i < message_ids.size(); i += per_get) {
    std::vector<std::string> chunk(message_ids.begin() + i,
                                   message_ids.begin() + std::min(i + per_get, message_ids.size()));
    JSON args = {{"accountId", accountID_}, {"ids", chunk}, {"properties", {"id", "size"}}};
    auto answer = TRY(call(ctx, "Email/get", {{"Email/get", std::move(args)}}));
    JSON got = TRY(firstEmailGet(answer));
    for (const JSON& email : ArrayField(got, "list")) sizes[StringField(email, "id")] = Size(email);
  }

  std::vector<std::string> batch;
  int64_t bytes = 0;
  for (const std::string& id : message_ids) {
    auto size = sizes.find(id);
    if (size == sizes.end()) continue;
    // Sends the batch before the next message would overfill it. If fetchBatchBytes were 100,
    // sizes 60, 30, 20 and 150 would go out as 60+30, then 20, then 150. A message above the limit
    // still goes out alone, because an empty batch is never sent.
    if (!batch.empty() && (batch.size() >= per_get || bytes + size->second > fetchBatchBytes)) {
      TRY(fetchBatch(ctx, batch, out));
      batch.clear();
      bytes = 0;
    }
    batch.push_back(id);
    bytes += size->second;
  }
  if (!batch.empty()) TRY(fetchBatch(ctx, batch, out));
  return out;
}

// Fetches one batch and appends to out. Message sizes only estimate the size of the JSON answer,
// so an answer that is still too large is split in halves until it fits or one message remains,
// which fetchAlone then reads in pieces.
base::Status Adapter::fetchBatch(const base::Context& ctx, const std::vector<std::string>& ids,
                                 provider::PartialFetch& out) {
  // fetchAllBodyValues covers text parts outside the two bodies, so a calendar attachment's text
  // can arrive in this same answer.
  JSON args = {{"accountId", accountID_},     {"ids", ids},
               {"fetchTextBodyValues", true}, {"fetchHTMLBodyValues", true},
               {"fetchAllBodyValues", true},  {"maxBodyValueBytes", kMaxBodyValueBytes}};
  auto answer = call(ctx, "Email/get", {{"Email/get", std::move(args)}});
  if (!answer && base::Is(answer.error(), httpx::ErrResponseTooLarge)) {
    if (ids.size() == 1) {
      auto alone = fetchAlone(ctx, ids[0]);
      if (alone) {
        out.Messages.push_back(std::move(*alone));
      } else if (ctx.Done() || isAuthError(alone.error())) {
        return alone.error();
      } else {
        out.Failed.push_back({ids[0], alone.error()});
      }
      return base::Ok();
    }
    // Five ids split into two and three. With at least two ids both halves are non-empty and
    // smaller, so the recursion ends.
    size_t half = ids.size() / 2;
    TRY(fetchBatch(ctx, std::vector<std::string>(ids.begin(), ids.begin() + half), out));
    return fetchBatch(ctx, std::vector<std::string>(ids.begin() + half, ids.end()), out);
  }
  if (!answer) return answer.error();
  JSON got = TRY(firstEmailGet(*answer));
  // An id deleted since the size pass is simply absent from the list and is not reported as
  // failed.
  for (const JSON& email : ArrayField(got, "list")) {
    provider::Message m = mapEmail(email);
    completeCalendar(ctx, m);
    out.Messages.push_back(std::move(m));
  }
  return base::Ok();
}

// Reads the structure first, downloads the few parts that mapEmail needs, and puts their text into
// "bodyValues" so that the usual mapping works unchanged.
base::Result<provider::Message> Adapter::fetchAlone(const base::Context& ctx,
                                                    const std::string& id) {
  // Without body values the answer is the message's structure only.
  JSON args = {{"accountId", accountID_}, {"ids", {id}}};
  auto answer = call(ctx, "Email/get", {{"Email/get", std::move(args)}});
  if (!answer) {
    return base::Errorf("jmap fetch %s: %w", id, answer.error());
  }
  JSON got = TRY(firstEmailGet(*answer));
  const JSON& list = ArrayField(got, "list");
  // The id was known during the size pass, so an empty list means the message has gone since.
  // Through fetchBatch it ends up in Failed.
  if (list.empty() || !list[0].is_object()) {
    return base::Errorf("jmap fetch %s: %w", id, provider::ErrMessageNotFound);
  }
  // A copy, because body values are added to it below. The pointers in wanted refer into this
  // copy, so it must outlive them and its part lists must not change while they are in use.
  JSON email = list[0];
  // The parts the mapping reads a value of: the first HTML part, the first
  // text part, and the first calendar attachment.
  std::vector<const JSON*> wanted;
  for (const JSON& part : ArrayField(email, "htmlBody")) {
    if (base::EqualFoldAscii(StringField(part, "type"), "text/html")) {
      wanted.push_back(&part);
      break;
    }
  }
  // Taken whatever its type, to match bodyValue.
  if (const JSON& text = ArrayField(email, "textBody"); !text.empty()) wanted.push_back(&text[0]);
  for (const JSON& part : ArrayField(email, "attachments")) {
    if (base::EqualFoldAscii(StringField(part, "type"), "text/calendar")) {
      wanted.push_back(&part);
      break;
    }
  }
  JSON values = JSON::object();
  for (const JSON* part : wanted) {
    std::string part_id = StringField(*part, "partId");
    // An HTML-only message can list the same part in both bodies; it is downloaded once. A part
    // without a partId could not be looked up later, so it is skipped.
    if (part_id.empty() || values.contains(part_id)) continue;
    auto bytes = client_->Download(ctx, accountID_, StringField(*part, "blobId"));
    // One part that cannot be downloaded fails the whole message rather than returning it with a
    // body missing.
    if (!bytes) {
      return base::Errorf("jmap fetch %s: part %s: %w", id, part_id, bytes.error());
    }
    std::string charset = StringField(*part, "charset");
    if (charset.empty()) charset = "utf-8";
    auto text = provider::ConvertToUTF8(charset, *bytes, bytes->size() * 4 + 16);
    if (!text) {
      return base::Errorf("jmap fetch %s: part %s: cannot read the charset %q", id, part_id,
                          charset);
    }
    // Cut where the server would have cut a body value.
    values[part_id] = {
        {"value", std::string(base::CutUtf8(*text, static_cast<size_t>(kMaxBodyValueBytes)))}};
  }
  email["bodyValues"] = std::move(values);
  provider::Message m = mapEmail(email);
  completeCalendar(ctx, m);
  logging::Printf("jmap fetch: message %s fetched by parts (too large for one answer)", id);
  return m;
}

// The part id is a blob id, as mapEmail stores it for attachments and calendar parts. A 404 is
// reported as ErrMessageNotFound with the HTTP error wrapped beside it, so callers can test for
// either; other errors go through wrapError.
base::Result<provider::DownloadedAttachment> Adapter::DownloadAttachment(
    const base::Context& ctx, std::string_view message_id, std::string_view part_id) {
  (void)message_id;  // blob ids name the content on their own
  auto bytes = client_->Download(ctx, accountID_, part_id);
  if (!bytes) {
    const HTTPError* h = base::As<HTTPError>(bytes.error());
    if (h != nullptr && h->httpStatus == 404) {
      return base::Errorf("jmap download: %w: %w", provider::ErrMessageNotFound, bytes.error());
    }
    return wrapError("download", bytes.error());
  }
  provider::DownloadedAttachment out;
  out.Part.ProviderPartID = std::string(part_id);
  out.Content = std::move(*bytes);
  return out;
}

}  // namespace varlo::jmap
