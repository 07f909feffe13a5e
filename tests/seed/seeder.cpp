/*
 * Fills an empty profile from a Plan and returns a JSON summary of what it should now hold.
 * Accounts, folders and settings are stored first; then worker threads expand and sanitise the
 * planned threads in batches, while the calling thread stores them in plan order through the sync
 * engine, as fetched mail would be. As the records pass, a Tally works out the expected counts
 * from the records themselves, never from the database, so the summary can be checked against it.
 * Drafts come after the mail, because replies look up stored messages and add to the same Tally.
 */
#include "tests/seed/seeder.h"

#include <time.h>
#include <algorithm>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/idgen/idgen.h"
#include "internal/localstorage/files.h"
#include "internal/model/folder.h"
#include "internal/model/provider_id.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/accounts.h"
#include "internal/repo/attachment_copies.h"
#include "internal/repo/draft_mirrors.h"
#include "internal/repo/drafts.h"
#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/outbox.h"
#include "internal/repo/remote_image_permissions.h"
#include "internal/repo/settings.h"
#include "internal/repo/snoozes.h"
#include "internal/service/attachments/attachments.h"
#include "internal/service/compose/compose.h"
#include "internal/sync/engine.h"
#include "internal/sync/outbox.h"

namespace varlo::seed {

namespace {

using nlohmann::ordered_json;

// The most messages one FetchAndStore stores: one transaction each.
constexpr int kBatchMessages = 400;

// A provider whose FetchMessages answers the batch being stored; the rest
// of the contract is the fake's (never reached while seeding).
class BatchProvider : public providertest::FakeProvider {
 public:
  explicit BatchProvider(std::string email) : FakeProvider(std::move(email)) {}

  // The pointer is borrowed: the vector has to live until the FetchAndStore call that reads it has
  // returned.
  void SetBatch(std::vector<provider::Message>* batch) { batch_ = batch; }

  base::Result<std::vector<provider::Message>> FetchMessages(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    if (ctx.Err()) return *ctx.Err();
    // Only the number of ids is compared, so the caller must pass ids in the order of the batch.
    // Handing the batch over leaves the vector empty, so a second fetch of the same ids ends in
    // this error instead of storing blank records.
    if (batch_ == nullptr || batch_->size() != ids.size()) {
      return base::Error::New("seed: fetch outside a batch");
    }
    return std::move(*batch_);
  }

 private:
  std::vector<provider::Message>* batch_ = nullptr;
};

// A half-open range of plan.Threads, from FirstThread up to but not including EndThread, all
// belonging to one account.
struct Batch {
  int Account = 0;
  size_t FirstThread = 0;
  size_t EndThread = 0;
};

// Looks up text keys by string_view without copying the text.
struct TextHash {
  using is_transparent = void;
  // With is_transparent here and equal_to<> in the map, find accepts a string_view directly.
  // Without either of them each lookup would have to build a std::string from a whole HTML body.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SanitizedMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// A batch written and read back, ready to store.
struct Expanded {
  // The messages of all threads in one flat list, in plan order; Seed splits it again by each
  // thread's Size. When Err is set the other members are only partly filled and must not be
  // stored.
  std::vector<SeededMessage> Messages;
  SanitizedMap Sanitized;  // fetched HTML -> stored HTML
  std::optional<base::Error> Err;
};

// Cuts the plan greedily and never splits a thread. With sizes 300, 90 and 20, the first two make
// 390 and fit; the third would make 410, above 400, so it opens the next batch. A change of
// account also closes a batch, because one FetchAndStore call serves one account.
std::vector<Batch> MakeBatches(const Plan& plan) {
  std::vector<Batch> out;
  Batch cur;
  int messages = 0;
  for (size_t i = 0; i < plan.Threads.size(); ++i) {
    const ThreadPlan& t = plan.Threads[i];
    // The first condition keeps a batch from being closed while empty. A thread larger than the
    // limit therefore gets a batch of its own instead of being refused.
    if (i > cur.FirstThread && (t.Account != cur.Account || messages + t.Size > kBatchMessages)) {
      cur.EndThread = i;
      out.push_back(cur);
      cur = Batch{t.Account, i, i};
      messages = 0;
    }
    // Needed for the very first batch, whose account is still the default 0; later ones get theirs
    // when they are opened.
    if (i == cur.FirstThread) cur.Account = t.Account;
    messages += t.Size;
  }
  // The loop closes a batch only when another thread follows, so the last one is added here. An
  // empty plan gives no batches.
  if (cur.FirstThread < plan.Threads.size()) {
    cur.EndThread = plan.Threads.size();
    out.push_back(cur);
  }
  return out;
}

// Runs on a worker and touches nothing shared except the immutable plan, so it needs no lock. It
// stops at the first thread that fails and returns the error inside the result, where the consumer
// finds it in batch order.
Expanded Expand(const Plan& plan, const Batch& b) {
  Expanded e;
  for (size_t i = b.FirstThread; i < b.EndThread; ++i) {
    auto messages = ExpandThread(plan, plan.Threads[i]);
    if (!messages) {
      e.Err = base::Errorf("seed: write thread %d of account %d: %w", plan.Threads[i].Index,
                           plan.Threads[i].Account, messages.error());
      return e;
    }
    for (auto& m : *messages) {
      // Identical bodies within a batch are sanitised once. This has to happen before the message
      // is moved into the result below, which takes its HTML along.
      if (!m.Record.HTML.empty() && !e.Sanitized.contains(m.Record.HTML)) {
        e.Sanitized.emplace(m.Record.HTML, sync::SanitizeFetchedHTML(m.Record.HTML));
      }
      e.Messages.push_back(std::move(m));
    }
  }
  return e;
}

// Runs Expand on `jobs` workers, at most a few batches ahead of the
// consumer, and hands the results over in batch order.
class Pipeline {
 public:
  // Keeps references to the plan and the batches, so both must outlive it. At least one job is
  // needed, or Take would wait forever.
  Pipeline(const Plan& plan, const std::vector<Batch>& batches, int jobs)
      : plan_(plan), batches_(batches), results_(batches.size()) {
    // The window bounds how many expanded batches are in memory: 4 jobs give 8, and a single job
    // gives 2.
    window_ = static_cast<size_t>(std::max(2, jobs * 2));
    for (int i = 0; i < jobs; ++i) workers_.emplace_back([this] { Work(); });
  }
  // Also ends the work early when Seed returns on an error. Idle workers wake up and leave; a busy
  // one finishes its current batch first.
  ~Pipeline() {
    {
      // Setting the flag under the lock prevents a lost wake-up: a worker cannot test the flag,
      // miss the notification and then go to sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }  // the jthreads join

  // Blocks until batch i is ready. Meant for one consumer that asks for 0, 1, 2 and so on: each
  // slot can be taken once, and a second request for the same batch would wait forever.
  Expanded Take(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return results_[i].has_value(); });
    Expanded e = std::move(*results_[i]);
    // Frees the slot at once, so memory is held only for batches inside the window.
    results_[i].reset();
    consumed_ = i + 1;
    // Workers and consumer wait on the same condition variable with different conditions, so all
    // must be woken; waking just one could pick a thread that still cannot continue.
    cv_.notify_all();
    return e;
  }

 private:
  void Work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu_);
        // With a window of 4 and nothing consumed, batches 0 to 3 can be claimed, and batch 4 only
        // after Take(0) has returned. Without the limit fast workers could expand the whole plan
        // into memory.
        cv_.wait(lock,
                 [&] { return stop_ || next_ >= batches_.size() || next_ < consumed_ + window_; });
        if (stop_ || next_ >= batches_.size()) return;
        i = next_++;
      }
      // Runs without the lock, which is what lets the workers expand in parallel. The lock below
      // is taken only to publish the result and is released at the end of this loop pass, before
      // the next claim locks again.
      Expanded e = Expand(plan_, batches_[i]);
      std::lock_guard lock(mu_);
      results_[i] = std::move(e);
      cv_.notify_all();
    }
  }

  const Plan& plan_;
  const std::vector<Batch>& batches_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Expanded>> results_;
  // The next unclaimed batch. Like consumed_, stop_ and the result slots, it is read and written
  // only under mu_ once the workers run.
  size_t next_ = 0;
  size_t consumed_ = 0;
  size_t window_ = 2;
  bool stop_ = false;
  // Declared last so that it is destroyed first: the threads are joined while the mutex, the
  // condition variable and the results still exist.
  std::vector<std::jthread> workers_;
};

// What the sidebar must show for one folder.
struct FolderTally {
  // Messages are counted one by one, threads as sets of keys. A thread with three messages here,
  // two of them unread, adds 3 to Messages but one entry each to Threads and Unread.
  int64_t Messages = 0;
  std::set<std::string> Threads;
  std::set<std::string> Unread;
};

// Sets of thread keys keep a thread from being counted again for each message.
// KindThreadsOutsideBins holds the threads with at least one message outside Trash and Spam, which
// is the figure the search probes report.
struct Tally {
  std::map<std::string, FolderTally> Folders;  // by local folder id
  std::map<int, std::set<std::string>> AccountThreads;
  std::map<int, int64_t> AccountMessages;
  std::map<ThreadKind, std::set<std::string>> KindThreads;
  std::map<ThreadKind, std::set<std::string>> KindThreadsOutsideBins;
  int64_t Messages = 0, Unread = 0, Flagged = 0, Attachments = 0, CachedFiles = 0;
};

// Processor time of the calling thread alone, so the workers' share is not included. Only the
// difference between two calls on the same thread is useful.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Archive is left out on purpose of the test in LocalFolders: a message with none of these roles
// is what counts as archived there.
bool IsMailboxRole(std::string_view role) {
  return role == model::kRoleInbox || role == model::kRoleSent || role == model::kRoleDrafts ||
         role == model::kRoleTrash || role == model::kRoleSpam || role == model::kRoleCustom;
}

// The local folders the engine gives a stored record, and whether it sits
// in Trash or Spam.
std::vector<const FolderSpec*> LocalFolders(const AccountSpec& a, const provider::Message& r) {
  std::vector<const FolderSpec*> out;
  // A folder id the account has no folder for is skipped without an error.
  for (const auto& pid : r.FolderProviderIDs) {
    if (const FolderSpec* f = a.FolderByProviderID(pid)) out.push_back(f);
  }
  // Gmail expresses archived mail by the absence of a mailbox label, so such a record is given the
  // archive folder here. A message labelled with the inbox does not get it. The plan must give
  // every Gmail account an archive folder, because Count dereferences the entry.
  if (a.Account.Kind == model::kKindGmail) {
    bool labelled = std::any_of(out.begin(), out.end(),
                                [](const FolderSpec* f) { return IsMailboxRole(f->Role); });
    if (!labelled) out.push_back(a.FolderByProviderID(a.Archive));
  }
  return out;
}

void Count(Tally& tally, const AccountSpec& a, const ThreadPlan& t, const SeededMessage& m) {
  const provider::Message& r = m.Record;
  // The account id is part of the key, so equal provider thread ids in two accounts stay two
  // threads.
  std::string thread = a.Account.ID + "\n" + r.ThreadProviderID;
  auto folders = LocalFolders(a, r);
  bool binned = std::any_of(folders.begin(), folders.end(), [](const FolderSpec* f) {
    return f->Role == model::kRoleTrash || f->Role == model::kRoleSpam;
  });
  for (const FolderSpec* f : folders) {
    bool bin = f->Role == model::kRoleTrash || f->Role == model::kRoleSpam;
    // A message in Trash or Spam counts only there. One that is in both Trash and a custom folder
    // adds nothing to the custom folder's figures.
    if (binned && !bin) continue;
    FolderTally& ft = tally.Folders[f->ID];
    ++ft.Messages;
    ft.Threads.insert(thread);
    if (r.Unread) ft.Unread.insert(thread);
  }
  tally.AccountThreads[t.Account].insert(thread);
  ++tally.AccountMessages[t.Account];
  tally.KindThreads[t.Kind].insert(thread);
  if (!binned) tally.KindThreadsOutsideBins[t.Kind].insert(thread);
  ++tally.Messages;
  tally.Unread += r.Unread;
  tally.Flagged += r.Flagged;
  tally.Attachments += static_cast<int64_t>(r.Attachments.size());
}

// Writes every attachment of the batch into the local cache and records it,
// as a download through the attachments service would.
base::Status CacheFiles(const base::Context& ctx, db::DB& db, const std::string& data_dir,
                        const AccountSpec& a, const std::vector<std::string>& provider_ids,
                        const std::vector<SeededMessage>& messages, int64_t& cached) {
  // The provider ids are passed separately because Seed has already moved the records out of the
  // messages, leaving their Files. Entry i of one list must belong to entry i of the other. A
  // rollback undoes the rows but not files already written.
  return db::WithTx(ctx, db, db::Durability::kRelaxed, [&](db::Tx& tx) -> base::Status {
    repo::Messages store(tx);
    repo::AttachmentCopies copies(tx);
    for (size_t i = 0; i < messages.size(); ++i) {
      const SeededMessage& m = messages[i];
      if (m.Files.empty()) continue;
      // Local ids are random and exist only once the engine has stored the mail, so the message is
      // found again by its provider id.
      std::string id = TRY(store.IDByProvider(ctx, a.Account.ID, provider_ids[i]));
      for (const model::Attachment& row : TRY(store.ListAttachments(ctx, id))) {
        auto file = std::find_if(m.Files.begin(), m.Files.end(),
                                 [&](const auto& f) { return f.first == row.ProviderPartID; });
        if (file == m.Files.end()) continue;
        // The attachment's row id is a directory of its own, so two files with the same name never
        // overwrite each other.
        std::filesystem::path dir =
            std::filesystem::path(data_dir) / "attachments" / a.Account.ID / row.ID;
        std::string path = (dir / service::sanitizeAttachmentFilename(row.Filename)).string();
        TRY(localstorage::MakePrivateDirectory(dir.string()));
        TRY(localstorage::WritePrivateFile(path, file->second));
        // Recorded only after the file is written, so no row points to a path whose write failed.
        TRY(copies.Record(ctx, row.ID, path, static_cast<int64_t>(file->second.size())));
        ++cached;
      }
    }
    return base::Ok();
  });
}

base::Status SeedAccounts(const base::Context& ctx, db::DB& db, const Plan& plan,
                          const ProfileSettings& settings) {
  // One transaction for all accounts and settings: an error anywhere leaves none of them, and the
  // profile still counts as empty for another run.
  return db::WithTx(ctx, db, [&](db::Tx& tx) -> base::Status {
    repo::Accounts accounts(tx);
    repo::Folders folders(tx);
    repo::Settings store(tx);
    ordered_json order = ordered_json::array();
    for (const AccountSpec& a : plan.Accounts) {
      TRY(accounts.Insert(ctx, a.Account));
      if (a.IMAP) TRY(accounts.SetIMAPSettings(ctx, a.Account.ID, *a.IMAP));
      ordered_json hidden = ordered_json::array();
      // Parents first: a sub-folder names its parent's local id.
      for (const FolderSpec& f : a.Folders) {
        model::Folder row;
        row.ID = f.ID;
        row.AccountID = a.Account.ID;
        row.ProviderID = f.ProviderID;
        row.Name = f.Name;
        row.Role = f.Role;
        // The parent is looked up in the same account and dereferenced, so the plan must list
        // every parent it names.
        if (!f.ParentProviderID.empty())
          row.ParentID = a.FolderByProviderID(f.ParentProviderID)->ID;
        TRY(folders.Upsert(ctx, row));
        if (f.Hidden) hidden.push_back(f.ID);
      }
      TRY(accounts.SetSnoozedFolderProviderID(ctx, a.Account.ID, a.Snoozed));
      if (a.Account.Kind == model::kKindGmail) {
        TRY(accounts.SetSpecialFoldersBackfilled(ctx, a.Account.ID));
      }
      // Without a requested access level neither the accounts nor the global switch further down
      // are touched.
      if (!settings.AgentAccess.empty()) {
        TRY(accounts.SetAgentAccess(ctx, a.Account.ID, settings.AgentAccess));
      }
      // Written even when nothing is hidden, as an empty JSON array.
      TRY(store.Set(ctx, repo::HiddenFolderIDsKey(a.Account.ID), base::EncodeJSON(hidden)));
      if (!a.Signature.empty()) {
        TRY(store.Set(ctx, repo::SignatureKey(a.Account.ID), a.Signature));
      }
      order.push_back(a.Account.ID);
    }
    TRY(store.Set(ctx, repo::kAccountOrderKey, base::EncodeJSON(order)));
    if (!settings.Theme.empty()) TRY(store.Set(ctx, "theme", settings.Theme));
    if (!settings.AgentAccess.empty()) TRY(store.Set(ctx, "agent_access_enabled", "true"));
    // Written after the named settings, so for a key that was also set above the extra value comes
    // last.
    for (const auto& [key, value] : settings.Extra) TRY(store.Set(ctx, key, value));
    return base::Ok();
  });
}

// What a reply draft needs to know about its thread, copied while the records are still at hand.
// LastFrom is the latest sender other than the account's owner, and RFCIDs runs from the first
// message to the last.
struct ThreadRef {
  int Account = 0;
  std::string ThreadProviderID;
  std::string Subject;
  std::string LastRFCID;
  std::string LastProviderID;
  std::vector<std::string> RFCIDs;
  model::Address LastFrom;
};

// Drafts is the sum of the other three: every draft either goes through finish and gets a mirror,
// or belongs to a send that is queued or failed.
struct DraftStats {
  int64_t Drafts = 0, Mirrors = 0, Queued = 0, Failed = 0;
};

// Drafts as the composer leaves them: most uploaded (clean, with a mirror
// under the server's id), some never uploaded (dirty, with a local mirror),
// one with an attached file; and sends waiting in the outbox, queued or
// failed with the error their last attempt gave.
base::Result<DraftStats> SeedDrafts(const base::Context& ctx, db::DB& db, sync::Engine& engine,
                                    const Plan& plan, const std::string& data_dir,
                                    const std::vector<std::optional<ThreadRef>>& reply_to,
                                    Tally& tally) {
  DraftStats stats;
  repo::Drafts drafts(db);
  repo::Outbox outbox(db);
  const std::string now = base::FormatRFC3339(plan.Opts.Now);
  // Scales the extras with the profile. 300 messages give 0, so each account gets one plain draft
  // and each send row one send; 100000 give 5, so six drafts, and 5 / 4 = 1 makes two sends.
  int64_t extra = plan.Opts.Messages / 20000;
  // Runs on across all accounts, so no two uploaded drafts share a number. The large offset added
  // to it below keeps them clear of the numbers of the planned mail.
  int64_t ordinal = 0;
  for (size_t ai = 0; ai < plan.Accounts.size(); ++ai) {
    const AccountSpec& a = plan.Accounts[ai];
    // Each account draws from its own stream, so adding a draft to one account does not change the
    // text of the others.
    Rng rng = Rng(plan.Opts.Seed).Derive(7000 + ai);
    // The signature's paragraph as the compose service writes it, so the
    // composer finds it again when a draft changes account.
    auto signature =
        a.Signature.empty() ? std::string() : "<p>" + service::signatureHtml(a.Signature) + "</p>";
    // Only builds the draft in memory; the caller must store it. The plain text is derived after
    // the signature is appended, so both forms say the same.
    auto make = [&](std::string subject, std::vector<model::Address> to, std::string body_html) {
      model::Draft d;
      d.ID = idgen::New(idgen::kDraft);
      d.AccountID = a.Account.ID;
      d.To = std::move(to);
      d.Subject = std::move(subject);
      d.HTML = body_html + signature;
      d.Text = service::htmlToText(d.HTML);
      return d;
    };
    auto person = [&] {
      Person p = RandomPerson(rng);
      return model::Address{p.Name, p.Email};
    };
    // Mirrors and, for an uploaded draft, the server's ids.
    auto finish = [&](const model::Draft& d, bool uploaded) -> base::Status {
      ++stats.Drafts;
      engine.WriteDraftMirror(ctx, d.ID);
      if (uploaded) {
        // Read back for its stored update time: marking that exact version as pushed is what makes
        // the draft count as clean.
        model::Draft stored = TRY(drafts.Get(ctx, d.ID));
        ++ordinal;
        std::string message_id =
            MessageProviderID(a, a.Drafts, 900000000 + ordinal, plan.Opts.Seed);
        std::string draft_id = DraftProviderID(a, 900000000 + ordinal, plan.Opts.Seed);
        TRY(repo::DraftMirrors(db).MarkPushed(ctx, d.ID, draft_id, message_id, stored.UpdatedAt));
        // Written again now that the server's ids are recorded, so that the mirror follows them.
        engine.WriteDraftMirror(ctx, d.ID);
      }
      ++stats.Mirrors;
      if (const FolderSpec* f = a.FolderByProviderID(a.Drafts)) {
        FolderTally& ft = tally.Folders[f->ID];
        ++ft.Messages;
        // Each draft counts as a thread of its own in the Drafts folder, a reply included. The
        // total of mail messages is left alone, so it still equals what was asked for.
        ft.Threads.insert("draft\n" + d.ID);
      }
      return base::Ok();
    };

    for (int64_t i = 0; i <= extra; ++i) {
      model::Draft d = make("Notes for the " + WorkSubject(rng), {person()},
                            "<p>" + Paragraph(rng, 2) + "</p><p>" + Paragraph(rng, 1) + "</p>");
      if (i == 0 && ai == 1) d.To.clear();  // a draft not yet addressed
      TRY(drafts.Create(ctx, d));
      if (i == 0 && ai == 0) {
        // A file attached in the composer.
        model::DraftAttachment att;
        att.ID = idgen::New(idgen::kDraftAttachment);
        att.DraftID = d.ID;
        att.Filename = "budget-draft.pdf";
        att.MimeType = "application/pdf";
        std::string bytes = MakePDF({"Budget draft", "Not for circulation"});
        att.Size = static_cast<int64_t>(bytes.size());
        auto [folder, file] = service::draftAttachmentPath(data_dir, d.ID, att.ID, att.Filename);
        TRY(localstorage::MakePrivateDirectory(folder));
        att.LocalPath = (std::filesystem::path(folder) / file).string();
        // The bytes are on disk before the attachment row is added, and the row is there before
        // finish writes the mirror.
        TRY(localstorage::WritePrivateFile(att.LocalPath, bytes));
        TRY(drafts.RememberAttachmentOwner(ctx, d.ID, a.Account.ID));
        TRY(drafts.AddAttachment(ctx, att));
      }
      // The first draft of the first account was never uploaded.
      TRY(finish(d, !(i == 0 && ai == 0)));
    }

    // Empty when the account has no conversation in its inbox; then it gets no reply draft.
    if (reply_to[ai]) {
      const ThreadRef& t = *reply_to[ai];
      // The greeting uses the part of the name before the first space, so "Ann Lee" becomes "Ann".
      // Without a space find returns npos and substr keeps the whole name.
      model::Draft d =
          make("Re: " + t.Subject, {t.LastFrom},
               "<p>" + Greeting(rng, t.LastFrom.Name.substr(0, t.LastFrom.Name.find(' '))) +
                   "</p><p>" + Paragraph(rng, 2) + "</p>");
      d.InReplyToMessageID = t.LastRFCID;
      d.References = t.RFCIDs;
      d.ThreadProviderID = t.ThreadProviderID;
      // The reply also needs the local id of the message it answers, which exists only because all
      // mail was stored before this step.
      d.ReplyToMessageID =
          TRY(repo::Messages(db).IDByProvider(ctx, a.Account.ID, t.LastProviderID));
      TRY(drafts.Create(ctx, d));
      TRY(finish(d, true));
    }

    // The outbox: sends of the first, third and fourth account.
    struct Send {
      // A zero-based index into plan.Accounts. With attempts at 0 the send is merely queued and
      // its error text is unused.
      size_t account;
      int attempts;
      const char* error;
    };
    static constexpr Send kSends[] = {
        {0, 0, ""},
        {2, 3, "dial tcp 142.250.27.95:443: i/o timeout"},
        {3, 1, "graph: send mail: HTTP 429: Too many requests"},
        {4, 0, ""},
    };
    for (const Send& s : kSends) {
      if (s.account != ai) continue;
      for (int64_t i = 0; i <= extra / 4; ++i) {
        model::Draft d =
            make(WorkSubject(rng), {person(), person()}, "<p>" + Paragraph(rng, 3) + "</p>");
        // Not passed to finish: a draft being sent gets no mirror and does not count in the Drafts
        // folder.
        TRY(drafts.Create(ctx, d));
        ++stats.Drafts;
        repo::OutboxAction row;
        row.AccountID = a.Account.ID;
        row.Kind = std::string(repo::kOutboxSend);
        row.Payload = repo::sendActionPayload{d.ID}.Encode();
        row.NextAttemptAt = now;
        std::string id = TRY(outbox.Enqueue(ctx, row));
        // Each past attempt is recorded by its own call, with k as the number of earlier failures.
        // Three attempts use backoff steps 0, 1 and 2, all reckoned from the reference time.
        for (int k = 0; k < s.attempts; ++k) {
          TRY(outbox.Fail(ctx, id, s.error, sync::backoffFrom(now, k)));
        }
        ++(s.attempts ? stats.Failed : stats.Queued);
      }
    }
  }
  return stats;
}

// Goes through the enum instead of the map, so every kind appears in a fixed order, with 0 for one
// that has no threads.
ordered_json Names(const std::map<ThreadKind, std::set<std::string>>& by_kind) {
  ordered_json out = ordered_json::object();
  for (int k = 0; k < static_cast<int>(ThreadKind::kCount); ++k) {
    auto it = by_kind.find(static_cast<ThreadKind>(k));
    out[KindName(static_cast<ThreadKind>(k))] = it == by_kind.end() ? 0 : it->second.size();
  }
  return out;
}

}  // namespace

// Each step commits on its own. If a later one fails, the error is returned and the steps already
// committed stay in the database.
base::Result<ordered_json> Seed(const base::Context& ctx, db::DB& db, const Plan& plan,
                                const SeedInput& in) {
  auto start = std::chrono::steady_clock::now();
  // Any existing account stops the run before the first write, so seeded mail is never mixed into
  // a profile in use.
  if (!TRY(repo::Accounts(db).List(ctx)).empty()) return ErrNotEmpty;
  if (auto st = SeedAccounts(ctx, db, plan, in.Settings); !st) {
    return base::Errorf("seed accounts: %w", st.error());
  }

  // The HTML pipeline already ran on the workers; the engine finds its
  // result here (and runs it itself for anything it has not seen).
  const SanitizedMap* sanitized = nullptr;
  // The pointer is captured by reference, so changing the variable in the loop switches the engine
  // to the current batch's results without building a new engine.
  sync::Engine engine(db, [&sanitized](std::string_view html) {
    if (sanitized) {
      if (auto it = sanitized->find(html); it != sanitized->end()) return it->second;
    }
    return sync::SanitizeFetchedHTML(html);
  });
  // The engine reads the plan's reference time instead of the machine's clock, so the times it
  // takes from the clock do not depend on when the tool runs.
  engine.SetClock(base::FixedClock(plan.Opts.Now));

  Tally tally;
  std::vector<std::optional<ThreadRef>> reply_to(plan.Accounts.size());
  std::vector<std::unique_ptr<BatchProvider>> providers;
  for (const AccountSpec& a : plan.Accounts) {
    providers.push_back(std::make_unique<BatchProvider>(a.Account.Email));
  }
  std::vector<repo::Snooze> snoozes;
  double store_seconds = 0, store_cpu_seconds = 0;
  std::vector<Batch> batches = MakeBatches(plan);
  {
    // The inner scope ends the workers before snoozes and drafts are written. The lower bound of 1
    // matters because a pipeline without workers would never deliver a batch.
    Pipeline pipeline(plan, batches, std::max(1, in.Jobs));
    for (size_t bi = 0; bi < batches.size(); ++bi) {
      const Batch& b = batches[bi];
      const AccountSpec& a = plan.Accounts[static_cast<size_t>(b.Account)];
      Expanded e = pipeline.Take(bi);
      if (e.Err) return *e.Err;
      // What the summary and the drafts need is read before the records go
      // to the engine.
      size_t m = 0;
      for (size_t ti = b.FirstThread; ti < b.EndThread; ++ti) {
        const ThreadPlan& t = plan.Threads[ti];
        ThreadRef ref;
        // The index m runs on across the threads of the batch. With sizes 3 and 2, the first
        // thread takes messages 0 to 2 and the second 3 and 4. This relies on ExpandThread
        // returning as many messages as the plan says.
        for (int k = 0; k < t.Size && m < e.Messages.size(); ++k, ++m) {
          const SeededMessage& sm = e.Messages[m];
          Count(tally, a, t, sm);
          ref.ThreadProviderID = sm.Record.ThreadProviderID;
          // The first subject is kept, so the reply draft adds its "Re: " to the original and not
          // to a later reply.
          if (ref.Subject.empty()) ref.Subject = sm.Record.Subject;
          ref.RFCIDs.push_back(sm.Record.MessageID);
          ref.LastRFCID = sm.Record.MessageID;
          ref.LastProviderID = sm.Record.ProviderID;
          // The owner's own messages are passed over, or the draft could end up addressed to the
          // account itself.
          if (!sm.FromMe && !sm.Record.From.empty()) ref.LastFrom = sm.Record.From.front();
        }
        // Each account's first inbox conversation gets a reply draft.
        bool conversation = t.Kind == ThreadKind::kConversation && t.Folder == a.Inbox;
        auto& chosen = reply_to[static_cast<size_t>(t.Account)];
        if (conversation && !chosen) chosen = ref;
        if (!t.WakeAt.empty()) {
          snoozes.push_back({a.Account.ID, ref.ThreadProviderID, t.WakeAt, "", ""});
        }
      }

      std::vector<provider::Message> records;
      std::vector<std::string> ids;
      records.reserve(e.Messages.size());
      ids.reserve(e.Messages.size());
      for (SeededMessage& sm : e.Messages) {
        // The id is copied before the record is moved away, since both the fetch and the file
        // cache need it. Files stays behind in the message for CacheFiles.
        ids.push_back(sm.Record.ProviderID);
        records.push_back(std::move(sm.Record));
      }
      // The map belongs to this pass of the loop, so the pointer is cleared again right after
      // storing and never outlives it.
      sanitized = &e.Sanitized;
      providers[static_cast<size_t>(b.Account)]->SetBatch(&records);
      auto store_start = std::chrono::steady_clock::now();
      // The clocks surround only the storing; waiting for the workers and writing attachment files
      // are not included.
      double cpu_start = ThreadCPUSeconds();
      auto stored =
          engine.FetchAndStore(ctx, a.Account.ID, *providers[static_cast<size_t>(b.Account)], ids);
      store_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - store_start).count();
      store_cpu_seconds += ThreadCPUSeconds() - cpu_start;
      sanitized = nullptr;
      if (!stored) return base::Errorf("seed mail of %s: %w", a.Account.Email, stored.error());
      // Must follow the storing, because it looks up the new message and attachment rows.
      if (auto st = CacheFiles(ctx, db, in.DataDir, a, ids, e.Messages, tally.CachedFiles); !st) {
        return base::Errorf("seed attachment files: %w", st.error());
      }
    }
  }

  // Collected during the loop and written together, so either all snoozes are stored or none.
  auto snoozed_rows = db::WithTx(ctx, db, [&](db::Tx& tx) -> base::Status {
    repo::Snoozes store(tx);
    for (const repo::Snooze& s : snoozes) TRY(store.Upsert(ctx, s));
    return base::Ok();
  });
  if (!snoozed_rows) return base::Errorf("seed snoozes: %w", snoozed_rows.error());

  // Passes the same Tally on, so the Drafts figures in the summary include what is created here.
  auto drafts = SeedDrafts(ctx, db, engine, plan, in.DataDir, reply_to, tally);
  if (!drafts) return base::Errorf("seed drafts: %w", drafts.error());

  auto finished = db::WithTx(ctx, db, [&](db::Tx& tx) -> base::Status {
    // Remote pictures of two newsletter senders are allowed already.
    repo::RemoteImagePermissions allow(tx);
    // The fixed positions require a plan with at least three accounts.
    TRY(allow.Allow(ctx, plan.Accounts[0].Account.ID, "news@weeklybyte.example"));
    TRY(allow.Allow(ctx, plan.Accounts[2].Account.ID, "news@designdigest.example"));
    // Everything the plan holds is local: server search has nothing older.
    repo::Folders folders(tx);
    for (const AccountSpec& a : plan.Accounts) {
      for (const FolderSpec& f : a.Folders) {
        TRY(folders.SetCoverage(ctx, f.ID, {std::string(repo::kCoverageWhole), {}}));
      }
    }
    return base::Ok();
  });
  if (!finished) return base::Errorf("seed image permissions and coverage: %w", finished.error());

  int64_t snoozed = 0;
  for (const ThreadPlan& t : plan.Threads) snoozed += !t.WakeAt.empty();

  ordered_json accounts = ordered_json::array();
  ordered_json folders = ordered_json::array();
  for (size_t ai = 0; ai < plan.Accounts.size(); ++ai) {
    const AccountSpec& a = plan.Accounts[ai];
    accounts.push_back({{"id", a.Account.ID},
                        {"kind", a.Account.Kind},
                        {"transport", a.Account.Transport},
                        {"email", a.Account.Email},
                        {"threads", tally.AccountThreads[static_cast<int>(ai)].size()},
                        {"messages", tally.AccountMessages[static_cast<int>(ai)]}});
    for (const FolderSpec& f : a.Folders) {
      // A folder that received nothing gets an empty tally here and is reported with zeros instead
      // of being left out.
      const FolderTally& ft = tally.Folders[f.ID];
      folders.push_back({{"account_id", a.Account.ID},
                         {"id", f.ID},
                         {"provider_id", f.ProviderID},
                         {"name", f.Name},
                         {"role", f.Role},
                         {"hidden", f.Hidden},
                         {"messages", ft.Messages},
                         {"threads", ft.Threads.size()},
                         {"unread_threads", ft.Unread.size()}});
    }
  }
  size_t threads = 0;
  for (const auto& [_, set] : tally.AccountThreads) threads += set.size();
  ordered_json search = ordered_json::array();
  // Reports each kind's word with the number of threads a search for it should find; threads
  // wholly in Trash or Spam are not counted.
  auto probe = [&](std::string_view word, ThreadKind kind) {
    auto it = tally.KindThreadsOutsideBins.find(kind);
    search.push_back(
        {{"query", word},
         {"threads", it == tally.KindThreadsOutsideBins.end() ? 0 : it->second.size()}});
  };
  probe(kInvitationWord, ThreadKind::kInvitation);
  probe(kNewsletterWord, ThreadKind::kNewsletter);
  probe(kHostileWord, ThreadKind::kHostile);

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ordered_json summary;
  summary["data_dir"] = in.DataDir;
  summary["database"] = in.DBPath;
  summary["seed"] = plan.Opts.Seed;
  summary["now"] = base::FormatRFC3339(plan.Opts.Now);
  // Rounded to two decimals: 1.234 becomes 123.4, then 123, then 1.23.
  summary["seconds"] = std::round(seconds * 100) / 100;
  // The engine's storing runs on this thread alone: its processor time is
  // what the wall time comes down to on a machine with cores to spare.
  summary["store_seconds"] = std::round(store_seconds * 100) / 100;
  summary["store_cpu_seconds"] = std::round(store_cpu_seconds * 100) / 100;
  summary["accounts"] = accounts;
  summary["counts"] = {
      {"messages", tally.Messages},       {"threads", threads},
      {"unread_messages", tally.Unread},  {"flagged_messages", tally.Flagged},
      {"attachments", tally.Attachments}, {"cached_files", tally.CachedFiles},
      {"snoozed_threads", snoozed},       {"drafts", drafts->Drafts},
      {"draft_mirrors", drafts->Mirrors}, {"outbox_queued", drafts->Queued},
      {"outbox_failed", drafts->Failed},  {"threads_by_kind", Names(tally.KindThreads)}};
  summary["folders"] = folders;
  summary["search"] = search;
  return summary;
}

}  // namespace varlo::seed
