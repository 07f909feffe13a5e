// Operations the Gmail adapter does not carry out yet: they fail plainly, so
// the outbox keeps what it queued and retries later.
#include "internal/base/format.h"
#include "internal/provider/imap/gmail.h"

namespace varlo::imapprovider {

namespace {

// Builds the one error that the methods below return, with `what` filling the %s: SendMessage
// gives "gmail imap: sending is not supported". base::Error converts to both base::Status and
// base::Result<T>, so one helper serves every return type here.
base::Error unsupported(std::string_view what) {
  return base::Errorf("gmail imap: %s is not supported", what);
}

}  // namespace

// The parameters have no names because nothing reads them: the error comes back for any input,
// before any network work.
base::Result<provider::DownloadedAttachment> GmailAdapter::DownloadAttachment(const base::Context&,
                                                                              std::string_view,
                                                                              std::string_view) {
  return unsupported("attachment download");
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

// Fails with an error and not with an empty string, which a caller could take for a successful
// lookup that found no draft.
base::Result<std::string> GmailAdapter::DraftIDForMessage(const base::Context&, std::string_view) {
  return unsupported("draft lookup");
}

base::Result<std::vector<std::string>> GmailAdapter::ListThread(const base::Context&,
                                                                std::string_view) {
  return unsupported("thread listing");
}

// The cursor goes unread too, so a caller gets no partial page and no new position to continue
// from.
base::Result<provider::EnvelopeSearch> GmailAdapter::SearchEnvelopes(const base::Context&,
                                                                     const provider::EnvelopeQuery&,
                                                                     provider::EnvelopeCursor) {
  return unsupported("envelope search");
}

}  // namespace varlo::imapprovider
