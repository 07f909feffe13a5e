#include "internal/provider/graph/mapping.h"

#include "internal/base/text.h"
#include "internal/provider/graph/adapter.h"

namespace varlo::graph {
namespace {

model::Address MapAddress(const JSON& recipient) {
  const JSON& e = objectField(recipient, "emailAddress");
  return {stringField(e, "name"), stringField(e, "address")};
}

// The header fields a fetched message and a search hit share.
template <class Record>
void MapHeader(const JSON& m, Record& out) {
  out.ProviderID = stringField(m, "id");
  out.ThreadProviderID = stringField(m, "conversationId");
  out.MessageID = trimAngles(stringField(m, "internetMessageId"));
  if (hasObject(m, "from")) out.From = {MapAddress(objectField(m, "from"))};
  out.To = mapRecipients(arrayField(m, "toRecipients"));
  out.Cc = mapRecipients(arrayField(m, "ccRecipients"));
  out.Subject = stringField(m, "subject");
  out.Date = stringField(m, "receivedDateTime");
  out.Snippet = stringField(m, "bodyPreview");
  out.Unread = !boolField(m, "isRead");
}

}  // namespace

std::vector<model::Address> mapRecipients(const JSON& list) {
  std::vector<model::Address> out;
  if (!list.is_array()) return out;
  for (const JSON& r : list) out.push_back(MapAddress(r));
  return out;
}

provider::Message mapMessage(const JSON& m) {
  provider::Message msg;
  MapHeader(m, msg);
  msg.FolderProviderIDs = {stringField(m, "parentFolderId")};
  msg.Flagged = stringField(objectField(m, "flag"), "flagStatus") == "flagged";
  if (hasObject(m, "body")) {
    const JSON& body = objectField(m, "body");
    std::string content = stringField(body, "content");
    if (base::EqualFoldAscii(stringField(body, "contentType"), "html")) {
      msg.HTML = std::move(content);
    } else {
      msg.Text = std::move(content);
    }
  }
  for (const JSON& a : arrayField(m, "attachments")) {
    provider::Attachment att{stringField(a, "id"), stringField(a, "contentId"),
                             stringField(a, "name"), stringField(a, "contentType"),
                             intField(a, "size")};
    bool inline_with_cid = boolField(a, "isInline") && !att.ContentID.empty();
    if (inline_with_cid) att.Filename.clear();
    if (!inline_with_cid) msg.HasAttachments = true;
    msg.Attachments.push_back(std::move(att));
  }
  return msg;
}

provider::Envelope mapEnvelope(const JSON& row) {
  provider::Envelope env;
  MapHeader(row, env);
  if (std::string folder = stringField(row, "parentFolderId"); !folder.empty()) {
    env.FolderProviderIDs = {std::move(folder)};
  }
  env.HasAttachments = boolField(row, "hasAttachments");
  return env;
}

}  // namespace varlo::graph
