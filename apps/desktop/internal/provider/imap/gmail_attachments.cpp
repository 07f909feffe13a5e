// Gmail attachment download: on a dedicated Gmail adapter over the base
// adapter's download connection, the part alone where the body structure
// finds it, else the whole message; the message located by its X-GM-MSGID.
#include "internal/base/format.h"
#include "internal/provider/imap/gmail.h"
#include "internal/provider/imap/parse.h"

namespace varlo::imapprovider {

// Downloads run on a second adapter, so a large attachment does not hold the lock that mail
// operations need. That adapter is created on first use under downloads_mu_, kept afterwards, and
// has its own location cache. A request passes from DownloadAttachment through runDownload to
// fetchAttachment, which may try fetchAttachmentOnce twice when a cached location proves stale.
GmailAdapter* GmailAdapter::downloadsAdapter() {
  std::lock_guard lock(downloads_mu_);
  if (!downloads_) downloads_.reset(new GmailAdapter(base_->downloadsAdapter()));
  return downloads_.get();
}

base::Result<provider::DownloadedAttachment> GmailAdapter::DownloadAttachment(
    const base::Context& ctx, std::string_view message_id, std::string_view part_id) {
  uint64_t id = TRY(parseGmailID(message_id));
  auto got = downloadsAdapter()->downloadAttachment(ctx, id, part_id, "dedicated");
  // Falls back to this adapter's own connection just when the dedicated one could not connect and
  // the caller has not cancelled. Other failures, such as a missing message, would not be helped
  // by it.
  if (!got && isConnectError(got.error()) && !ctx.Done())
    got = downloadAttachment(ctx, id, part_id, "shared");
  // Hands the caller the underlying cause in place of the connect-error wrapper, which serves the
  // fallback decision above.
  if (!got && isConnectError(got.error())) return got.error().causes().front();
  return got;
}

base::Result<provider::DownloadedAttachment> GmailAdapter::downloadAttachment(
    const base::Context& ctx, uint64_t id, std::string_view part_id, std::string_view connection) {
  return base_->runDownload(
      ctx, "gmail_imap", connection, [&] { return client(ctx); },
      [&](const ClientPtr& c, std::string* fetch_label) {
        return fetchAttachment(ctx, c, id, part_id, fetch_label);
      });
}

base::Result<provider::DownloadedAttachment> GmailAdapter::fetchAttachment(
    const base::Context& ctx, const ClientPtr& c, uint64_t id, std::string_view part_id,
    std::string* fetch_label) {
  // Read before the attempt, which can change the cache. Without a cached location the first
  // attempt has already searched, so a second search would be wasted.
  bool cached = locations_.contains(id);
  auto got = fetchAttachmentOnce(ctx, c, id, part_id, fetch_label);
  // A stale cached location: the first attempt dropped it, so this one
  // searches for the message afresh.
  if (cached && !got && base::Is(got.error(), provider::ErrMessageNotFound)) {
    ClientPtr again = TRY(client(ctx));
    return fetchAttachmentOnce(ctx, again, id, part_id, fetch_label);
  }
  return got;
}

base::Result<provider::DownloadedAttachment> GmailAdapter::fetchAttachmentOnce(
    const base::Context& ctx, const ClientPtr& c, uint64_t id, std::string_view part_id,
    std::string* fetch_label) {
  *fetch_label = "none";
  auto located = TRY(locate(ctx, c, {id}));
  auto loc = located.find(id);
  if (loc == located.end())
    return base::Errorf("gmail imap: attachment message not found: %w",
                        provider::ErrMessageNotFound);
  gmailBox box = loc->second.box;
  uint32_t uid = loc->second.uid;
  // A read-only selection keeps the server from setting \Seen when the body is fetched.
  TRY(selectBox(ctx, box, true, false));
  // A separate copy, because a decode error below replaces the connection.
  ClientPtr conn = c;
  auto section = base_->fetchAttachmentSection(conn, uid, part_id);
  if (section) {
    *fetch_label = "section";
    return section;
  }
  // After a decode error the position in the response stream is unreliable, so the connection is
  // replaced. A new connection has no mailbox selected, hence the second selectBox.
  if (imapclient::IsDecodeError(section.error())) {
    base_->resetConn();
    conn = TRY(client(ctx));
    // errSectionUnavailable leaves the connection in use and goes on to the whole message; other
    // errors end the download.
    TRY(selectBox(ctx, box, true, false));
  } else if (!base::Is(section.error(), errSectionUnavailable)) {
    return fail(base::Errorf("gmail imap: fetch attachment section: %w", section.error()));
  }
  *fetch_label = "full_body";
  imap::FetchOptions opts{.UID = true, .BodySection = {wholeMessage()}};
  std::vector<imapclient::FetchMessageBuffer> got;
  base::Status st = conn->Fetch(uidSetOf({uid}), &opts)->Collect(&got);
  if (!st) return fail(base::Errorf("gmail imap: fetch attachment: %w", st.error()));
  // A fetch of a vanished UID succeeds with no messages. Forgetting the location lets
  // fetchAttachment's second attempt search again.
  if (got.empty()) {
    forget({id});
    return base::Errorf("gmail imap: attachment message not found: %w",
                        provider::ErrMessageNotFound);
  }
  const std::string* raw = got.front().FindBodySection(wholeMessage());
  AttachmentContent part =
      TRY(attachmentPartByIndex(raw ? std::string_view(*raw) : std::string_view(), part_id));
  return provider::DownloadedAttachment{std::move(part.attachment), std::move(part.content)};
}

}  // namespace varlo::imapprovider
