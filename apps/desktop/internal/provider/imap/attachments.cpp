// Attachment download: the wanted MIME part alone where the body structure
// finds it, else the whole message, on a second connection of its own so a
// download does not queue behind sync work.
#include <chrono>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/parse.h"

namespace varlo::imapprovider {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Marks a failure to obtain a connection.
struct connectFailure {};

// Truncates toward zero, so a wait of 900 microseconds is logged as 0.
int64_t wholeMs(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// True when the server itself answered with a status response, as opposed to a broken connection
// or an unreadable reply.
bool isStatusError(const base::Error& err) { return base::As<imap::Error>(err) != nullptr; }

}  // namespace

// The text stays that of the original error. The original must be the first cause, because
// DownloadAttachment takes the front one to strip the marker again.
base::Error connectError(const base::Error& err) {
  return base::Error::Wrap(err.text(), {err, base::Error::Typed(err.text(), connectFailure{})});
}

bool isConnectError(const base::Error& err) { return base::As<connectFailure>(err) != nullptr; }

// Tells fetchAttachment to read the whole message on the same connection. It is consumed there and
// does not reach the caller.
const base::Error errSectionUnavailable = base::Error::New("imap: attachment section unavailable");

// Part numbers count the leaves of the structure from 1 in walk order, multiparts not counted.
// With an alternative of two texts followed by a mixed part holding a PDF, "3" gives the path 2.1.
// The path is written only on success.
bool attachmentSectionPath(const imap::BodyStructure& structure, std::string_view part_number,
                           std::vector<int>* path) {
  int wanted = 0;
  for (char ch : part_number) {
    // The limit is tested before multiplying, so the value stays at or below 1000009 and cannot
    // overflow an int. Signs and spaces are refused as well.
    if (ch < '0' || ch > '9' || wanted > 100000) return false;
    wanted = wanted * 10 + (ch - '0');
  }
  if (part_number.empty() || wanted <= 0) return false;
  // A message that is a single part has no numbered leaf to look for here and is left to the
  // whole-message fetch.
  if (dynamic_cast<const imap::BodyStructureMultiPart*>(&structure) == nullptr) return false;
  int n = 0;
  bool found = false;
  // Returning true lets the walk go down into a multipart. Returning false does not end the walk,
  // hence the found check, which keeps later leaves from being counted.
  structure.Walk([&](const std::vector<int>& p, const imap::BodyStructure& part) {
    if (found) return false;
    if (dynamic_cast<const imap::BodyStructureMultiPart*>(&part) != nullptr) return true;
    if (++n == wanted) {
      *path = p;
      found = true;
    }
    return false;
  });
  return found;
}

// A failure is logged as its class from classifyError, and the byte count appears only on success.
void logAttachmentDownload(std::string_view provider, std::string_view connection,
                           std::string_view fetch, size_t bytes, SteadyClock::duration wait,
                           SteadyClock::time_point start, const std::optional<base::Error>& err) {
  if (fetch.empty()) fetch = "none";
  // The start passed in by runDownload is the moment the lock was held, so the time spent waiting
  // is in wait_ms and not in duration_ms.
  int64_t duration = wholeMs(SteadyClock::now() - start);
  if (!err) {
    logging::Printf(
        "imap attachment download: provider=%s connection=%s fetch=%s outcome=succeeded "
        "bytes=%d wait_ms=%d duration_ms=%d",
        provider, connection, fetch, static_cast<int64_t>(bytes), wholeMs(wait), duration);
    return;
  }
  logging::Printf(
      "imap attachment download: provider=%s connection=%s fetch=%s outcome=failed %s "
      "wait_ms=%d duration_ms=%d",
      provider, connection, fetch, logging::classifyError(*err), wholeMs(wait), duration);
}

// Made on first use and then kept, so later downloads can reuse its connection. The mutex stops
// two first downloads from making two adapters; this adapter keeps ownership of the one returned.
Adapter* Adapter::downloadsAdapter() {
  std::lock_guard lock(downloads_mu_);
  if (!downloads_) {
    downloads_.reset(new Adapter(settings_, credentials_, account_email_, options_));
  }
  return downloads_.get();
}

base::Result<provider::DownloadedAttachment> Adapter::DownloadAttachment(
    const base::Context& ctx, std::string_view message_id, std::string_view part_id) {
  // Decoding comes first so that a malformed id fails without opening a connection.
  messageID id = TRY(decodeMessageID(message_id));
  auto got = downloadsAdapter()->downloadAttachment(ctx, id.uid_validity, id.mailbox, id.uid,
                                                    part_id, "dedicated");
  // Only a failure to connect is tried again on the shared connection, for instance when the
  // server allows no further one. Other errors would just repeat, and an ended context must not
  // start new work.
  if (!got && isConnectError(got.error()) && !ctx.Done()) {
    got = downloadAttachment(ctx, id.uid_validity, id.mailbox, id.uid, part_id, "shared");
  }
  if (!got && isConnectError(got.error())) {
    return got.error().causes().front();
  }
  return got;
}

// Holds the adapter's lock throughout, so downloads on one adapter run one after the other, and
// connect and fetch may use the connection without locking.
base::Result<provider::DownloadedAttachment> Adapter::runDownload(
    const base::Context& ctx, std::string_view provider_label, std::string_view connection,
    const std::function<base::Result<ClientPtr>()>& connect, const attachmentFetch& fetch) {
  auto start = SteadyClock::now();
  std::lock_guard lock(mu_);
  auto locked = SteadyClock::now();
  // A dedicated connection left idle too long may have been closed by the server, so it is
  // replaced before use instead of failing the download.
  if (connection == "dedicated" && client_ && locked - last_used_ > kDedicatedIdle) resetConn();
  // Set up before connecting, so that an ended context also covers the dial and login. Each way
  // out must pass its result through finish.
  auto finish = abortOnDone(ctx);
  auto c = connect();
  if (!c) {
    base::Status failed = finish(base::Status(c.error()));
    logAttachmentDownload(provider_label, connection, "none", 0, locked - start, locked,
                          failed.error());
    return connectError(failed.error());
  }
  // Filled in by fetch as it goes, so the log of a failure still names the stage it reached.
  std::string fetch_label;
  auto got = fetch(*c, &fetch_label);
  base::Status done = finish(got ? base::Ok() : base::Status(got.error()));
  // Set after failures too; the next download measures its idle time from here.
  last_used_ = SteadyClock::now();
  if (!done) {
    logAttachmentDownload(provider_label, connection, fetch_label, 0, locked - start, locked,
                          done.error());
    return done.error();
  }
  logAttachmentDownload(provider_label, connection, fetch_label, got->Content.size(),
                        locked - start, locked, std::nullopt);
  return got;
}

// The connection argument is a label that also turns on the idle check. Which connection is used
// depends on the adapter this is called on.
base::Result<provider::DownloadedAttachment> Adapter::downloadAttachment(
    const base::Context& ctx, uint32_t uid_validity, const std::string& mailbox, uint32_t uid,
    std::string_view part_id, std::string_view connection) {
  return runDownload(
      ctx, "imap", connection, [&] { return conn(ctx); },
      [&](const ClientPtr&, std::string* fetch_label) {
        return fetchAttachment(ctx, uid_validity, mailbox, uid, part_id, fetch_label);
      });
}

base::Result<provider::DownloadedAttachment> Adapter::fetchAttachment(
    const base::Context& ctx, uint32_t uid_validity, const std::string& mailbox, uint32_t uid,
    std::string_view part_id, std::string* fetch_label) {
  *fetch_label = "none";
  auto not_found = [] {
    return base::Errorf("imap: attachment message not found: %w", provider::ErrMessageNotFound);
  };
  TRY(selectMailbox(ctx, mailbox, true));
  // A UID means something only together with its UIDVALIDITY. If that changed, the number may now
  // belong to another message, so nothing is fetched.
  if (uidValidity(mailbox) != uid_validity) return not_found();
  ClientPtr c = TRY(conn(ctx));
  auto section = fetchAttachmentSection(c, uid, part_id);
  if (section) {
    *fetch_label = "section";
    return section;
  }
  // After a reply that could not be decoded, the position in the stream is unknown, so the
  // connection is replaced. A new one has no mailbox selected, and the validity must be checked
  // again before the full fetch.
  if (imapclient::IsDecodeError(section.error())) {
    resetConn();
    c = TRY(conn(ctx));
    TRY(selectMailbox(ctx, mailbox, true));
    if (uidValidity(mailbox) != uid_validity) return not_found();
  } else if (!base::Is(section.error(), errSectionUnavailable)) {
    return dropConn(base::Errorf("imap: fetch attachment section: %w", section.error()));
  }
  *fetch_label = "full_body";
  imap::FetchOptions opts;
  opts.UID = true;
  // No part path and no specifier ask for the entire message; Peek keeps the server from setting
  // \Seen.
  imap::FetchItemBodySection whole;
  whole.Peek = true;
  opts.BodySection = {whole};
  std::vector<imapclient::FetchMessageBuffer> got;
  base::Status st = c->Fetch(imap::UIDSetNum({uid}), &opts)->Collect(&got);
  if (!st) return dropConn(base::Errorf("imap: fetch attachment message: %w", st.error()));
  // Fetching a UID that no longer exists is not an error in IMAP: the command succeeds with no
  // messages.
  if (got.empty()) return not_found();
  const std::string* raw = got.front().FindBodySection(whole);
  AttachmentContent part = TRY(attachmentPartByIndex(raw ? *raw : std::string(), part_id));
  return provider::DownloadedAttachment{std::move(part.attachment), std::move(part.content)};
}

// Takes two round trips: the structure turns the part number into a path, then that path's MIME
// header and body are fetched and parsed like a small message.
base::Result<provider::DownloadedAttachment> Adapter::fetchAttachmentSection(
    const ClientPtr& c, uint32_t uid, std::string_view part_id) {
  // A refusal by the server leaves the connection usable, so it becomes the signal to fall back.
  // Other errors pass through for the caller to decide on the connection.
  auto unavailable = [](const base::Error& err) -> base::Error {
    return isStatusError(err) ? errSectionUnavailable : err;
  };
  imap::FetchOptions structure_opts;
  structure_opts.UID = true;
  structure_opts.BodyStructure = imap::FetchItemBodyStructure{.Extended = false};
  std::vector<imapclient::FetchMessageBuffer> got;
  base::Status st = c->Fetch(imap::UIDSetNum({uid}), &structure_opts)->Collect(&got);
  if (!st) return unavailable(st.error());
  if (got.empty() || !got.front().BodyStructure) return errSectionUnavailable;
  std::vector<int> path;
  if (!attachmentSectionPath(*got.front().BodyStructure, part_id, &path)) {
    return errSectionUnavailable;
  }
  // Header and body go into one command, for example BODY.PEEK[2.1.MIME] BODY.PEEK[2.1]. The same
  // two values serve as keys to find the answers below.
  imap::FetchItemBodySection mime{
      .Specifier = imap::kPartSpecifierMIME, .Part = path, .Peek = true};
  imap::FetchItemBodySection body{.Part = path, .Peek = true};
  imap::FetchOptions section_opts;
  section_opts.UID = true;
  section_opts.BodySection = {mime, body};
  got.clear();
  st = c->Fetch(imap::UIDSetNum({uid}), &section_opts)->Collect(&got);
  if (!st) return unavailable(st.error());
  if (got.empty()) return errSectionUnavailable;
  const std::string* header = got.front().FindBodySection(mime);
  const std::string* content = got.front().FindBodySection(body);
  std::string_view head = header ? std::string_view(*header) : std::string_view();
  while (!head.empty() && (head.back() == '\r' || head.back() == '\n')) head.remove_suffix(1);
  if (head.empty() || content == nullptr) return errSectionUnavailable;
  // The part's own header decides its decoding, name, type and whether it
  // is an attachment at all, exactly as in a parse of the whole message.
  std::string one;
  // The extra 4 bytes are the line end and blank line put between header and body; the header's
  // own trailing line ends were stripped so that exactly one blank line results.
  one.reserve(head.size() + 4 + content->size());
  one.append(head).append("\r\n\r\n").append(*content);
  // The rebuilt message consists of this one part, so its index is "1" whatever the number in the
  // real message. The caller's number is put back afterwards.
  auto part = attachmentPartByIndex(one, "1");
  // A part that does not parse as an attachment also goes to the whole-message path, whose error
  // is the one the caller sees.
  if (!part) return errSectionUnavailable;
  part->attachment.ProviderPartID = std::string(part_id);
  return provider::DownloadedAttachment{std::move(part->attachment), std::move(part->content)};
}

}  // namespace varlo::imapprovider
