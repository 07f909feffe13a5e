// The provider for Fastmail accounts over JMAP (RFC 8620, RFC 8621) with an
// API token.
//
// Folders are mailboxes with their JMAP roles; the state token is the Email
// type's "state" as the server gives it. A draft and the message it shows
// are one Email, so a draft's id is the message's id. Saving a draft uploads
// the whole message and imports it into Drafts; sending imports it and
// submits it with an envelope that carries every recipient, Bcc included.
//
// Thread-safety: every operation may run concurrently with every other; each
// builds its own request, and the session is fixed once New returns. The
// public replaceable fields (clock, messageIDFn) are set before use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/provider/jmap/client.h"
#include "internal/provider/provider.h"

namespace varlo::jmap {

// The largest body value asked for per part.
inline constexpr int64_t kMaxBodyValueBytes = 2'097'152;
// Changes asked for per Email/changes call.
inline constexpr int kMaxChanges = 500;
// Email/changes calls one ChangedSince makes at most while the server has
// more: 100,000 changes in one pass; the rest waits for the next one.
inline constexpr int kMaxChangePages = 200;
// Objects one /get asks for when the session names no maxObjectsInGet.
inline constexpr int64_t kDefaultMaxObjectsInGet = 500;
// The sum of message sizes one Email/get with bodies asks for: a quarter of
// the HTTP client's answer cap, leaving room for JSON escaping and for
// messages whose text and HTML both come back.
inline constexpr int64_t kFetchBatchBytes = 16 << 20;
// The newest messages of a mailbox FindByMessageID compares one by one
// when the server's header filter finds nothing.
inline constexpr int kFindRecentMessages = 50;
// Envelopes per search page when the query names no limit.
inline constexpr int kDefaultEnvelopePage = 50;

// The paging state of SearchEnvelopes.
struct envelopeCursor : provider::EnvelopeCursorState {
  std::vector<std::string> lastPage;
  int64_t position = 0;
  std::vector<std::string> excluded;
  bool done = false;
};

class Adapter : public provider::Provider, public provider::PartialFetcher {
 public:
  // Fetches the session from `sessionURL` (config's FastmailSession) under
  // `ctx`, which the sync runner leaves without a deadline so that only the
  // client's own time-out bounds it, and takes the primary mail account and
  // its address from it. A null `http` gets a default client.
  static base::Result<std::unique_ptr<Adapter>> New(const base::Context& ctx,
                                                    std::string_view sessionURL,
                                                    std::string_view apiToken,
                                                    std::shared_ptr<httpx::Doer> http);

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
  // Messages that cannot be fetched are logged and left out; the sync
  // engine reads them through FetchMessagesPartial instead.
  base::Result<std::vector<provider::Message>> FetchMessages(
      const base::Context& ctx, const std::vector<std::string>& message_ids) override;
  // Batches by the session's maxObjectsInGet and by fetchBatchBytes; an
  // answer over the HTTP client's cap is fetched again in halves, and a
  // single message over it without body values, its text and HTML parts
  // then downloaded as blobs. What still cannot be fetched is named.
  base::Result<provider::PartialFetch> FetchMessagesPartial(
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

  const std::string& accountID() const { return accountID_; }
  const Session& session() const { return client_->session(); }

  // Replaced by tests.
  base::Clock clock = base::SystemClock();
  std::function<std::string(std::string_view domain)> messageIDFn;
  int64_t fetchBatchBytes = kFetchBatchBytes;
  int maxChanges = kMaxChanges;

  // Internal, reached by the package's own parts and tests.
  // One request of `calls`; failures of the exchange wrapped by wrapError.
  base::Result<std::vector<Invocation>> call(const base::Context& ctx, std::string_view op,
                                             std::vector<Call> calls);
  base::Result<std::optional<provider::Folder>> findFolderByName(const base::Context& ctx,
                                                                 std::string_view name);
  base::Status destroyEmails(const base::Context& ctx, const std::vector<std::string>& ids);
  base::Result<std::string> uploadBlob(const base::Context& ctx, std::string_view bytes);
  struct MailboxIDs {
    std::string drafts;
    std::string sent;
  };
  base::Result<MailboxIDs> resolveMailboxIDs(const base::Context& ctx);
  base::Result<std::string> importDraftEmail(const base::Context& ctx, std::string_view blobID,
                                             std::string_view draftsID);
  base::Result<std::string> identityForEmail(const base::Context& ctx, std::string_view address);
  base::Status submitEmail(const base::Context& ctx, std::string_view emailID,
                           std::string_view identityID, std::string_view draftsID,
                           std::string_view sentID, const provider::OutgoingMessage& message);
  void destroyDraftBestEffort(const base::Context& ctx, std::string_view draftID);
  // Builds the message, uploads it and imports it into Drafts: the new
  // Email id and the mailbox ids it found.
  struct Imported {
    std::string emailID;
    MailboxIDs mailboxes;
  };
  base::Result<Imported> buildAndImport(const base::Context& ctx,
                                        const provider::OutgoingMessage& message, bool includeBcc);
  base::Result<std::vector<std::string>> trashAndJunkIDs(const base::Context& ctx);
  struct EnvelopeAnswer {
    JSON query;  // the Email/query answer
    JSON get;    // the Email/get answer
  };
  // The session's core capability limit `name`; `fallback` when absent.
  int64_t coreLimit(std::string_view name, int64_t fallback) const;
  // One Email/get with bodies of `ids`, mapped, into `out`; halves on an
  // answer over the cap.
  base::Status fetchBatch(const base::Context& ctx, const std::vector<std::string>& ids,
                          provider::PartialFetch& out);
  // One message too large for an answer with its body values.
  base::Result<provider::Message> fetchAlone(const base::Context& ctx, const std::string& id);
  // The calendar part's blob fetched into `m` when it came without text.
  void completeCalendar(const base::Context& ctx, provider::Message& m);
  base::Result<EnvelopeAnswer> queryEnvelopes(const base::Context& ctx, const JSON& filter,
                                              std::string_view anchor, int64_t position,
                                              int64_t limit);

 private:
  Adapter() = default;

  std::unique_ptr<Client> client_;
  std::string accountID_;
  std::string email_;
};

// The error rules of the exchange: "jmap <op>: <err>", with
// ErrAuthenticationFailed wrapped first when isAuthError holds.
base::Error wrapError(std::string_view op, const base::Error& err);
// A 401 answer (whatever its body), a problem record with status 401, or
// the session's refusal ("couldn't authenticate").
bool isAuthError(const base::Error& err);

// The answer readers: the first response of the expected kind, or the first
// method error ("jmap method error: <type>"), whichever comes first.
// firstResponse is their common walk: "jmap: no <name> in response" when
// there is neither. methodErrorOf is the error of one "error" response.
base::Error methodErrorOf(const Invocation& inv);
base::Result<const JSON*> firstResponse(const std::vector<Invocation>& answer,
                                        std::string_view name);
base::Result<JSON> firstMailboxGet(const std::vector<Invocation>& answer);
base::Result<std::string> firstMailboxSet(const std::vector<Invocation>& answer,
                                          std::string_view creationID);
base::Result<JSON> firstEmailQuery(const std::vector<Invocation>& answer);
base::Result<JSON> firstEmailGet(const std::vector<Invocation>& answer);
base::Result<std::string> firstEmailImport(const std::vector<Invocation>& answer,
                                           std::string_view creationID);
base::Result<JSON> firstIdentityGet(const std::vector<Invocation>& answer);
base::Status checkEmailSubmissionSet(const std::vector<Invocation>& answer,
                                     std::string_view creationID);
base::Status checkEmailSet(const std::vector<Invocation>& answer);
base::Result<provider::Changes> mapChanges(const std::vector<Invocation>& answer);

// The state request: "Email/get" with "accountId" and "ids": [] always
// written, so the answer holds the state and no email.
Call emailStateGet(std::string_view accountID);

// Mapping of one Email (fetch.cpp).
provider::Message mapEmail(const JSON& email);
std::string htmlBodyValue(const JSON& email);
std::string bodyValue(const JSON& email);
std::string firstMessageID(const JSON& email);
std::vector<model::Address> mapAddresses(const JSON& list);
std::string normalizeContentID(std::string_view cid);

// Actions and sending (actions.cpp).
JSON actionPatch(std::string_view kind, std::string_view addID,
                 const std::vector<std::string>& removeIDs);
JSON submissionRecipients(const provider::OutgoingMessage& message);
std::string domainOf(std::string_view address);

// Search (search.cpp).
JSON jmapFieldFilter(std::string_view value, const model::SearchField& field,
                     std::string_view folderID);
JSON jmapSearchFilter(std::string_view query, const model::SearchField& field,
                      std::string_view folderID);
JSON envelopeFilter(const std::vector<std::string>& excluded, const provider::EnvelopeQuery& query);
provider::Envelope envelopeFromEmail(const JSON& email);

// The receivedAt sort of every listing: newest first.
JSON newestFirst();

}  // namespace varlo::jmap
