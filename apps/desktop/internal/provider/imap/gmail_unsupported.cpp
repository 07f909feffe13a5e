// Operations the Gmail adapter does not carry out yet: they fail plainly, so
// the outbox keeps what it queued and retries later.
#include "internal/base/format.h"
#include "internal/provider/imap/gmail.h"

namespace varlo::imapprovider {

namespace {

base::Error unsupported(std::string_view what) {
  return base::Errorf("gmail imap: %s is not supported", what);
}

}  // namespace

base::Result<std::vector<std::string>> GmailAdapter::ListWindow(const base::Context&,
                                                                const provider::Window&) {
  return unsupported("listing");
}

base::Result<std::vector<std::string>> GmailAdapter::SearchServer(const base::Context&,
                                                                  std::string_view,
                                                                  const model::SearchField&,
                                                                  std::string_view, int) {
  return unsupported("server search");
}

base::Result<std::vector<provider::Message>> GmailAdapter::FetchMessages(
    const base::Context&, const std::vector<std::string>&) {
  return unsupported("fetching");
}

base::Result<std::vector<provider::MessageState>> GmailAdapter::FetchStates(
    const base::Context&, const std::vector<std::string>&) {
  return unsupported("fetching states");
}

base::Result<provider::DownloadedAttachment> GmailAdapter::DownloadAttachment(const base::Context&,
                                                                              std::string_view,
                                                                              std::string_view) {
  return unsupported("attachment download");
}

base::Result<base::Time> GmailAdapter::ArrivalDate(const base::Context&, std::string_view) {
  return unsupported("arrival dates");
}

base::Status GmailAdapter::SendMessage(const base::Context&, const provider::OutgoingMessage&) {
  return unsupported("sending");
}

base::Result<provider::DraftResult> GmailAdapter::SaveDraft(const base::Context&,
                                                            const provider::OutgoingMessage&) {
  return unsupported("saving drafts");
}

base::Status GmailAdapter::DeleteDraft(const base::Context&, std::string_view) {
  return unsupported("draft removal");
}

base::Result<std::string> GmailAdapter::DraftIDForMessage(const base::Context&, std::string_view) {
  return unsupported("draft lookup");
}

base::Result<std::vector<std::string>> GmailAdapter::ListThread(const base::Context&,
                                                                std::string_view) {
  return unsupported("thread listing");
}

base::Result<provider::EnvelopeSearch> GmailAdapter::SearchEnvelopes(const base::Context&,
                                                                     const provider::EnvelopeQuery&,
                                                                     provider::EnvelopeCursor) {
  return unsupported("envelope search");
}

base::Result<std::vector<std::string>> GmailAdapter::FindByMessageID(const base::Context&,
                                                                     std::string_view,
                                                                     std::string_view) {
  return unsupported("message-id lookup");
}

}  // namespace varlo::imapprovider
