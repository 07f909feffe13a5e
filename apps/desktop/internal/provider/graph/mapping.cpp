/*
 * Turns Graph's JSON message records into the provider's Message and Envelope. Both go through one
 * template for the header fields they share, then add their own: a fetched message gets body, flag
 * and attachments, a search hit just its folder and Graph's own attachment flag.
 */
#include "internal/provider/graph/mapping.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/model/message_id.h"
#include "internal/provider/graph/adapter.h"

namespace varlo::graph {
namespace {

model::Address MapAddress(const JSON& recipient) {
  const JSON& e = ObjectField(recipient, "emailAddress");
  return {StringField(e, "name"), StringField(e, "address")};
}

// The header fields a fetched message and a search hit share.
template <class Record>
void MapHeader(const JSON& m, Record& out) {
  out.ProviderID = StringField(m, "id");
  out.ThreadProviderID = StringField(m, "conversationId");
  out.MessageID = model::NormalizeMessageID(StringField(m, "internetMessageId"));
  // Without a sender From stays empty instead of holding one blank address.
  if (hasObject(m, "from")) out.From = {MapAddress(ObjectField(m, "from"))};
  out.To = mapRecipients(ArrayField(m, "toRecipients"));
  out.Cc = mapRecipients(ArrayField(m, "ccRecipients"));
  out.Subject = StringField(m, "subject");
  out.Date = StringField(m, "receivedDateTime");
  out.Snippet = StringField(m, "bodyPreview");
  out.Unread = !BoolField(m, "isRead");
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
  msg.FolderProviderIDs = {StringField(m, "parentFolderId")};
  msg.Flagged = StringField(ObjectField(m, "flag"), "flagStatus") == "flagged";
  if (hasObject(m, "body")) {
    const JSON& body = ObjectField(m, "body");
    std::string content = StringField(body, "content");
    // Content lands in exactly one of HTML and Text, and every type other than html counts as
    // text.
    if (base::EqualFoldAscii(StringField(body, "contentType"), "html")) {
      msg.HTML = std::move(content);
    } else {
      msg.Text = std::move(content);
    }
  }
  for (const JSON& a : ArrayField(m, "attachments")) {
    provider::Attachment att{StringField(a, "id"), StringField(a, "contentId"),
                             StringField(a, "name"), StringField(a, "contentType"),
                             IntField(a, "size")};
    // An inline image with isInline true and contentId "logo1" stays in the list without a
    // filename and does not set HasAttachments. The same part without a contentId counts as an
    // ordinary attachment.
    bool inline_with_cid = BoolField(a, "isInline") && !att.ContentID.empty();
    if (inline_with_cid) att.Filename.clear();
    if (!inline_with_cid) msg.HasAttachments = true;
    msg.Attachments.push_back(std::move(att));
  }
  return msg;
}

provider::Envelope mapEnvelope(const JSON& row) {
  provider::Envelope env;
  MapHeader(row, env);
  // A hit without a folder keeps an empty list, not a list holding an empty id.
  if (std::string folder = StringField(row, "parentFolderId"); !folder.empty()) {
    env.FolderProviderIDs = {std::move(folder)};
  }
  env.HasAttachments = BoolField(row, "hasAttachments");
  return env;
}

}  // namespace varlo::graph
