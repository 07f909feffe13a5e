// Email objects as the contract's messages, and blob downloads for
// attachments and calendar parts delivered without their text.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/logging/logging.h"
#include "internal/provider/helpers.h"
#include "internal/provider/jmap/adapter.h"
#include "internal/provider/jsonfield.h"

namespace varlo::jmap {
namespace {

using provider::ArrayField;
using provider::ObjectField;
using provider::StringField;

// The "value" of the body value of a part; nullopt when there is none.
std::optional<std::string> PartValue(const JSON& email, const JSON& part) {
  const JSON& values = ObjectField(email, "bodyValues");
  auto it = values.find(StringField(part, "partId"));
  if (it == values.end()) return std::nullopt;
  return StringField(*it, "value");
}

std::string TrimAngles(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return std::string(id);
}

int64_t Size(const JSON& part) {
  auto it = part.is_object() ? part.find("size") : part.end();
  if (it == part.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

std::string htmlBodyValue(const JSON& email) {
  for (const JSON& part : ArrayField(email, "htmlBody")) {
    if (!base::EqualFoldAscii(StringField(part, "type"), "text/html")) continue;
    if (auto v = PartValue(email, part)) return *v;
  }
  return "";
}

std::string bodyValue(const JSON& email) {
  for (const JSON& part : ArrayField(email, "textBody")) {
    if (auto v = PartValue(email, part)) return *v;
  }
  return "";
}

std::string firstMessageID(const JSON& email) {
  const JSON& ids = ArrayField(email, "messageId");
  if (ids.empty() || !ids[0].is_string()) return "";
  return TrimAngles(ids[0].get_ref<const std::string&>());
}

std::vector<model::Address> mapAddresses(const JSON& list) {
  std::vector<model::Address> out;
  if (!list.is_array()) return out;
  for (const JSON& a : list) {
    if (!a.is_object()) continue;
    out.push_back({StringField(a, "name"), StringField(a, "email")});
  }
  return out;
}

std::string normalizeContentID(std::string_view cid) {
  return TrimAngles(base::TrimAsciiSpace(cid));
}

provider::Message mapEmail(const JSON& email) {
  provider::Message m;
  m.ProviderID = StringField(email, "id");
  m.ThreadProviderID = StringField(email, "threadId");
  m.MessageID = firstMessageID(email);
  for (const auto& [id, in] : ObjectField(email, "mailboxIds").items()) {
    if (in.is_boolean() && in.get<bool>()) m.FolderProviderIDs.push_back(id);
  }
  std::sort(m.FolderProviderIDs.begin(), m.FolderProviderIDs.end());
  m.From = mapAddresses(email.is_object() ? email.value("from", JSON()) : JSON());
  m.To = mapAddresses(email.is_object() ? email.value("to", JSON()) : JSON());
  m.Cc = mapAddresses(email.is_object() ? email.value("cc", JSON()) : JSON());
  m.Subject = StringField(email, "subject");
  if (auto received = base::ParseRFC3339(StringField(email, "receivedAt"))) {
    m.Date = base::FormatRFC3339(*received);
  }
  m.Snippet = StringField(email, "preview");
  const JSON& keywords = ObjectField(email, "keywords");
  m.Unread = !keywords.contains("$seen");
  m.Flagged = keywords.contains("$flagged");
  m.HasAttachments = provider::BoolField(email, "hasAttachment");
  m.HTML = htmlBodyValue(email);
  m.Text = bodyValue(email);
  for (const JSON& part : ArrayField(email, "attachments")) {
    std::string type = StringField(part, "type");
    if (!m.Calendar && base::EqualFoldAscii(type, "text/calendar")) {
      provider::CalendarPart cal;
      cal.Content = PartValue(email, part).value_or("");
      cal.Method = provider::MethodFromICS(cal.Content);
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

base::Result<std::vector<provider::Message>> Adapter::FetchMessages(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return std::vector<provider::Message>{};
  JSON args = {{"accountId", accountID_},     {"ids", message_ids},
               {"fetchTextBodyValues", true}, {"fetchHTMLBodyValues", true},
               {"fetchAllBodyValues", true},  {"maxBodyValueBytes", kMaxBodyValueBytes}};
  auto answer = TRY(call(ctx, "Email/get", {{"Email/get", std::move(args)}}));
  JSON got = TRY(firstEmailGet(answer));
  std::vector<provider::Message> out;
  for (const JSON& email : ArrayField(got, "list")) {
    provider::Message m = mapEmail(email);
    if (m.Calendar && m.Calendar->Content.empty() && !m.Calendar->ProviderPartID.empty()) {
      auto blob = DownloadAttachment(ctx, m.ProviderID, m.Calendar->ProviderPartID);
      if (!blob) {
        logging::Error("fetch JMAP calendar blob; dropping invite", blob.error());
        m.Calendar.reset();
      } else {
        m.Calendar->Content = std::move(blob->Content);
        if (std::string method = provider::MethodFromICS(m.Calendar->Content); !method.empty()) {
          m.Calendar->Method = std::move(method);
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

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
