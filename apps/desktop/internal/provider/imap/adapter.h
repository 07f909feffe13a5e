// The provider for accounts on any IMAP server with SMTP submission, signed
// in with passwords.
//
// Ids: a folder is its mailbox name as the server lists it (the inbox always
// "INBOX"); a message is "UIDVALIDITY/mailbox/UID" (7/INBOX/42; the mailbox
// may itself hold "/"); a draft is its message id. The state token is the
// JSON of every selectable mailbox's STATUS values and UID set.
//
// One IMAP connection per adapter, opened by the first operation that needs
// the server and reused until it breaks or a failed command drops it; no
// polling, no IDLE. A message id whose UIDVALIDITY is not the mailbox's
// current one names a message that is gone: reads leave it out (or answer
// not found) and writes leave it untouched, so a reset mailbox never has an
// unrelated message moved or deleted.
//
// Thread-safety: every operation may be called from any thread. Operations
// that use the connection hold the operation lock from their first command
// to their end, so one account's operations reach the server one at a time.
// Every operation ends with its context: when the context ends mid-command
// the connection is closed under the command. Close shuts the connection
// down before it takes the lock, so it never waits behind a command that a
// silent server leaves unanswered.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/imap/types/search.h"
#include "internal/model/account.h"
#include "internal/netconn/tls.h"
#include "internal/provider/provider.h"
#include "internal/smtp/submit.h"

namespace varlo::imapprovider {

// How connections are made; the defaults are what the program uses. Tests
// give their server's CA and watch the wire.
struct Options {
  std::optional<netconn::TLSConfig> TLSConfig;
  // A copy of every byte read and written on the connections (never set in
  // the program: LOGIN carries the password).
  std::function<void(std::string_view)> DebugWriter;
};

// The connection ended under a command (dropConn marks such errors).
bool isConnectionError(const base::Error& err);
// The connection ended under a command for a reason a new connection can
// mend (the server's BYE, a reset), not for an answer the client could not
// read: such an answer fails its operation, and the next one starts afresh.
bool isRetryable(const base::Error& err);

// The state that belongs to one mailbox in the sync token.
struct folderState {
  uint32_t v = 0;  // UIDVALIDITY
  uint32_t n = 0;  // UIDNEXT
  uint64_t m = 0;  // HIGHESTMODSEQ; 0 without one
  uint32_t u = 0;  // unseen count
  std::string s;   // the UIDs present, encodeUIDSet form

  bool operator==(const folderState&) const = default;
};

// One hit of an envelope search.
struct envelopeEntry {
  std::string mailbox;
  uint32_t uidValidity = 0;  // when the hit list was taken
  uint32_t uid = 0;
};

// A fetched envelope and the instant streams are merged by (its Date).
struct datedEnvelope {
  provider::Envelope envelope;
  base::Time at{};
};

// One ordered source of hits. The lists are shared read-only between a
// cursor and the cursors made from it; a page moves only its own positions
// and replaces (never changes) a buffer, so an old cursor repeats its page.
struct envelopeStream {
  std::shared_ptr<const std::vector<envelopeEntry>> entries;
  size_t entry_pos = 0;
  std::shared_ptr<const std::vector<datedEnvelope>> buffered;
  size_t buffer_pos = 0;

  size_t entriesLeft() const { return entries ? entries->size() - entry_pos : 0; }
  size_t bufferedLeft() const { return buffered ? buffered->size() - buffer_pos : 0; }
  bool active() const { return entriesLeft() > 0 || bufferedLeft() > 0; }
  const datedEnvelope& front() const { return (*buffered)[buffer_pos]; }
};

// The cursor of SearchEnvelopes; in memory only. It names mailboxes and
// UIDs, so it survives a reconnection.
class imapEnvelopeCursor final : public provider::EnvelopeCursorState {
 public:
  std::vector<envelopeStream> streams;
  bool done() const;
};

class Adapter : public provider::Provider,
                public provider::ArchiveEnsurer,
                public provider::ArrivalDater,
                public provider::StateFetcher,
                public provider::StagedSender,
                public provider::StagedDraftSaver {
 public:
  // Opens no connection.
  static std::unique_ptr<Adapter> New(model::IMAPSettings settings,
                                      model::IMAPCredentials credentials, std::string account_email,
                                      Options options = {});
  ~Adapter() override;

  std::string AccountEmail() override;
  base::Status ApplyAction(const base::Context& ctx, const provider::Action& action) override;
  base::Result<provider::Changes> ChangedSince(const base::Context& ctx,
                                               std::string_view state) override;
  base::Result<provider::Folder> CreateFolder(const base::Context& ctx,
                                              std::string_view name) override;
  base::Result<std::string> CurrentState(const base::Context& ctx) override;
  base::Status DeleteDraft(const base::Context& ctx, std::string_view draft_id) override;
  base::Result<provider::DownloadedAttachment> DownloadAttachment(
      const base::Context& ctx, std::string_view message_id, std::string_view part_id) override;
  base::Result<std::string> DraftIDForMessage(const base::Context& ctx,
                                              std::string_view message_id) override;
  base::Result<std::vector<provider::Message>> FetchMessages(
      const base::Context& ctx, const std::vector<std::string>& message_ids) override;
  base::Result<std::vector<provider::Folder>> ListFolders(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> ListThread(const base::Context& ctx,
                                                    std::string_view thread_id) override;
  base::Result<std::vector<std::string>> ListWindow(const base::Context& ctx,
                                                    const provider::Window& window) override;
  base::Result<provider::DraftResult> SaveDraft(const base::Context& ctx,
                                                const provider::OutgoingMessage& message) override;
  base::Result<provider::EnvelopeSearch> SearchEnvelopes(const base::Context& ctx,
                                                         const provider::EnvelopeQuery& query,
                                                         provider::EnvelopeCursor cursor) override;
  base::Result<std::vector<std::string>> SearchServer(const base::Context& ctx,
                                                      std::string_view query,
                                                      const model::SearchField& field,
                                                      std::string_view folder_id,
                                                      int limit) override;
  base::Status SendMessage(const base::Context& ctx,
                           const provider::OutgoingMessage& message) override;
  base::Result<std::vector<std::string>> FindByMessageID(const base::Context& ctx,
                                                         std::string_view message_id,
                                                         std::string_view folder_role) override;

  // ArchiveEnsurer: makes the archive mailbox once per adapter when the
  // server has none; true on the call that made it.
  base::Result<bool> EnsureArchive(const base::Context& ctx) override;
  // ArrivalDater: the INTERNALDATE in UTC; ErrMessageNotFound when gone.
  base::Result<base::Time> ArrivalDate(const base::Context& ctx,
                                       std::string_view message_id) override;
  // StateFetcher: flags of messages without their bodies (UID FETCH of FLAGS
  // and the thread fields, one per mailbox, the UIDs as ranges). A message
  // keeps its one mailbox; an id whose UIDVALIDITY is not the mailbox's, or
  // whose message is gone, has no state.
  base::Result<std::vector<provider::MessageState>> FetchStates(
      const base::Context& ctx, const std::vector<std::string>& message_ids) override;
  // An id names its mailbox, so a change never puts a message in a folder.
  bool UpdatesAddFolders() const override { return false; }

  // StagedSender: SMTP alone; then the Sent copy by APPEND, unless Sent
  // already holds the Message-ID. SendMessage is the two in one call.
  base::Status SubmitMessage(const base::Context& ctx, const provider::OutgoingMessage& message,
                             const provider::SubmitObserver& observer) override;
  base::Status StoreSentCopy(const base::Context& ctx,
                             const provider::OutgoingMessage& message) override;
  // StagedDraftSaver: the new copy in Drafts, the old one left in place.
  base::Result<provider::DraftResult> UploadDraft(
      const base::Context& ctx, const provider::OutgoingMessage& message) override;

  // Connects and logs in over IMAP (the connection stays for later
  // operations), then logs in over SMTP on a connection of its own, closed
  // without QUIT. Only the IMAP half consults the context; the SMTP half runs
  // to the SMTP client's own time limits. Either refused login matches
  // ErrAuthenticationFailed.
  base::Status Verify(const base::Context& ctx);
  // Closes the connection; always succeeds, also when called again. A
  // running operation fails at once (its connection is shut under it) and
  // cannot connect again until Close has returned.
  base::Status Close();

  // --- Building blocks for an adapter layered over this one ---
  // The Gmail adapter drives this adapter's connection, operation lock and
  // selected-mailbox bookkeeping through these. All but withOp and withLock
  // must run inside one of them.
  using ClientPtr = std::shared_ptr<imapclient::Client>;
  struct selectResult {
    bool sent = false;  // false: already selected in that mode, no data
    imap::SelectData data;
  };
  struct fetchedMessages {
    std::vector<imapclient::FetchMessageBuffer> messages;
    int skipped = 0;
  };

  // Runs `body` under the operation lock with the context watch installed,
  // so a command that a silent server leaves unanswered ends with the
  // context: the connection is closed under it and the operation gives the
  // context's error.
  template <class F>
  auto withOp(const base::Context& ctx, F&& body) -> decltype(body()) {
    std::lock_guard lock(mu_);
    auto finish = abortOnDone(ctx);
    auto result = body();
    base::Status st = finish(result ? base::Ok() : base::Status(result.error()));
    if (!st) return st.error();
    return result;
  }
  // Runs `body` under the operation lock alone, for bookkeeping that never
  // reaches the server.
  template <class F>
  auto withLock(F&& body) -> decltype(body()) {
    std::lock_guard lock(mu_);
    return body();
  }

  // The logged-in connection, made when there is none.
  base::Result<ClientPtr> conn(const base::Context& ctx);
  base::Result<selectResult> selectMailbox(const base::Context& ctx, const std::string& mailbox,
                                           bool read_only);
  // The next selectMailbox selects again even when the mailbox is selected.
  void forgetSelection();
  // The server listed this capability at login.
  bool hasCapability(std::string_view name) const;
  void resetConn();
  base::Error dropConn(const base::Error& err);
  // The current UIDVALIDITY of a mailbox selected on this connection.
  uint32_t uidValidity(const std::string& mailbox) const;

  base::Result<std::map<uint32_t, base::Time>> internalDates(const ClientPtr& c,
                                                             const std::string& mailbox,
                                                             const std::vector<uint32_t>& uids);
  base::Result<fetchedMessages> fetchSkipping(const base::Context& ctx,
                                              const std::vector<uint32_t>& uids,
                                              const imap::FetchOptions& options,
                                              const std::function<base::Result<bool>()>& go_on);
  base::Result<imapclient::AppendData> appendRaw(const ClientPtr& c, const std::string& mailbox,
                                                 std::string_view message,
                                                 const std::vector<imap::Flag>& flags);
  // Runs under the caller's context, so removing the account or quitting
  // ends a send to a stalled server. The observer hears of the data written
  // and of the acceptance read.
  base::Status submitSMTP(const base::Context& ctx, std::string_view sender,
                          const std::vector<std::string>& recipients, std::string_view message,
                          const provider::SubmitObserver& observer = {});

  // The second adapter, with a connection of its own, for attachment
  // downloads; made by the first call and closed with this one.
  Adapter* downloadsAdapter();
  base::Result<provider::DownloadedAttachment> fetchAttachmentSection(const ClientPtr& c,
                                                                      uint32_t uid,
                                                                      std::string_view part_id);
  // One attachment download under the operation lock, logged as
  // `provider_label` over `connection` ("dedicated" or "shared"). On the
  // dedicated connection one idle longer than kDedicatedIdle is replaced
  // first. A failure of `connect` comes back marked by connectError;
  // `fetch` names in `fetch_label` how it fetched.
  using attachmentFetch = std::function<base::Result<provider::DownloadedAttachment>(
      const ClientPtr& c, std::string* fetch_label)>;
  base::Result<provider::DownloadedAttachment> runDownload(
      const base::Context& ctx, std::string_view provider_label, std::string_view connection,
      const std::function<base::Result<ClientPtr>()>& connect, const attachmentFetch& fetch);

 private:
  Adapter(model::IMAPSettings settings, model::IMAPCredentials credentials,
          std::string account_email, Options options);

  // Connection (adapter.cpp); all but live() under mu_.
  std::function<base::Status(base::Status)> abortOnDone(const base::Context& ctx);
  void setLive(ClientPtr client);
  ClientPtr live();

  // Folders (folders.cpp).
  base::Result<std::vector<imap::ListData>> listMailboxes(const ClientPtr& c,
                                                          std::string_view pattern);
  base::Result<std::vector<provider::Folder>> listFolders(const ClientPtr& c);
  base::Result<std::vector<std::string>> selectableMailboxes(const ClientPtr& c);
  std::string personalNamespace(const ClientPtr& c);
  base::Result<provider::Folder> createFolder(const ClientPtr& c, const std::string& name);
  base::Result<std::string> mailboxForRole(const ClientPtr& c, std::string_view role);
  base::Result<std::string> existingMailboxForRole(const ClientPtr& c, std::string_view role);
  base::Result<std::vector<provider::Folder>> foldersCached(const ClientPtr& c);

  // Change detection (state.cpp).
  base::Result<provider::Changes> changedSince(const base::Context& ctx,
                                               const std::map<std::string, folderState>& old);
  base::Result<imap::StatusData> statusFolder(const ClientPtr& c, const std::string& mailbox);
  base::Result<folderState> snapshotFolder(const base::Context& ctx, const std::string& mailbox);
  struct folderDiff {
    folderState state;
    std::vector<std::string> created, updated, destroyed;
  };
  base::Result<folderDiff> diffFolder(const base::Context& ctx, const std::string& mailbox,
                                      bool known, const imap::StatusData& status,
                                      const folderState& old);
  base::Result<imap::SelectData> selectForSync(const base::Context& ctx,
                                               const std::string& mailbox);
  base::Result<std::vector<uint32_t>> searchAllUIDs(const ClientPtr& c, const std::string& mailbox);
  base::Result<std::vector<uint32_t>> searchChangedSinceModSeq(const ClientPtr& c,
                                                               const std::string& mailbox,
                                                               uint64_t modseq);

  // Fetching (fetch.cpp). A fetch whose connection the server ended (BYE,
  // a reset) is made once more on a new connection.
  struct mailboxIDs {
    std::string mailbox;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (UIDVALIDITY, UID) in input order
  };
  static base::Result<std::vector<mailboxIDs>> groupByMailbox(const std::vector<std::string>& ids);
  template <class F>
  auto retryOnce(const base::Context& ctx, F&& run) -> decltype(run()) {
    auto result = run();
    if (!result && isRetryable(result.error()) && !ctx.Done() && closing_.load() == 0) return run();
    return result;
  }
  base::Result<std::vector<provider::Message>> fetchMessages(const base::Context& ctx,
                                                             const std::vector<mailboxIDs>& groups);
  base::Result<std::vector<provider::MessageState>> fetchStates(
      const base::Context& ctx, const std::vector<mailboxIDs>& groups);
  base::Result<base::Time> arrivalDate(const base::Context& ctx, uint32_t uid_validity,
                                       const std::string& mailbox, uint32_t uid);

  // Envelope search (envelopes.cpp) and thread listing (threads.cpp).
  base::Result<bool> selectForRead(const base::Context& ctx, const std::string& mailbox);
  base::Result<std::shared_ptr<imapEnvelopeCursor>> envelopeSnapshot(
      const base::Context& ctx, const provider::EnvelopeQuery& query);
  base::Result<std::vector<datedEnvelope>> fetchEnvelopes(
      const base::Context& ctx, const std::vector<envelopeEntry>& entries);
  base::Status nextEnvelopes(const base::Context& ctx, imapEnvelopeCursor& cursor, size_t limit,
                             std::vector<provider::Envelope>* page);
  base::Result<std::string> lookupProviderID(const base::Context& ctx, const ClientPtr& c,
                                             std::string_view thread_id);

  // Attachment download (attachments.cpp).
  // A message of another UIDVALIDITY than the mailbox's current one is not
  // found: its UID may now name an unrelated message.
  base::Result<provider::DownloadedAttachment> downloadAttachment(
      const base::Context& ctx, uint32_t uid_validity, const std::string& mailbox, uint32_t uid,
      std::string_view part_id, std::string_view connection);
  base::Result<provider::DownloadedAttachment> fetchAttachment(
      const base::Context& ctx, uint32_t uid_validity, const std::string& mailbox, uint32_t uid,
      std::string_view part_id, std::string* fetch_label);

  // Sending and APPEND (send.cpp).
  smtp::Options smtpOptions() const;
  smtp::Server smtpServer() const;
  base::Result<std::pair<imapclient::AppendData, std::string>> appendToRole(
      const base::Context& ctx, std::string_view role, std::string_view message,
      const std::vector<imap::Flag>& flags);
  base::Result<std::pair<uint32_t, uint32_t>> resolveAppendedUID(const base::Context& ctx,
                                                                 const std::string& mailbox,
                                                                 const imapclient::AppendData& data,
                                                                 std::string_view message_id);

  // Actions (actions.cpp).
  base::Status applyToMailbox(const base::Context& ctx, const std::string& mailbox,
                              const std::vector<uint32_t>& uids, const provider::Action& action);
  base::Status expungeUIDs(const ClientPtr& c, const imap::UIDSet& set, std::string_view what);

  const model::IMAPSettings settings_;
  const model::IMAPCredentials credentials_;
  const std::string account_email_;
  const Options options_;

  std::mutex mu_;  // the operation lock
  // Close calls in progress: while any runs, no connection is made.
  std::atomic<int> closing_{0};
  ClientPtr client_;
  std::mutex live_mu_;  // guards live_ and cancel_dial_; never held across a call
  ClientPtr live_;
  // Ends the newest connection, from its dial on, so Close need not wait
  // out a silent server's connect, handshake or greeting.
  base::CancelFunc cancel_dial_;
  imap::CapSet caps_;
  std::string selected_;
  bool selected_read_only_ = false;
  std::map<std::string, uint32_t> uid_validities_;
  std::optional<std::vector<provider::Folder>> folder_cache_;
  std::string namespace_prefix_;
  bool namespace_loaded_ = false;
  bool archive_ensure_tried_ = false;

  // The second adapter, with a connection of its own, for attachment
  // downloads; made by the first download and closed with this one.
  std::mutex downloads_mu_;
  std::unique_ptr<Adapter> downloads_;
  // When the last download on this adapter finished (under mu_).
  std::chrono::steady_clock::time_point last_used_{};
};

// Message ids (adapter.cpp).
struct messageID {
  uint32_t uid_validity = 0;
  std::string mailbox;
  uint32_t uid = 0;
};
base::Result<messageID> decodeMessageID(std::string_view id);
std::string encodeMessageID(uint32_t uid_validity, std::string_view mailbox, uint32_t uid);

// A UID set of these UIDs.
imap::UIDSet uidSetOf(const std::vector<uint32_t>& uids);
// UID SEARCH: the UIDs found, in ascending order.
base::Result<std::vector<uint32_t>> uidSearch(imapclient::Client& c,
                                              const imap::SearchCriteria& criteria);
// UID SEARCH UID 1:* (every message).
imap::SearchCriteria allUIDs();
// The whole message as BODY.PEEK[] (reading it does not set \Seen).
imap::FetchItemBodySection wholeMessage();
// The header fields a message's thread id comes from, without \Seen.
imap::FetchItemBodySection threadHeaderSection();
// Flags come from the client in their canonical letter case.
bool hasFlag(const std::vector<imap::Flag>& flags, std::string_view flag);

// A refusal by the server (NO, BAD, BYE) becomes an authentication failure
// wrapping ErrAuthenticationFailed and the refusal; anything else is kept.
base::Error classifyAuthError(const base::Error& err);
// Envelope search helpers (envelopes.cpp).
imap::FetchItemBodySection envelopeHeaderSection();
imap::FetchOptions envelopeFetchOptions();
// The bytes answering `requested`, else the first HEADER section, else null.
const std::string* headerBytes(const imapclient::FetchMessageBuffer& m,
                               const imap::FetchItemBodySection& requested);
bool bodyStructureHasAttachments(const imap::BodyStructure* structure);
// Null when the header fields are missing or do not parse.
std::optional<datedEnvelope> envelopeFromFetch(const imapclient::FetchMessageBuffer& m,
                                               std::string_view provider_id);
// The UTC calendar day of `before`, plus one, at midnight UTC.
base::ZonedTime beforeDay(base::Time before);
// One log line when count >= 1.
void logSkippedEnvelopes(std::string_view provider_label, int count);
// "*" and the demangled type, as a foreign cursor's error names it.
std::string cursorTypeName(const provider::EnvelopeCursorState& state);

// The path of the n-th single part (part number n, counted as the part walk
// of parsing counts) in a multipart body structure; false when the number is
// not a positive decimal, the structure is single-part or has no such part
// (attachments.cpp).
bool attachmentSectionPath(const imap::BodyStructure& structure, std::string_view part_number,
                           std::vector<int>* path);
// Attachment download steps shared by both adapters (attachments.cpp). A
// failure to obtain a connection is the one failure that moves a download
// from the dedicated connection to the shared one; the mark never leaves
// DownloadAttachment.
base::Error connectError(const base::Error& err);
bool isConnectError(const base::Error& err);
// The part cannot be fetched alone: fetch the whole message.
extern const base::Error errSectionUnavailable;
// A dedicated connection idle longer than this is replaced.
inline constexpr auto kDedicatedIdle = std::chrono::seconds(300);
// One line per attempt, with the error's class only.
void logAttachmentDownload(std::string_view provider, std::string_view connection,
                           std::string_view fetch, size_t bytes,
                           std::chrono::steady_clock::duration wait,
                           std::chrono::steady_clock::time_point start,
                           const std::optional<base::Error>& err);

// The domain of generated Message-IDs: the text after the last "@", or
// "localhost" (send.cpp).
std::string domainOf(std::string_view address);
// The outbox's own Message-ID when it chose one (an interrupted send or
// upload is found again by it), else a new one in the sender's domain.
std::string messageIDFor(const provider::OutgoingMessage& message);
// The SMTP recipients: To, Cc, then Bcc, each address once, none empty.
std::vector<std::string> recipientsOf(const provider::OutgoingMessage& message);
// The Date header: the message's own when set, else now.
base::ZonedTime dateOf(const provider::OutgoingMessage& message);

// Server search criteria for a query limited to a field (search.cpp).
imap::SearchCriteria imapSearchCriteria(std::string_view query, const model::SearchField& field);
imap::SearchCriteria imapFieldCriteria(std::string_view value, const model::SearchField& field);

// Folders (folders.cpp).
std::string roleForMailbox(const std::vector<imap::MailboxAttr>& attrs, std::string_view name,
                           std::string_view prefix, char32_t delim);
std::string leafName(std::string_view name, char32_t delim);
std::string folderName(std::string_view name, char32_t delim);

// Sync token (state.cpp).
std::string encodeUIDSet(std::vector<uint32_t> uids);
std::vector<uint32_t> decodeUIDSet(std::string_view text);  // ascending, no duplicates
// The same set as ascending, merged, inclusive ranges.
std::vector<std::pair<uint32_t, uint32_t>> decodeUIDRanges(std::string_view text);
base::Result<std::map<std::string, folderState>> decodeToken(std::string_view text);
std::string encodeToken(const std::map<std::string, folderState>& folders);
struct folderDiffInput {
  bool condstore = false;
  bool known = false;
  folderState old;
  uint32_t uid_validity = 0;
  std::string mailbox;
  std::vector<uint32_t> current;  // the server's order
  uint32_t unseen = 0;
  std::vector<uint32_t> changed;  // since the recorded mod-sequence
};
void computeFolderDiff(const folderDiffInput& in, std::vector<std::string>* created,
                       std::vector<std::string>* updated, std::vector<std::string>* destroyed);

}  // namespace varlo::imapprovider
