/*
 * Answers searches page by page with mail that the provider finds and the local database does not
 * hold. Page validates the input, finds or starts the search, and takes the account's stream; page
 * then asks the provider for batches from the stream's cursor, and rowsFor and groupRows filter
 * them and turn them into rows. One search is current at a time: a new id cancels the old one and
 * makes it refused. mu_ guards which search is current, the search's own mutex guards its map of
 * streams, and a stream's mutex is held for a whole page.
 */
#include "internal/service/reading/remote_search.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/model/folder.h"
#include "internal/service/reading/search.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using json_internal::field;

template <class J>
void read(const J& j, RemotePageInput& v) {
  field(j, "search_id", v.SearchID);
  field(j, "account_id", v.AccountID);
  field(j, "query", v.Query);
  field(j, "field", v.Field);
  field(j, "person", v.Person);
  field(j, "folder_id", v.FolderID);
  field(j, "all_inboxes", v.AllInboxes);
  field(j, "unread_only", v.UnreadOnly);
}

template <class J>
void read(const J& j, RemoteCutoffInput& v) {
  field(j, "account_id", v.AccountID);
  field(j, "folder_id", v.FolderID);
  field(j, "all_inboxes", v.AllInboxes);
}

template <class J>
void read(const J& j, TakeLocalInput& v) {
  field(j, "account_id", v.AccountID);
  field(j, "provider_thread_id", v.ProviderThreadID);
}

template <class J>
void read(const J& j, RemoteActionInput& v) {
  field(j, "account_id", v.AccountID);
  field(j, "provider_thread_id", v.ProviderThreadID);
  field(j, "action", v.Action);
  field(j, "viewed_folder_id", v.ViewedFolderID);
  field(j, "folder_id", v.FolderID);
  field(j, "wake_at", v.WakeAt);
}

template <class J>
J addresses(const std::vector<model::Address>& list) {
  J out = J::array();
  for (const model::Address& a : list) {
    // Goes through ordered_json first and then to J, so the same body serves whichever JSON type
    // the caller uses.
    nlohmann::ordered_json one = a;
    out.push_back(J(one));
  }
  return out;
}

template <class J>
void write(J& j, const RemoteEnvelope& v) {
  j = J::object();
  j["from"] = addresses<J>(v.From);
  j["to"] = addresses<J>(v.To);
  j["cc"] = addresses<J>(v.Cc);
  j["subject"] = v.Subject;
  j["date"] = v.Date;
  j["snippet"] = v.Snippet;
  j["unread"] = v.Unread;
  j["has_attachments"] = v.HasAttachments;
}

template <class J>
void write(J& j, const RemoteRow& v) {
  // The list item's keys are laid flat into the row, without its cursor. The remote keys are
  // written after them and so win over an equal name.
  nlohmann::ordered_json item = v.Item;
  item.erase("cursor");
  j = J::object();
  for (auto& [key, value] : item.items()) j[key] = J(value);
  j["remote"] = true;
  j["local_thread_id"] = v.LocalThreadID;
  write(j["envelope"], v.Envelope);
}

template <class J>
void write(J& j, const RemotePage& v) {
  j = J::object();
  j["rows"] = J::array();
  for (const RemoteRow& row : v.Rows) {
    J one;
    write(one, row);
    j["rows"].push_back(std::move(one));
  }
  j["done"] = v.Done;
  j["capped_at"] = v.CappedAt;
}

template <class J>
void write(J& j, const RemoteCutoff& v) {
  j = J::object();
  j["state"] = v.State;
  j["since"] = v.Since;
}

template <class J>
void write(J& j, const TakeLocalResult& v) {
  j = J::object();
  j["thread_id"] = v.ThreadID;
}

template <class J>
void write(J& j, const RemoteActionResult& v) {
  j = J::object();
  j["thread_id"] = v.ThreadID;
  j["undone"] = v.Undone;
}

// The finished page: "done", and the stream's cap time when it has one.
RemotePage withFinish(std::vector<RemoteRow> rows, base::Time capped) {
  RemotePage page;
  page.Rows = std::move(rows);
  page.Done = true;
  // CappedAt stays empty for a zero time, and logRemotePage relies on that to tell "done" from
  // "capped".
  if (!base::IsZeroTime(capped)) page.CappedAt = base::FormatRFC3339(capped);
  return page;
}

}  // namespace

VARLO_SERVICE_JSON_READ(RemotePageInput)
VARLO_SERVICE_JSON_READ(RemoteCutoffInput)
VARLO_SERVICE_JSON_READ(TakeLocalInput)
VARLO_SERVICE_JSON_READ(RemoteActionInput)
VARLO_SERVICE_JSON_WRITE(RemoteEnvelope)
VARLO_SERVICE_JSON_WRITE(RemoteRow)
VARLO_SERVICE_JSON_WRITE(RemotePage)
VARLO_SERVICE_JSON_WRITE(RemoteCutoff)
VARLO_SERVICE_JSON_WRITE(TakeLocalResult)
VARLO_SERVICE_JSON_WRITE(RemoteActionResult)

// ---- errors ----

base::Error remoteError(std::string_view code, const std::optional<base::Error>& cause) {
  // The marker comes first, so the code of the outermost RemoteError is the
  // one found.
  std::vector<base::Error> causes{
      base::Error::Typed(std::string(code), RemoteError{std::string(code)})};
  // The cause stays in the chain, so logging can still classify the failure behind the code.
  if (cause) causes.push_back(*cause);
  return base::Error::Wrap(std::string(code), std::move(causes));
}

// Gives an empty string when there is no RemoteError in the chain, so callers can compare the
// result without a null check.
std::string remoteCode(const base::Error& err) {
  const RemoteError* r = base::As<RemoteError>(err);
  return r ? r->Code : std::string();
}

// ---- helpers ----

std::string remoteRowID(std::string_view account_id, std::string_view key) {
  // The NUL keeps the two parts apart: without it, account "ab" with key "c" and account "a" with
  // key "bc" would hash the same input.
  std::string input(account_id);
  input.push_back('\0');
  input.append(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "r_";
  // Twelve bytes give 24 hex digits, 26 characters with the prefix. The id depends on nothing but
  // account and key, so the same thread has the same id on later pages.
  for (int i = 0; i < 12; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0xf]);
  }
  return id;
}

std::string providerKind(const model::Account& account) {
  if (account.Kind == model::kKindOutlook) return "graph";
  if (account.Kind == model::kKindFastmail) return "jmap";
  // Asked before the plain Gmail kind, which would otherwise answer first for a Gmail account that
  // goes over IMAP.
  if (account.UsesGmailIMAP()) return "gmail_imap";
  if (account.Kind == model::kKindGmail) return "gmail_api";
  if (account.Kind == model::kKindIMAP) return "imap";
  return "other";
}

// ---- the service ----

RemoteSearch::RemoteSearch(db::DB& rw, db::DB& ro, CtxFn ctx, SyncRunner* runner, Actions* actions,
                           RemoteSearchClock clock)
    : accounts_(ro),
      folders_(ro),
      readMessages_(ro),
      readThreads_(ro),
      messages_(rw),
      threads_(rw),
      runner_(runner),
      actions_(actions),
      ctx_(std::move(ctx)),
      now_(clock.now ? std::move(clock.now) : base::SystemClock()) {
  // A clock given by the caller supplies the timers. Otherwise the object makes its own timer
  // service and keeps it as a member for as long as after_ draws on it.
  if (clock.after) {
    after_ = std::move(clock.after);
  } else {
    own_timers_ = std::make_unique<base::TimerService>();
    after_ = own_timers_->AsAfterFunc();
  }
}

RemoteSearch::~RemoteSearch() {
  std::lock_guard lock(mu_);
  // Cancels the search's context, so provider work still bound to it is told to stop.
  if (current_) retireCurrentLocked();
}

bool RemoteSearch::enabled() const { return runner_ != nullptr && !runner_->disabled(); }

std::shared_ptr<RemoteSearch::remoteStream> RemoteSearch::remoteSearchState::stream(
    const std::string& account_id) {
  std::lock_guard lock(mu);
  // A reference into the map, so the assignment below fills the slot. The caller gets its own
  // shared_ptr, which keeps the stream alive after the search has been retired.
  std::shared_ptr<remoteStream>& s = streams[account_id];
  if (!s) s = std::make_shared<remoteStream>();
  return s;
}

base::Result<std::shared_ptr<RemoteSearch::remoteSearchState>> RemoteSearch::searchFor(
    const std::string& id) {
  // Decides whether a call belongs to the current search, a retired one or a new one. Pages of
  // several accounts with the same id share one search and its context.
  std::lock_guard lock(mu_);
  if (current_ && current_->id == id) return current_;
  // Has to come before the current search is touched: a late page of an old search would otherwise
  // count as new and push out the one that replaced it.
  if (retired_.contains(id)) return remoteError(kRemoteSearchSuperseded);
  if (current_) {
    retireCurrentLocked();
    logging::Print("remote search: superseded by a newer search");
  }
  auto search = std::make_shared<remoteSearchState>();
  search->id = id;
  // Derived from the service's context and not from a single call, because the search lives across
  // many pages.
  std::tie(search->ctx, search->cancel) = base::Context::WithCancel(ctx());
  current_ = search;
  return search;
}

void RemoteSearch::EndSearch(std::string_view search_id) {
  std::lock_guard lock(mu_);
  // An id that is not current changes nothing, so a late end of an old search cannot stop its
  // successor.
  if (!current_ || current_->id != search_id) return;
  retireCurrentLocked();
  logging::Print("remote search: ended");
}

void RemoteSearch::retireCurrentLocked() {
  // The caller holds mu_ and has made sure that current_ is set. Calls still running keep the
  // state through their own shared_ptr and see the cancelled context.
  current_->cancel();
  // The oldest id is forgotten first, so the newest 32 stay refused.
  if (retiredOrder_.size() >= kMaxRetiredSearches) {
    retired_.erase(retiredOrder_.front());
    retiredOrder_.pop_front();
  }
  // Queued only when the set did not have it yet, so the set and the queue hold the same ids and
  // drop them together.
  if (retired_.insert(current_->id).second) retiredOrder_.push_back(current_->id);
  current_.reset();
}

base::Result<RemotePage> RemoteSearch::Page(const RemotePageInput& input) {
  // Taken before the wait for the stream's lock, so time spent behind another page of the same
  // account counts against this call's limits.
  const base::Time start = now_();
  // With remote search off, the answer is a finished empty page, not an error.
  if (!enabled()) return withFinish({}, {});
  if (input.SearchID.empty() || input.AccountID.empty()) {
    return base::Error::New("remote search: search id and account id are required");
  }
  // Checked before searchFor, so that invalid terms do not supersede the search that is running.
  auto [field, text] = TRY(searchTerms(input.Field, input.Person, input.Query));
  std::shared_ptr<remoteSearchState> search = TRY(searchFor(input.SearchID));
  std::shared_ptr<remoteStream> stream = search->stream(input.AccountID);
  // Pages of one account run one after another. Two at once would start from the same cursor and
  // return the same envelopes. mu_ is free by now, so a newer search can still cancel this one.
  std::lock_guard lock(stream->mu);
  pageCounters counters;
  base::Result<RemotePage> result = page(search->ctx, *stream, input, field, text, start, counters);
  logRemotePage(start, counters, result);
  return result;
}

base::Result<RemotePage> RemoteSearch::page(const base::Context& ctx, remoteStream& stream,
                                            const RemotePageInput& input, model::SearchField field,
                                            const std::string& text, base::Time start,
                                            pageCounters& counters) {
  const model::Account account = TRY(accounts_.Get(ctx, input.AccountID));
  // Set as early as possible, so that the log line names the provider even when a later step
  // fails.
  counters.provider = providerKind(account);
  // Runs on the first page. If it fails, started stays false and the next page tries again.
  if (!stream.started) TRY(startStream(ctx, stream, input, std::move(field), text));
  counters.cutoff = stream.cutoff;
  // A finished stream gives the same end, cap time included, without asking the provider again.
  if (stream.done) return withFinish({}, stream.capped);

  // The server work of this call ends 12 seconds after the call began. The
  // timer records that it fired, so its end is told apart from the search's
  // own cancellation.
  auto [deadline_ctx, expire] = base::Context::WithCancelCause(ctx);
  // Shared with the timer's callback, which may still run after this function has returned.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  // Counts from the start of the call: after 5 seconds of waiting for the lock, 7 of the 12 are
  // left.
  std::function<bool()> stop_timer =
      after_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRemotePageDeadline -
                                                                             (now_() - start)),
             [expire, expired] {
               // Stored before the cancellation, so code that fails because of it already finds
               // the flag set.
               expired->store(true);
               expire(base::ErrDeadlineExceeded);
             });
  // Covers every return below: it stops the timer and then releases the context.
  struct cleanup {
    std::function<bool()>& stop;
    base::CancelCauseFunc& cancel;
    ~cleanup() {
      stop();
      cancel(base::ErrCanceled);
    }
  } release{stop_timer, expire};

  auto op = runner_->beginAccountOperationContext(deadline_ctx, account.ID);
  if (!op) return remoteError(kRemoteUnavailable, op.error());
  auto p = runner_->providerFor(account.ID);
  if (!p) return remoteError(kRemoteUnavailable, p.error());

  while (true) {
    ++counters.providerCalls;
    auto got = (*p)->SearchEnvelopes(op->ctx(), stream.query, stream.cursor);
    if (got) {
      // An answer that arrives after the context has ended is treated as a failure, so the cursor
      // does not move past envelopes nobody gets.
      if (auto ended = op->ctx().Err()) got = *ended;
    }
    if (!got) {
      base::Error err = got.error();
      // Tested before the timer, since ctx is the search's own context: once it is done the search
      // is over, even if the deadline has passed as well.
      if (ctx.Done()) return remoteError(kRemoteSearchSuperseded, err);
      if (expired->load()) {
        // An earlier batch of this call has already moved the cursor, so an empty unfinished page
        // lets the caller go on from there. If the first provider call runs out of time, nothing
        // was gained and it is an error.
        if (counters.providerCalls > 1) {
          counters.budgetElapsed = true;
          return RemotePage{};
        }
        // The provider sees a cancelled context; the cause is the deadline.
        if (base::Is(err, base::ErrCanceled)) err = base::ErrDeadlineExceeded;
      }
      return remoteError(kRemoteUnavailable, err);
    }
    counters.envelopes += static_cast<int64_t>(got->Page.Envelopes.size());
    // The cursor moves only after this has succeeded. If a database read fails, the next page asks
    // for the same batch again.
    std::vector<RemoteRow> rows =
        TRY(rowsFor(ctx, stream, account, got->Page.Envelopes, input.UnreadOnly, counters));
    stream.cursor = got->Next;
    stream.done = got->Page.Done;
    stream.capped = got->Page.CappedAt;
    if (stream.done) return withFinish(std::move(rows), stream.capped);
    // The first batch that yields a row ends the call. Batches whose envelopes were all dropped
    // lead to another round, until the scan budget is used up.
    if (!rows.empty()) return RemotePage{std::move(rows), false, ""};
    if (now_() - start >= kRemoteScanBudget) {
      counters.budgetElapsed = true;
      return RemotePage{};
    }
  }
}

base::Status RemoteSearch::startStream(const base::Context& ctx, remoteStream& stream,
                                       const RemotePageInput& input, model::SearchField field,
                                       const std::string& text) {
  // Both lookups come before any change to the stream, so a failure leaves it untouched.
  std::vector<std::string> scope = TRY(scopeFolders(ctx, input));
  const repo::Coverage coverage = TRY(folders_.AccountCutoff(
      ctx, input.AccountID, repo::CoverageScope{input.FolderID, input.AllInboxes}));
  stream.started = true;
  stream.cutoff = coverage.State;
  stream.query = provider::EnvelopeQuery{};
  stream.query.Query = text;
  stream.query.Field = std::move(field);
  stream.query.FolderProviderIDs = std::move(scope);
  stream.query.Limit = kRemotePageEnvelopes;
  if (coverage.State == repo::kCoverageSince) {
    // The remote search covers what lies before the local mail, plus an overlap so that nothing
    // falls through at the edge. Messages found on both sides are dropped later by localEnvelopes.
    stream.query.Before = coverage.Since + kRemoteCoverageOverlap;
  } else if (coverage.State == repo::kCoverageWhole) {
    // Everything in the scope is already stored, so the stream ends before the provider is asked.
    // In states other than these two, no date limit is set.
    stream.done = true;
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> RemoteSearch::scopeFolders(const base::Context& ctx,
                                                                  const RemotePageInput& input) {
  // A folder takes precedence over the all-inboxes flag.
  if (!input.FolderID.empty()) {
    auto folder = folders_.Get(ctx, input.FolderID);
    if (!folder && !base::Is(folder.error(), db::ErrNoRows)) return folder.error();
    // An unknown folder and one of another account give the same error; other database failures
    // were passed on above.
    if (!folder || folder->AccountID != input.AccountID) {
      return base::Errorf("remote search: folder %s is not a folder of the account",
                          input.FolderID);
    }
    return std::vector<std::string>{folder->ProviderID};
  }
  if (input.AllInboxes) {
    const std::string inbox =
        TRY(folders_.ProviderIDByRole(ctx, input.AccountID, model::kRoleInbox));
    // Must be an error, because an empty list is what stands for no folder limit at all.
    if (inbox.empty()) {
      return base::Errorf("remote search: account %s has no inbox folder to scope to",
                          input.AccountID);
    }
    return std::vector<std::string>{inbox};
  }
  return std::vector<std::string>{};
}

base::Result<std::vector<RemoteRow>> RemoteSearch::rowsFor(
    const base::Context& ctx, remoteStream& stream, const model::Account& account,
    const std::vector<provider::Envelope>& envelopes, bool unread_only, pageCounters& counters) {
  std::vector<const provider::Envelope*> kept;
  std::set<std::string> noted;
  for (const provider::Envelope& e : envelopes) {
    // Drops ids from earlier pages as well as repeats within this batch; noted ends up with just
    // the new ones.
    if (stream.seen.contains(e.ProviderID) || !noted.insert(e.ProviderID).second) {
      ++counters.droppedSeen;
      continue;
    }
    kept.push_back(&e);
  }

  const std::set<std::string> stored = TRY(localEnvelopes(ctx, account, kept));
  const bool outlook = account.Kind == model::kKindOutlook;
  std::vector<const provider::Envelope*> shown;
  for (const provider::Envelope* e : kept) {
    const std::string& key = outlook ? e->MessageID : e->ProviderID;
    // An envelope without a key cannot be matched, so it is shown rather than dropped.
    if (!key.empty() && stored.contains(key)) {
      ++counters.droppedLocal;
    } else if (unread_only && !e->Unread) {
      ++counters.droppedRead;
    } else {
      shown.push_back(e);
    }
  }

  std::vector<RemoteRow> rows = TRY(groupRows(ctx, account, shown));
  // Comes last, so a failed batch is not marked as seen and can be fetched again. Dropped
  // envelopes are marked too.
  stream.seen.insert(noted.begin(), noted.end());
  return rows;
}

base::Result<std::set<std::string>> RemoteSearch::localEnvelopes(
    const base::Context& ctx, const model::Account& account,
    const std::vector<const provider::Envelope*>& envelopes) {
  // Outlook's search answers ids of its own for messages the sync stores
  // under other ids; the Message-ID header is what both share.
  const bool outlook = account.Kind == model::kKindOutlook;
  std::vector<std::string> keys;
  for (const provider::Envelope* e : envelopes) {
    const std::string& key = outlook ? e->MessageID : e->ProviderID;
    if (!key.empty()) keys.push_back(key);
  }
  if (keys.empty()) return std::set<std::string>{};
  if (outlook) return readMessages_.ExistingMessageIDs(ctx, account.ID, keys);
  return readMessages_.ExistingProviderIDs(ctx, account.ID, keys);
}

base::Result<std::vector<RemoteRow>> RemoteSearch::groupRows(
    const base::Context& ctx, const model::Account& account,
    const std::vector<const provider::Envelope*>& envelopes) {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<const provider::Envelope*>> groups;
  for (const provider::Envelope* e : envelopes) {
    // A message without a thread id forms a group under its own id.
    const std::string& key = e->ThreadProviderID.empty() ? e->ProviderID : e->ThreadProviderID;
    auto& group = groups[key];
    // The map sorts by key, so this list keeps the provider's order instead. Envelopes of threads
    // T1, T2, T1 give the rows T1 with two messages and T2 with one.
    if (group.empty()) keys.push_back(key);
    group.push_back(e);
  }
  if (keys.empty()) return std::vector<RemoteRow>{};
  const std::map<std::string, std::string> local =
      TRY(readThreads_.IDsByProviderIDs(ctx, account.ID, keys));

  std::vector<RemoteRow> rows;
  rows.reserve(keys.size());
  for (const std::string& key : keys) {
    const std::vector<const provider::Envelope*>& group = groups[key];
    // The envelope listed first speaks for the row: subject, snippet and date are taken from it.
    const provider::Envelope& first = *group.front();
    RemoteRow row;
    repo::ThreadListItem& item = row.Item;
    item.ID = remoteRowID(account.ID, key);
    item.AccountID = account.ID;
    item.ProviderID = key;
    item.Subject = first.Subject;
    item.Snippet = first.Snippet;
    std::vector<model::Address> senders;
    // Collects the senders from the last listed envelope to the first.
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
      senders.insert(senders.end(), (*it)->From.begin(), (*it)->From.end());
    }
    item.Participants = repo::Participants(senders);
    item.LastMessageAt = first.Date;
    item.MessageCount = static_cast<int64_t>(group.size());
    for (const provider::Envelope* e : group) {
      // One unread message makes the row unread, while the Envelope below carries the first
      // message's own flag.
      item.Unread = item.Unread || e->Unread;
      item.HasAttachments = item.HasAttachments || e->HasAttachments;
    }
    item.AccountEmail = account.Email;
    item.AccountColor = account.Color;
    // Set when the thread is stored locally although these messages of it are not; otherwise it
    // stays empty.
    if (auto it = local.find(key); it != local.end()) row.LocalThreadID = it->second;
    row.Envelope = RemoteEnvelope{first.From, first.To,      first.Cc,     first.Subject,
                                  first.Date, first.Snippet, first.Unread, first.HasAttachments};
    rows.push_back(std::move(row));
  }
  return rows;
}

void RemoteSearch::logRemotePage(base::Time start, const pageCounters& counters,
                                 const base::Result<RemotePage>& result) {
  std::string outcome = "ok";
  size_t rows = 0;
  if (!result) {
    // Being superseded is an expected end of a search, so it is logged apart from real failures.
    outcome = remoteCode(result.error()) == kRemoteSearchSuperseded ? "superseded" : "failed";
  } else if (counters.budgetElapsed) {
    outcome = "budget_elapsed";
  } else if (result->Done) {
    outcome = result->CappedAt.empty() ? "done" : "capped";
  }
  if (result) rows = result->Rows.size();
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start).count();
  std::string line = base::Sprintf(
      "remote search page: provider=%s outcome=%s cutoff=%s duration_ms=%d provider_calls=%d "
      "envelopes=%d rows=%d dropped_seen=%d dropped_local=%d dropped_read=%d",
      counters.provider, outcome, counters.cutoff, duration_ms, counters.providerCalls,
      counters.envelopes, rows, counters.droppedSeen, counters.droppedLocal, counters.droppedRead);
  // The line holds counts, states and the error's class; the search text is not one of its fields.
  if (!result) line += " " + logging::Classification(result.error());
  logging::Print(line);
}

base::Result<RemoteCutoff> RemoteSearch::Cutoff(const RemoteCutoffInput& input) {
  if (input.AccountID.empty()) return base::Error::New("remote search: account id is required");
  // Uses the same scope as startStream but needs no search, so it can be asked at any time. It
  // reports the stored boundary itself, without the overlap.
  auto coverage = folders_.AccountCutoff(ctx(), input.AccountID,
                                         repo::CoverageScope{input.FolderID, input.AllInboxes});
  if (!coverage) {
    logging::Error("remote search cutoff", coverage.error());
    return coverage.error();
  }
  RemoteCutoff out{coverage->State, ""};
  if (coverage->State == repo::kCoverageSince) out.Since = base::FormatRFC3339(coverage->Since);
  return out;
}

}  // namespace varlo::service
