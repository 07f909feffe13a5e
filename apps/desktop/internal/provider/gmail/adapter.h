// The provider for Google accounts over the Gmail REST API.
//
// Folders are labels (the system labels INBOX, SENT, DRAFT, TRASH and SPAM,
// and every user label); the virtual archive folder is mail without any of
// them and exists only as a search. The state token is a Gmail history id in
// decimal. Every request goes through an HTTP client that authorises it with
// the account's token; the adapter never sees tokens.
//
// Thread-safety: an Adapter does not change after construction; every
// operation may run concurrently with every other. Fetches run up to ten
// requests at once on tasks of their own and end them before returning.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/httpx/client.h"
#include "internal/provider/gmail/api.h"
#include "internal/provider/provider.h"

namespace varlo::gmail {

// The system labels that are folders, with their roles and names.
struct LabelRole {
  std::string_view id;
  std::string_view role;
  std::string_view name;
};
inline constexpr LabelRole kLabelRoles[] = {
    {"INBOX", "inbox", "Inbox"}, {"SENT", "sent", "Sent"}, {"DRAFT", "drafts", "Drafts"},
    {"TRASH", "trash", "Trash"}, {"SPAM", "spam", "Spam"},
};
// The role of a system label that is a folder; nullptr for any other id.
const LabelRole* labelRole(std::string_view id);
bool isHiddenLabel(std::string_view id);

// The Gmail search for the virtual archive folder.
inline constexpr std::string_view kArchiveQuery =
    "-in:inbox -in:sent -in:draft -in:trash -in:spam -in:chats has:nouserlabels";

// The largest message Gmail takes, sent or saved.
inline constexpr size_t kMaxMessageBytes = 35u << 20;
// Up to this size a message goes up in one multipart request; above it in a
// resumable session (Gmail's own line between the two kinds of upload).
inline constexpr size_t kSimpleUploadBytes = 5u << 20;
// A resumable session's chunk: a multiple of the 256 KiB Gmail requires.
inline constexpr size_t kUploadChunkBytes = 8u << 20;
inline constexpr int kMaxUploadResumes = 3;

struct Options {
  std::string base_url{kDefaultBaseURL};
  Throttling throttling;
};

class Adapter : public provider::Provider, public provider::ResumableSender {
 public:
  // For a signed-in account: no request.
  static base::Result<std::unique_ptr<Adapter>> NewForAccount(const base::Context& ctx,
                                                              std::shared_ptr<httpx::Doer> http,
                                                              std::string email,
                                                              const Options& options = {});
  // At sign-in: asks the server for the account's address.
  static base::Result<std::unique_ptr<Adapter>> New(const base::Context& ctx,
                                                    std::shared_ptr<httpx::Doer> http,
                                                    const Options& options = {});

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
  base::Status SendResumable(const base::Context& ctx, const provider::OutgoingMessage& message,
                             std::string_view resume,
                             const std::function<void(const std::string&)>& started) override;
  base::Result<std::vector<std::string>> FindByMessageID(const base::Context& ctx,
                                                         std::string_view message_id,
                                                         std::string_view folder_role) override;

  // The RFC 5322 bytes of a message as Gmail takes them (Bcc included).
  base::Result<std::string> buildMIME(const provider::OutgoingMessage& message) const;
  // The same in unpadded base64url, as the "raw" of a message resource.
  base::Result<std::string> buildRaw(const provider::OutgoingMessage& message) const;

  // Replaced by tests.
  base::Clock clock = base::SystemClock();
  std::function<std::string(std::string_view domain)> messageIDFn;

 private:
  Adapter(Service service, std::string email);

  base::Result<std::optional<provider::Folder>> findFolderByName(const base::Context& ctx,
                                                                 std::string_view name);
  base::Result<std::string> fetchBodyAttachment(const base::Context& ctx,
                                                std::string_view message_id,
                                                std::string_view attachment_id);
  // A resumable upload session: the address of one to go on in ("" for
  // none), and who learns the address of the one opened.
  struct uploadSession {
    std::string_view resume;
    const std::function<void(const std::string&)>* started;  // may be null
  };
  // Uploads `mime` as message/rfc822 to the upload endpoint of `path`
  // with `metadata` as the resource around it; the answer. Errors wrapped
  // by wrapError(op). A message large enough for a resumable session goes
  // on in `session.resume` while the server knows it.
  base::Result<JSON> uploadMessage(const base::Context& ctx, std::string_view op,
                                   std::string_view method, std::string_view path,
                                   const JSON& metadata, const std::string& mime,
                                   uploadSession session = {});
  // The resumable session's part of uploadMessage: `mime` goes to the
  // session a chunk per request, resuming from what the session holds when
  // a chunk is cut off on the way, or from the start when `ask_first`.
  base::Result<JSON> uploadInChunks(const base::Context& ctx, std::string_view op,
                                    const std::string& session, const std::string& mime,
                                    bool ask_first);
  base::Result<provider::Message> fetchOne(const base::Context& ctx, const std::string& id,
                                           bool* gone);

  Service service_;
  std::string email_;
};

}  // namespace varlo::gmail
