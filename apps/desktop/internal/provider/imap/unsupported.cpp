// Operations this provider does not carry out yet: they fail plainly, so the
// outbox keeps what it queued and retries later.
#include "internal/base/format.h"
#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

namespace {

// Forms the whole message around `what`: "sending" becomes "imap: sending is not supported". The
// plain base::Error it returns converts to base::Status and to each base::Result used below, so
// one helper can end all of these methods.
base::Error unsupported(std::string_view what) {
  return base::Errorf("imap: %s is not supported", what);
}

}  // namespace

base::Result<provider::DownloadedAttachment> Adapter::DownloadAttachment(const base::Context&,
                                                                         std::string_view,
                                                                         std::string_view) {
  return unsupported("attachment download");
}

// Fails instead of returning an empty list, which a caller could take for a thread without
// messages.
base::Result<std::vector<std::string>> Adapter::ListThread(const base::Context&, std::string_view) {
  return unsupported("thread listing");
}

base::Result<provider::DraftResult> Adapter::SaveDraft(const base::Context&,
                                                       const provider::OutgoingMessage&) {
  return unsupported("saving drafts");
}

// The same holds for a search: no empty page and no follow-on cursor is handed back, only the
// error.
base::Result<provider::EnvelopeSearch> Adapter::SearchEnvelopes(const base::Context&,
                                                                const provider::EnvelopeQuery&,
                                                                provider::EnvelopeCursor) {
  return unsupported("envelope search");
}

base::Result<std::vector<std::string>> Adapter::SearchServer(const base::Context&, std::string_view,
                                                             const model::SearchField&,
                                                             std::string_view, int) {
  return unsupported("server search");
}

// The message is not looked at and nothing is sent. The status must stay an error, because an Ok
// here would tell the caller that the mail went out.
base::Status Adapter::SendMessage(const base::Context&, const provider::OutgoingMessage&) {
  return unsupported("sending");
}

}  // namespace varlo::imapprovider
