#include "internal/provider/graph/mapping.h"

#include "internal/base/text.h"
#include "internal/provider/graph/adapter.h"

namespace varlo::graph {
namespace {

model::Address MapAddress(const JSON& recipient) {
  const JSON& e = objectField(recipient, "emailAddress");
  return {stringField(e, "name"), stringField(e, "address")};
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
  msg.ProviderID = stringField(m, "id");
  msg.ThreadProviderID = stringField(m, "conversationId");
  msg.MessageID = trimAngles(stringField(m, "internetMessageId"));
  msg.FolderProviderIDs = {stringField(m, "parentFolderId")};
  if (hasObject(m, "from")) msg.From = {MapAddress(objectField(m, "from"))};
  msg.To = mapRecipients(arrayField(m, "toRecipients"));
  msg.Cc = mapRecipients(arrayField(m, "ccRecipients"));
  msg.Subject = stringField(m, "subject");
  msg.Date = stringField(m, "receivedDateTime");
  msg.Snippet = stringField(m, "bodyPreview");
  msg.Unread = !boolField(m, "isRead");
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
  env.ProviderID = stringField(row, "id");
  env.ThreadProviderID = stringField(row, "conversationId");
  env.MessageID = trimAngles(stringField(row, "internetMessageId"));
  if (std::string folder = stringField(row, "parentFolderId"); !folder.empty()) {
    env.FolderProviderIDs = {std::move(folder)};
  }
  if (hasObject(row, "from")) env.From = {MapAddress(objectField(row, "from"))};
  env.To = mapRecipients(arrayField(row, "toRecipients"));
  env.Cc = mapRecipients(arrayField(row, "ccRecipients"));
  env.Subject = stringField(row, "subject");
  env.Date = stringField(row, "receivedDateTime");
  env.Snippet = stringField(row, "bodyPreview");
  env.Unread = !boolField(row, "isRead");
  env.HasAttachments = boolField(row, "hasAttachments");
  return env;
}

}  // namespace varlo::graph
