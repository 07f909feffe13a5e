// The provider for Microsoft accounts over Microsoft Graph, with plain HTTP
// requests and JSON bodies under "/me".
//
// Folders are mail folders with roles from Graph's well-known names; the
// state token is a JSON record of a time mark and one delta link per folder.
// Every request asks for immutable ids, so ids survive moves. The HTTP client
// given to the constructors authorises every request; the adapter never sees
// tokens.
//
// Thread-safety: every operation may run concurrently with every other. mu_
// guards the role maps and the delta folder cache; the well-known folder
// resolution holds it across its requests so concurrent first callers wait
// for one resolution. The public replaceable fields are set before use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/jsonfield.h"
#include "internal/base/time.h"
#include "internal/httpx/client.h"
#include "internal/provider/graph/request.h"
#include "internal/provider/provider.h"

namespace varlo::graph {

inline constexpr std::string_view kDefaultEndpoint = "https://graph.microsoft.com/v1.0";

// Graph refuses requests over 4 MB; what the adapter sends stays below.
inline constexpr size_t kMaxRequestBytes = 4'000'000;
// Attachments over 3 MB go up through upload sessions, in chunks under the
// 4 MB a session request may carry.
inline constexpr size_t kUploadSessionMinBytes = 3'000'000;
inline constexpr size_t kUploadChunkBytes = 10 * 320 * 1024;
inline constexpr int kMaxUploadResumes = 3;
// The newest messages of a folder FindByMessageID compares one by one when
// the server's exact match finds nothing.
inline constexpr int kFindRecentMessages = 50;

// Graph's well-known folder names and their roles.
struct WellKnownFolder {
  std::string_view name;
  std::string_view role;
};
inline constexpr WellKnownFolder kWellKnownFolders[] = {
    {"inbox", "inbox"},   {"archive", "archive"},    {"sentitems", "sent"},
    {"drafts", "drafts"}, {"deleteditems", "trash"}, {"junkemail", "spam"},
};

class Adapter : public provider::Provider, public provider::FolderDeltaCacheInvalidator {
 public:
  // At sign-in: asks "/me" for the account's address.
  static base::Result<std::unique_ptr<Adapter>> New(const base::Context& ctx,
                                                    std::shared_ptr<httpx::Doer> http);
  static base::Result<std::unique_ptr<Adapter>> NewWithEndpoint(const base::Context& ctx,
                                                                std::shared_ptr<httpx::Doer> http,
                                                                std::string_view endpoint);
  // For a stored account: no request.
  static std::unique_ptr<Adapter> NewForAccount(std::shared_ptr<httpx::Doer> http,
                                                std::string email);
  static std::unique_ptr<Adapter> NewForAccountWithEndpoint(std::shared_ptr<httpx::Doer> http,
                                                            std::string email,
                                                            std::string_view endpoint);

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
  base::Result<std::vector<std::string>> FindByMessageID(const base::Context& ctx,
                                                         std::string_view message_id,
                                                         std::string_view folder_role) override;
  base::Result<std::vector<std::string>> SearchServer(const base::Context& ctx,
                                                      std::string_view query,
                                                      const model::SearchField& field,
                                                      std::string_view folder_id,
                                                      int limit) override;
  base::Status SendMessage(const base::Context& ctx,
                           const provider::OutgoingMessage& message) override;
  void InvalidateFolderDeltaCache() override;

  const std::string& endpoint() const { return endpoint_; }

  // The request layer (request.h), used by every operation.
  struct Sent {
    Duration delay{};  // non-zero only when the server throttled
    base::Status status;
  };
  Sent send(const base::Context& ctx, const graphRequest& request);
  // send under retryThrottled: how almost every operation talks to Graph.
  base::Status doRequest(const base::Context& ctx, const graphRequest& request);
  base::Status retryThrottled(const base::Context& ctx, const std::function<Sent()>& attempt);
  // send under a read policy; `reset` clears the answer before each attempt.
  base::Status read(const base::Context& ctx, readStats& stats, const std::function<void()>& reset,
                    const readRetry& policy, const graphRequest& request);

  // Replaced by tests.
  base::Clock clock = base::SystemClock();
  std::function<std::string(std::string_view domain)> messageIDFn;
  std::function<base::Status(const base::Context&, Duration)> sleep = sleepContext;
  // Upload sessions' addresses carry their own authorisation and refuse a
  // bearer token beside it: the client without one. The adapter's own
  // client until set.
  std::shared_ptr<httpx::Doer> uploadHTTP;

  // Internal, reached by the package's own parts and tests.
  base::Result<std::map<std::string, std::string>> resolveWellKnownRoles(const base::Context& ctx);
  base::Result<std::string> folderIDForRole(const base::Context& ctx, std::string_view role);
  base::Result<std::vector<provider::Folder>> foldersForDelta(const base::Context& ctx);
  base::Result<std::string> baselineDeltaLink(const base::Context& ctx, std::string_view folder_id);
  struct DeltaEntry {
    std::string id;
    std::string receivedDateTime;
    bool removed = false;
  };
  struct DeltaWalk {
    std::string deltaLink;
    std::vector<DeltaEntry> entries;
  };
  base::Result<DeltaWalk> walkDelta(const base::Context& ctx, const std::string& link);
  base::Result<std::vector<provider::Message>> fetchBatch(const base::Context& ctx,
                                                          const std::vector<std::string>& ids);
  std::optional<provider::CalendarPart> fetchCalendarPart(const base::Context& ctx,
                                                          std::string_view message_id);
  base::Status applyToMessage(const base::Context& ctx, std::string_view id, std::string_view kind,
                              std::string_view destination);
  base::Result<std::string> buildMIME(const provider::OutgoingMessage& message) const;
  base::Result<std::string> buildMIME(const provider::OutgoingMessage& message,
                                      const std::string& message_id) const;
  // A message too large for one request: created as a draft from its MIME
  // with the attachments that fit, the others added one request each or,
  // over kUploadSessionMinBytes, through upload sessions; then sent. A send
  // that fails removes that draft again. One stopped part way (its context
  // cancelled, its Message-ID chosen by the outbox) leaves it in Drafts: the
  // next attempt finds it by the Message-ID and adds only the attachments it
  // lacks, so no second message or attachment is stored and no half-made
  // draft stays behind.
  base::Status sendLarge(const base::Context& ctx, const provider::OutgoingMessage& message,
                         const std::string& message_id);
  // Deletes the message `id` made by a failed send while it is still a
  // draft; failures are logged only.
  void removeUnsent(const base::Context& ctx, const std::string& id);
  // How a large message goes out: the MIME of the message with the
  // attachments that ride in it, those posted one request each, and those
  // uploaded in sessions.
  struct largeSend {
    std::string mime;
    std::vector<const provider::OutgoingAttachment*> inlined, posted, sessions;
  };
  base::Result<largeSend> planLargeSend(const provider::OutgoingMessage& message,
                                        const std::string& message_id) const;
  // The message an earlier attempt made, with the attachments it holds that
  // did not ride in the MIME; none when there is none. Extra copies are
  // deleted.
  base::Result<std::pair<std::string, std::multiset<std::string>>> earlierSend(
      const base::Context& ctx, const provider::OutgoingMessage& message, const largeSend& plan);
  // Adds the attachments the message does not hold yet, then sends it.
  base::Status finishLargeSend(const base::Context& ctx, const std::string& id,
                               const largeSend& plan, std::multiset<std::string> held);
  // The names of the attachments a message holds, one entry per attachment.
  base::Result<std::multiset<std::string>> attachmentNames(const base::Context& ctx,
                                                           std::string_view message_id);
  base::Status uploadAttachment(const base::Context& ctx, std::string_view message_id,
                                const provider::OutgoingAttachment& attachment);
  base::Result<std::vector<JSON>> listConversation(const base::Context& ctx,
                                                   std::string_view conversation_id,
                                                   std::string_view fields, readStats& stats);
  base::Result<std::vector<std::string>> stableHitIDs(const base::Context& ctx,
                                                      const std::vector<JSON>& rows);

 private:
  Adapter(std::shared_ptr<httpx::Doer> http, std::string email, std::string_view endpoint);

  base::Status walkFolders(const base::Context& ctx, const std::string& path,
                           const std::string& parent_id,
                           const std::map<std::string, std::string>& roles,
                           std::vector<provider::Folder>& out, int depth);
  // What the rounds of one batch fetch collect, by position in its ids.
  struct batchFetch {
    std::vector<std::optional<provider::Message>> got;
    std::vector<bool> events;
    std::vector<size_t> again;  // throttled this round
    Duration delay{};           // the longest wait they asked for
    std::optional<base::Error> againErr;
  };
  // One $batch of the `pending` positions of `ids`.
  base::Status fetchBatchOnce(const base::Context& ctx, const std::vector<std::string>& ids,
                              const std::vector<size_t>& pending, batchFetch& state);

  std::shared_ptr<httpx::Doer> http_;
  std::string endpoint_;
  std::string email_;

  std::mutex mu_;
  std::optional<std::map<std::string, std::string>> rolesByFolderID_;
  std::map<std::string, std::string> folderIDByRole_;
  std::optional<std::vector<provider::Folder>> deltaFolders_;
  base::Time deltaFoldersAt_{};
};

// JSON field readers that take a missing or mistyped field as empty.
using base::ArrayField;
using base::BoolField;
using base::IntField;
using base::ObjectField;
using base::StringField;
// Whether `key` holds an object, even an empty one (a removal mark).
bool hasObject(const JSON& obj, std::string_view key);

// The domain of an address for a Message-ID; "localhost" without one.
std::string domainOf(std::string_view address);

}  // namespace varlo::graph
