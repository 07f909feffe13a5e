// The provider for a Google account reached over IMAP with an app password.
//
// Gmail shows every label as a mailbox and keeps each message that is in
// neither Trash nor Spam once, in the "\All" mailbox. So this adapter works
// in four special mailboxes only (All Mail, Trash, Spam, Drafts), names a
// message by its X-GM-MSGID (decimal text) and a thread by its X-GM-THRID,
// turns folder changes into label edits on All Mail (real moves only into
// and out of Trash and Spam), and remembers where each message was last
// seen so that a message is searched for only when that is unknown.
//
// It wraps a generic Adapter and uses its connection, operation lock and
// selected-mailbox bookkeeping; every operation holds that lock from its
// first use of the connection to its end. Every failed IMAP command closes
// the connection; Gmail's throttling and over-quota answers match
// provider::ErrThrottled.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

// The four special mailboxes, in the order of the sync token.
enum class gmailBox : int { kAll = 0, kTrash = 1, kSpam = 2, kDrafts = 3 };
// "all", "trash", "spam", "drafts".
std::string_view key(gmailBox box);
// Where messages are searched for and fetched from; Drafts is not searched.
inline constexpr gmailBox kSearchOrder[] = {gmailBox::kAll, gmailBox::kTrash, gmailBox::kSpam};
inline constexpr gmailBox kTokenOrder[] = {gmailBox::kAll, gmailBox::kTrash, gmailBox::kSpam,
                                           gmailBox::kDrafts};
// The boxes whose UID-to-id maps the sync token keeps.
inline bool isTrackedBox(gmailBox box) { return box != gmailBox::kAll; }

struct gmailLocation {
  gmailBox box = gmailBox::kAll;
  uint32_t uid = 0;
  bool operator==(const gmailLocation&) const = default;
};

// One box of the sync token.
struct gmailBoxState {
  uint32_t v = 0;   // UIDVALIDITY
  uint32_t n = 0;   // UIDNEXT
  uint32_t c = 0;   // message count
  uint64_t m = 0;   // HIGHESTMODSEQ; 0 without one
  std::string ids;  // "uid:msgid,..." ascending by UID; never for "all"
  bool operator==(const gmailBoxState&) const = default;
};

// One UID SEARCH in one special mailbox.
struct gmailSearch {
  gmailBox box = gmailBox::kAll;
  imap::SearchCriteria criteria;
};

// One hit of an envelope search: a UID under the UIDVALIDITY its box had
// when the hit was found.
struct gmailEnvelopeEntry {
  gmailBox box = gmailBox::kAll;
  uint32_t uidValidity = 0;
  uint32_t uid = 0;
  bool operator==(const gmailEnvelopeEntry&) const = default;
};

// The cursor of SearchEnvelopes; in memory only. Hits already dated and
// ordered wait in `entries`; while `windowed`, older date windows remain
// below `upper`. Copies share the entry list: a page moves only its own
// position and replaces (never changes) the list, so an old cursor repeats
// its page.
class gmailEnvelopeCursor final : public provider::EnvelopeCursorState {
 public:
  using Span = std::chrono::nanoseconds;
  std::shared_ptr<const std::vector<gmailEnvelopeEntry>> entries;
  size_t pos = 0;
  bool windowed = false;
  base::Time upper{};     // exclusive, by arrival date
  Span span{};            // the next window's width
  int64_t remaining = 0;  // hits not yet covered by a window, as estimated

  size_t entriesLeft() const { return entries ? entries->size() - pos : 0; }
  void setEntries(std::vector<gmailEnvelopeEntry> list) {
    entries = std::make_shared<const std::vector<gmailEnvelopeEntry>>(std::move(list));
    pos = 0;
  }
};

// The fixed settings of a Google account: Gmail's IMAP and SMTP servers over
// implicit TLS, the address as user name.
model::IMAPSettings GmailSettings(std::string_view address);

class GmailAdapter : public provider::Provider,
                     public provider::StateFetcher,
                     public provider::FolderDeltaCacheInvalidator,
                     public provider::ArrivalDater,
                     public provider::StagedSender,
                     public provider::StagedDraftSaver {
 public:
  ~GmailAdapter() override;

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

  base::Result<std::vector<provider::MessageState>> FetchStates(
      const base::Context& ctx, const std::vector<std::string>& message_ids) override;
  // The next operation lists the mailboxes (special boxes and labels) again.
  void InvalidateFolderDeltaCache() override;
  base::Result<base::Time> ArrivalDate(const base::Context& ctx,
                                       std::string_view message_id) override;

  // StagedSender: SMTP alone; Gmail files the Sent copy itself, so
  // StoreSentCopy has nothing to do.
  base::Status SubmitMessage(const base::Context& ctx, const provider::OutgoingMessage& message,
                             const provider::SubmitObserver& observer) override;
  base::Status StoreSentCopy(const base::Context& ctx,
                             const provider::OutgoingMessage& message) override;
  // StagedDraftSaver: the new draft appended, the old one left in place.
  base::Result<provider::DraftResult> UploadDraft(
      const base::Context& ctx, const provider::OutgoingMessage& message) override;

  // Logs in to IMAP (no mailbox is listed).
  base::Status Verify(const base::Context& ctx);
  base::Status Close();

 private:
  friend std::unique_ptr<GmailAdapter> newGmailAdapter(std::unique_ptr<Adapter> base);
  using ClientPtr = Adapter::ClientPtr;
  using idMap = std::map<uint32_t, uint64_t>;  // UID -> X-GM-MSGID
  struct change {
    gmailBox box;
    uint32_t uid;
    uint64_t msg_id;
  };

  explicit GmailAdapter(std::unique_ptr<Adapter> base);
  // Over a base this adapter does not own (the downloads adapter's).
  explicit GmailAdapter(Adapter* base);

  // Connection and location (gmail.cpp); all inside the base's withOp or
  // withLock.
  base::Result<ClientPtr> client(const base::Context& ctx);
  base::Result<std::optional<imap::SelectData>> selectBox(const base::Context& ctx, gmailBox box,
                                                          bool read_only, bool force);
  base::Error fail(const base::Error& err);
  base::Result<idMap> msgIDsForUIDs(const ClientPtr& c, gmailBox box,
                                    const std::vector<uint32_t>& uids);
  base::Result<std::map<uint64_t, gmailLocation>> locate(const base::Context& ctx,
                                                         const ClientPtr& c,
                                                         const std::vector<uint64_t>& ids);
  void remember(uint64_t id, gmailBox box, uint32_t uid);
  void forget(const std::vector<uint64_t>& ids);

  // Listing and fetching (gmail_fetch.cpp).
  // Answers whether it took the message; fetchLocated tries a declined or
  // missing message once more after locating it afresh.
  using fetchHandler = std::function<bool(gmailBox, const imapclient::FetchMessageBuffer&)>;
  base::Result<std::vector<std::string>> searchNewestFirst(const base::Context& ctx,
                                                           const ClientPtr& c, gmailBox box,
                                                           const imap::SearchCriteria& criteria,
                                                           int limit);
  base::Status fetchLocated(const base::Context& ctx, const ClientPtr& c,
                            const std::vector<uint64_t>& ids, const imap::FetchOptions& items,
                            const fetchHandler& handler);
  base::Result<base::Time> arrivalDate(const base::Context& ctx, uint64_t id);

  // Envelope search and threads (gmail_envelopes.cpp).
  base::Result<provider::EnvelopeSearch> searchEnvelopes(const base::Context& ctx,
                                                         const provider::EnvelopeQuery& query,
                                                         const gmailEnvelopeCursor* given);
  base::Result<gmailEnvelopeCursor> envelopeStart(const base::Context& ctx,
                                                  const provider::EnvelopeQuery& query);
  base::Status nextWindow(const base::Context& ctx, const provider::EnvelopeQuery& query,
                          gmailEnvelopeCursor& cursor, size_t page_size);
  base::Status finishWindows(const base::Context& ctx, const provider::EnvelopeQuery& query,
                             gmailEnvelopeCursor& cursor);
  base::Result<std::vector<gmailEnvelopeEntry>> envelopeHits(
      const base::Context& ctx, const std::vector<gmailSearch>& searches);
  base::Result<std::vector<gmailEnvelopeEntry>> datedEntries(
      const base::Context& ctx, const std::vector<gmailEnvelopeEntry>& entries,
      std::optional<base::Time> lower, std::optional<base::Time> upper);
  base::Result<std::vector<provider::Envelope>> fetchEnvelopes(
      const base::Context& ctx, const std::vector<gmailEnvelopeEntry>& entries);
  base::Result<std::vector<std::string>> listThread(const base::Context& ctx, uint64_t thread_id);

  // Sending and drafts (gmail_send.cpp).
  base::Result<uint64_t> appendDraft(const base::Context& ctx, std::string_view bytes);
  base::Result<std::vector<uint32_t>> draftUIDs(const base::Context& ctx, const ClientPtr& c,
                                                uint64_t id, bool read_only);

  // Attachment download (gmail_attachments.cpp).
  GmailAdapter* downloadsAdapter();
  base::Result<provider::DownloadedAttachment> downloadAttachment(const base::Context& ctx,
                                                                  uint64_t id,
                                                                  std::string_view part_id,
                                                                  std::string_view connection);
  base::Result<provider::DownloadedAttachment> fetchAttachment(const base::Context& ctx,
                                                               const ClientPtr& c, uint64_t id,
                                                               std::string_view part_id,
                                                               std::string* fetch_label);
  base::Result<provider::DownloadedAttachment> fetchAttachmentOnce(const base::Context& ctx,
                                                                   const ClientPtr& c, uint64_t id,
                                                                   std::string_view part_id,
                                                                   std::string* fetch_label);

  // Folders (gmail_folders.cpp).
  std::vector<provider::Folder> folders() const;
  std::optional<provider::Folder> findLabel(std::string_view name) const;

  // Change detection (gmail_state.cpp).
  base::Result<idMap> fetchAllIDs(const ClientPtr& c, gmailBox box, uint32_t count);
  base::Result<std::map<gmailBox, imap::StatusData>> statusTrackedBoxes(const ClientPtr& c);
  // Adds the messages of the selected `box` changed since `modseq` to `out`,
  // remembering where each is; the number of messages the server listed.
  base::Result<size_t> changedInBox(const ClientPtr& c, gmailBox box, uint64_t modseq,
                                    std::vector<change>& out);
  base::Result<provider::Changes> classify(const base::Context& ctx, const ClientPtr& c,
                                           const std::vector<uint64_t>& known,
                                           const std::vector<change>& changes,
                                           const gmailBoxState& old_all,
                                           const std::vector<uint64_t>& removed);

  // Actions (gmail_actions.cpp).
  base::Status applyMove(const base::Context& ctx, const ClientPtr& c,
                         const std::map<uint64_t, gmailLocation>& locations,
                         const provider::Action& action);
  base::Status moveOut(const base::Context& ctx, const ClientPtr& c, gmailBox box,
                       const std::vector<uint64_t>& ids,
                       const std::map<uint64_t, gmailLocation>& locations, const std::string& dest);
  base::Status editLabels(const base::Context& ctx, const ClientPtr& c,
                          const std::map<uint64_t, gmailLocation>& locations,
                          const std::vector<uint64_t>& ids, const std::vector<std::string>& add,
                          const std::vector<std::string>& remove);

  std::unique_ptr<Adapter> own_base_;  // empty for the downloads adapter
  Adapter* base_;
  std::optional<std::map<gmailBox, std::string>> boxes_;
  std::vector<imap::ListData> listed_;
  ClientPtr boxes_client_;
  std::map<uint64_t, gmailLocation> locations_;
  std::map<gmailBox, uint32_t> uid_validity_;

  // The second Gmail adapter, over the base's downloads adapter, for
  // attachment downloads; made by the first one. Declared last: it is
  // destroyed before the base it points into.
  std::mutex downloads_mu_;
  std::unique_ptr<GmailAdapter> downloads_;
};

// Opens no connection.
std::unique_ptr<GmailAdapter> NewGmail(std::string address, model::IMAPCredentials credentials,
                                       Options options = {});
// Over a base adapter of any settings (tests point it at their server).
std::unique_ptr<GmailAdapter> newGmailAdapter(std::unique_ptr<Adapter> base);

// An IMAP status answer with THROTTLED or OVERQUOTA also matches
// provider::ErrThrottled; anything else is returned unchanged.
base::Error classifyGmailError(const base::Error& err);
// A non-zero unsigned 64-bit decimal.
base::Result<uint64_t> parseGmailID(std::string_view text);
base::Result<std::vector<uint64_t>> parseGmailIDs(const std::vector<std::string>& texts);
std::string formatGmailID(uint64_t id);
// X-GM-MSGID a OR b OR ..., split in halves.
imap::SearchCriteria orGmailMsgIDs(const uint64_t* ids, size_t n);
std::map<gmailBox, std::vector<uint64_t>> groupByBox(const std::map<uint64_t, gmailLocation>& in);
// The UIDs of those ids that have a location, in the order of `ids`.
std::vector<uint32_t> uidsOf(const std::map<uint64_t, gmailLocation>& locations,
                             const std::vector<uint64_t>& ids);
bool hasAttr(const imap::ListData& mailbox, std::string_view attr);

// Folders (gmail_folders.cpp).
std::vector<provider::Folder> gmailFolders(const std::vector<imap::ListData>& listed);
std::vector<std::string> gmailFolderIDs(const std::vector<std::string>& labels, gmailBox box,
                                        const std::vector<imap::Flag>& flags);
gmailSearch windowSearch(std::string_view folder_id);
// A folder's messages that match Gmail search text `raw` (All Mail for no
// folder): Trash and Spam searched in their own boxes with "in:", any other
// folder with its window criteria and the text.
gmailSearch folderSearch(std::string_view folder_id, const std::string& raw);
inline constexpr std::string_view kArchiveFolderID = "__varlo_archive__";

// Envelope search (gmail_envelopes.cpp). Unix seconds, as Gmail's before:
// and after: take them.
std::string gmailEpoch(base::Time t);
// One search per folder (All Mail alone without folders) for the query and
// a date clause.
std::vector<gmailSearch> gmailEnvelopeSearches(std::string_view clause,
                                               const provider::EnvelopeQuery& query);

// Sync token (gmail_state.cpp).
std::string encodeIDMap(const std::map<uint32_t, uint64_t>& ids);
std::map<uint32_t, uint64_t> decodeIDMap(std::string_view text);
base::Result<std::map<gmailBox, gmailBoxState>> decodeGmailToken(std::string_view text);
std::string encodeGmailToken(const std::map<gmailBox, gmailBoxState>& boxes);

// Actions (gmail_actions.cpp): the folder ids that may be edited as labels.
std::vector<std::string> labelEdits(const std::vector<std::string>& folder_ids);

}  // namespace varlo::imapprovider
