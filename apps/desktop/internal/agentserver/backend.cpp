/*
 * Puts the app's services and stores behind the small interfaces that a Backend holds. Most
 * adapters forward a call unchanged; the search, lookup and draft probe classes add steps of their
 * own. newAgentBackend wires them up: the adapters that read the database directly get the
 * read-only handle, while the draft ledger and the activity recorder get the read-write one.
 * Handles and services come in as borrowed pointers, so they must outlive the Backend and its
 * copies, which share the same adapters.
 */
#include "internal/agentserver/backend.h"

#include "internal/agentserver/activity.h"
#include "internal/repo/agent_activities.h"
#include "internal/repo/agent_drafts.h"
#include "internal/repo/drafts.h"
#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/outbox.h"
#include "internal/service/accounts/contacts.h"
#include "internal/service/reading/search.h"
#include "internal/service/reading/sidebar.h"
#include "internal/service/reading/threads.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::agentserver {
namespace {

// Calls the given function for each List and keeps no copy of the accounts here. The function must
// be set, because calling an empty std::function throws.
class accountsAdapter final : public AccountLister {
 public:
  explicit accountsAdapter(std::function<base::Result<std::vector<model::Account>>()> list)
      : list_(std::move(list)) {}
  base::Result<std::vector<model::Account>> List() override { return list_(); }

 private:
  std::function<base::Result<std::vector<model::Account>>()> list_;
};

class foldersAdapter final : public FolderLister {
 public:
  // The callback handed to Mailbox does nothing; this adapter uses the service only to list
  // folders.
  foldersAdapter(db::DB& ro, service::CtxFn ctx) : mailbox_(ro, std::move(ctx), [](int) {}) {}
  base::Result<std::vector<model::Folder>> Folders(const std::string& account_id) override {
    return mailbox_.Folders(account_id);
  }

 private:
  service::Mailbox mailbox_;
};

// Asks the borrowed service on each call and stores no levels itself, so there is no second copy
// here to keep in step with a changed setting.
class accessAdapter final : public AccessLevels {
 public:
  explicit accessAdapter(service::Agents& agents) : agents_(&agents) {}
  base::Result<std::map<std::string, std::string>> AgentAccessLevels() override {
    return agents_->AgentAccessLevels();
  }

 private:
  service::Agents* agents_;
};

class threadsAdapter final : public ThreadReader {
 public:
  threadsAdapter(db::DB& ro, service::CtxFn ctx, service::SyncRunner* runner)
      : threads_(ro, ro, std::move(ctx), runner, nullptr), runner_(runner) {}
  base::Status FetchMessageBody(const std::string& message_id) override {
    // Fetching a body is the one call refused without a runner, and it is refused before the
    // service is reached; Get and List go through either way.
    if (runner_ == nullptr) return base::Error::New("no sync runner to fetch the message");
    return threads_.FetchMessageBody(message_id);
  }
  base::Result<service::ThreadDetail> Get(const std::string& thread_id) override {
    return threads_.Get(thread_id);
  }
  base::Result<std::vector<repo::ThreadListItem>> List(
      const service::ThreadListInput& input) override {
    return threads_.List(input);
  }

 private:
  service::Threads threads_;
  service::SyncRunner* runner_;
};

// A fresh Search service per call, so agent searches never cancel each
// other or the window's own searches.
class agentSearch final : public MailSearcher {
 public:
  agentSearch(
      db::DB& ro, service::CtxFn ctx, service::SyncRunner* runner,
      std::function<base::Result<std::vector<repo::ThreadListItem>>(const ServerSearchInput&)>
          server)
      : ro_(&ro), ctx_(std::move(ctx)), runner_(runner), server_(std::move(server)) {}
  base::Result<std::vector<repo::ThreadListItem>> Local(
      const service::SearchInput& input) override {
    // The context function is copied into the temporary and not moved, since the next call needs
    // it again. The temporary lives to the end of this statement, so it outlasts the search
    // itself.
    return service::Search(*ro_, ctx_, runner_).Local(input);
  }
  base::Result<std::vector<repo::ThreadListItem>> Server(const ServerSearchInput& input) override {
    // The server search function is optional. Calling an empty one would throw, so its absence is
    // turned into an ordinary error that the request can answer with; local searches still work.
    if (!server_) return base::Error::New("server search is not available");
    return server_(input);
  }

 private:
  db::DB* ro_;
  service::CtxFn ctx_;
  service::SyncRunner* runner_;
  std::function<base::Result<std::vector<repo::ThreadListItem>>(const ServerSearchInput&)> server_;
};

class contactsAdapter final : public ContactSuggester {
 public:
  contactsAdapter(db::DB& ro, service::CtxFn ctx) : contacts_(ro, std::move(ctx)) {}
  base::Result<std::vector<model::Address>> Suggest(const std::string& account_id,
                                                    const std::string& query, int limit) override {
    return contacts_.Suggest(account_id, query, limit);
  }

 private:
  service::Contacts contacts_;
};

class agentLookup final : public Lookup {
 public:
  agentLookup(db::DB& ro, service::CtxFn ctx) : folders_(ro), messages_(ro), ctx_(std::move(ctx)) {}
  base::Result<std::string> AttachmentAccount(const std::string& attachment_id) override {
    // Made for each call and passed to both queries below, so the two steps run under the same
    // context.
    base::Context c = service::shellContext(ctx_);
    model::Attachment a = TRY(messages_.GetAttachment(c, attachment_id));
    // Goes from attachment to message to account: the first query supplies the message id, and the
    // second gives a pair whose second half is returned. An error from either is passed on, so a
    // failed lookup does not turn into an empty account id.
    return TRY(messages_.ProviderAndAccount(c, a.MessageID)).second;
  }
  base::Result<std::string> FolderAccount(const std::string& folder_id) override {
    return TRY(folders_.Get(service::shellContext(ctx_), folder_id)).AccountID;
  }

 private:
  repo::Folders folders_;
  repo::Messages messages_;
  service::CtxFn ctx_;
};

// The store's view of a draft: whether it exists and whether a send of it
// is pending, from the draft and outbox stores on the read-only handle.
class draftProbe final : public DraftProbe {
 public:
  draftProbe(db::DB& ro, service::CtxFn ctx)
      : drafts_(ro), outbox_(ro), messages_(ro), ctx_(std::move(ctx)) {}
  // Inside this class the plain name DraftState means this method, so the struct of the same name
  // has to be written with its namespace.
  base::Result<agentserver::DraftState> DraftState(const std::string& draft_id) override {
    base::Context c = service::shellContext(ctx_);
    auto d = drafts_.Get(c, draft_id);
    if (!d) {
      // A missing row is an answer, not a failure. Other errors are returned as errors, so a
      // failed read is not mistaken for a draft that has gone.
      if (isNoRows(d.error())) return agentserver::DraftState{.State = "gone"};
      return d.error();
    }
    // Starts from the state "draft", which stands unless a pending send is found below. Recipients
    // adds up the three lists, so two in To and one in Cc give 3, and an address that appears in
    // two lists counts twice.
    agentserver::DraftState out{.State = "draft",
                                .AccountID = d->AccountID,
                                .Recipients = int(d->To.size() + d->Cc.size() + d->Bcc.size()),
                                .Subject = d->Subject};
    // Needs the account id of the row just read, so the draft has to be loaded first. An error
    // here fails the whole probe instead of reporting a plain draft.
    std::optional<repo::OutboxAction> pending =
        TRY(outbox_.PendingSendAction(c, d->AccountID, draft_id));
    if (pending) {
      // With Attempts at 0 the send is "queued" and LastError keeps its default; with 2 it is
      // "retrying" and carries the error stored with the action. Callers can therefore tell a send
      // that has not been tried from one that has failed before.
      out.State = pending->Attempts > 0 ? "retrying" : "queued";
      if (pending->Attempts > 0) out.LastError = pending->LastError;
    }
    return out;
  }
  base::Result<std::pair<std::string, std::string>> MessageThread(
      const std::string& message_id) override {
    return messages_.ThreadAndAccount(service::shellContext(ctx_), message_id);
  }

 private:
  repo::Drafts drafts_;
  repo::Outbox outbox_;
  repo::Messages messages_;
  service::CtxFn ctx_;
};

// Adds no checks or state: arguments, results and errors pass straight through to the borrowed
// Compose service. A new compose operation for agents needs both a method in the Composer
// interface and a forward here.
class composeAdapter final : public Composer {
 public:
  explicit composeAdapter(service::Compose& c) : c_(&c) {}
  base::Result<model::Draft> StartDraft(const service::NewDraftInput& in) override {
    return c_->StartDraft(in);
  }
  base::Result<model::Draft> StartReply(const service::ReplyInput& in) override {
    return c_->StartReply(in);
  }
  base::Result<model::Draft> StartForward(const service::ForwardInput& in) override {
    return c_->StartForward(in);
  }
  base::Result<model::Draft> SaveDraft(const service::SaveDraftInput& in) override {
    return c_->SaveDraft(in);
  }
  base::Result<model::DraftAttachment> AddAttachment(
      const service::AddAttachmentInput& in) override {
    return c_->AddAttachment(in);
  }
  base::Status PushDraft(std::string_view draft_id) override { return c_->PushDraft(draft_id); }
  base::Status Discard(std::string_view draft_id) override { return c_->Discard(draft_id); }
  base::Status SendNow(std::string_view draft_id) override { return c_->SendNow(draft_id); }
  base::Result<std::vector<service::OutboxItem>> ListOutbox() override { return c_->ListOutbox(); }

 private:
  service::Compose* c_;
};

// Forwards to the borrowed Actions service in the same way. The strings that most of these calls
// return are handed back untouched, while MarkRead has only a status to give.
class triageAdapter final : public Triager {
 public:
  explicit triageAdapter(service::Actions& actions) : a_(&actions) {}
  base::Result<std::string> Archive(std::string_view thread_id,
                                    std::string_view viewed_folder_id) override {
    return a_->Archive(thread_id, viewed_folder_id);
  }
  base::Status MarkRead(std::string_view thread_id) override { return a_->MarkRead(thread_id); }
  base::Result<std::string> MarkUnread(std::string_view thread_id) override {
    return a_->MarkUnread(thread_id);
  }
  base::Result<std::string> Move(const service::MoveInput& input) override {
    return a_->Move(input);
  }
  base::Result<std::string> Snooze(std::string_view thread_id, std::string_view wake_at) override {
    return a_->Snooze(thread_id, wake_at);
  }
  base::Result<std::string> Trash(std::string_view thread_id,
                                  std::string_view viewed_folder_id) override {
    return a_->Trash(thread_id, viewed_folder_id);
  }
  base::Result<std::string> Unsnooze(std::string_view thread_id) override {
    return a_->Unsnooze(thread_id);
  }

 private:
  service::Actions* a_;
};

// Takes a reference, so it can be built only where a runner exists. Without one, newAgentBackend
// makes no notifier at all.
class runnerNotifier final : public ChangeNotifier {
 public:
  explicit runnerNotifier(service::SyncRunner& runner) : runner_(&runner) {}
  void NotifyChanged(const std::string& account_id) override { runner_->NotifyChanged(account_id); }

 private:
  service::SyncRunner* runner_;
};

}  // namespace

// The ro, rw and agents pointers are dereferenced unchecked, so they must be set. The compose,
// actions and runner pointers may be null; Compose, Triage and Notify are then left as Backend
// makes them, and a caller must not assume an adapter is there.
Backend newAgentBackend(const AgentBackendDeps& d) {
  Backend b;
  b.Accounts = std::make_shared<accountsAdapter>(d.accounts);
  b.Folders = std::make_shared<foldersAdapter>(*d.ro, d.ctx);
  b.Access = std::make_shared<accessAdapter>(*d.agents);
  b.Threads = std::make_shared<threadsAdapter>(*d.ro, d.ctx, d.runner);
  b.Search = std::make_shared<agentSearch>(*d.ro, d.ctx, d.runner, d.serverSearch);
  b.Contacts = std::make_shared<contactsAdapter>(*d.ro, d.ctx);
  b.Attachments = d.attachments;
  b.Lookup = std::make_shared<agentLookup>(*d.ro, d.ctx);
  // One shared object, so copies of this Backend draw on the same limiter state. The test fixture
  // replaces it after construction to control its clock and its waits.
  b.Limiter = std::make_shared<Limiter>();
  b.Probe = std::make_shared<draftProbe>(*d.ro, d.ctx);
  if (d.compose != nullptr) b.Compose = std::make_shared<composeAdapter>(*d.compose);
  b.Ledger = std::make_shared<repo::AgentDrafts>(*d.rw);
  if (d.actions != nullptr) b.Triage = std::make_shared<triageAdapter>(*d.actions);
  if (d.runner != nullptr) b.Notify = std::make_shared<runnerNotifier>(*d.runner);
  // The shell is passed as a function and not as an object, so the Backend can be built before the
  // window exists and rows can already be stored by then.
  b.Activity = std::make_shared<agentActivityRecorder>(repo::AgentActivities(*d.rw), d.shell);
  return b;
}

}  // namespace varlo::agentserver
