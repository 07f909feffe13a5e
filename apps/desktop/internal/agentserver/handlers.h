// The agent methods: the method table over a Backend, and the pieces the
// read methods (read_handlers.cpp), the draft methods (draft_handlers.cpp),
// the send methods (send_handlers.cpp) and the triage method
// (triage_handlers.cpp) share.
//
// Reading methods need the account's "read" level, "accounts" none, and
// the methods that change mail "act". Each takes rate-limit units only where
// it reaches a mail provider or changes mail (limit.h). Bodies reach agents
// as plain text (mailtext.h), never as HTML.
//
// Thread-safety: the table's handlers run on every connection task at once;
// they keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentserver/backend_api.h"

namespace varlo::agentserver {

// Method names.
inline constexpr std::string_view kMethodAccounts = "accounts";
inline constexpr std::string_view kMethodFolders = "folders";
inline constexpr std::string_view kMethodList = "list";
inline constexpr std::string_view kMethodSearch = "search";
inline constexpr std::string_view kMethodThread = "thread";
inline constexpr std::string_view kMethodAttachmentSave = "attachment.save";
inline constexpr std::string_view kMethodContacts = "contacts";
inline constexpr std::string_view kMethodTriage = "triage";
inline constexpr std::string_view kMethodDraftCreate = "draft.create";
inline constexpr std::string_view kMethodDraftDiscard = "draft.discard";
inline constexpr std::string_view kMethodSend = "send";
inline constexpr std::string_view kMethodStatus = "status";
inline constexpr std::string_view kMethodOutbox = "outbox";

// The default and the largest page of the list methods.
inline constexpr int64_t kDefaultPageLimit = 25;
inline constexpr int64_t kMaxPageLimit = 100;
// The deepest "list" page: the store is never asked for more rows than
// this plus the limit.
inline constexpr int64_t kMaxListOffset = 10'000;
// The most addresses "contacts" asks the contacts service for.
inline constexpr int kMaxContactsAsked = 50;
// The most distinct threads one "triage" call acts on.
inline constexpr size_t kMaxTriageThreads = 100;

// What one "draft.create" may carry. The protocol line alone would let
// 48 MB through; these keep an agent's draft one the composer can open.
inline constexpr int64_t kMaxDraftAttachmentTotal = 25 * 1024 * 1024;  // decoded bytes
inline constexpr size_t kMaxDraftAttachments = 100;
inline constexpr size_t kMaxAttachmentNameBytes = 255;
inline constexpr size_t kMaxMimeTypeBytes = 255;
inline constexpr size_t kMaxDraftBodyBytes = 1024 * 1024;
inline constexpr size_t kMaxDraftSubjectBytes = 998;  // one header line
inline constexpr size_t kMaxDraftRecipients = 500;    // given in to, cc and bcc together

// The method table: every method bound to a copy of `backend`, which gets
// its own Limiter when it has none.
Handlers MakeHandlers(Backend backend);

// ---- shared by the handlers ----

// The agent error "invalid_input" with `message` as its whole text.
base::Error invalidInput(std::string_view message);

// Addresses as the agents' [{"name", "email"}] list.
agentapi::Json addressesJSON(const std::vector<model::Address>& list);

// The account's folder whose id equals `text`, else the first whose role,
// else the first whose name equals it in any letter case (the text is not
// trimmed). "not_found" naming the account when none does.
base::Result<model::Folder> resolveFolder(const Backend& b, std::string_view text,
                                          const model::Account& account);

// The error to remember of two: the first, unless the new one is an agent
// error and the remembered one is not.
base::Error cmpErr(const std::optional<base::Error>& remembered, const base::Error& next);

// The thread rows of accounts with at least "read" (and of `account_id`
// alone when it is not empty), in order, as the agents' summaries.
base::Result<agentapi::Json> readableSummaries(const Backend& b,
                                               const std::vector<repo::ThreadListItem>& items,
                                               std::string_view account_id, size_t max_rows);

// An agent's address list: none for a blank text (the draft keeps its
// own), else the addresses in order; "invalid_input" naming the option
// ("to", "cc" or "bcc") when the text is no address list.
base::Result<std::optional<std::vector<model::Address>>> parseAddresses(std::string_view field,
                                                                        std::string_view text);
// Plain text as paragraphs: an empty line between two paragraphs, line
// feeds inside one as <br>, HTML's special characters escaped; blank text
// gives "".
std::string textToHTML(std::string_view text);
// UTC RFC 3339 with whole seconds: the one form the ledger compares.
std::string nowRFC3339(base::Time t);

// Ledger statements outlive the request: a request that times out never
// cuts a ledger write short.
inline base::Context ledgerContext() { return base::Context::Background(); }

// An error text cut to its first 300 bytes (never inside a character) and
// "..." when it is longer.
std::string cutErrorText(std::string_view text);

// ---- sending (send_handlers.cpp) ----

// Agent sends an account accepts within kSendCapWindow, counted by the
// ledger's first queue times.
inline constexpr int64_t kDailySendCap = 150;
inline constexpr std::chrono::hours kSendCapWindow{24};
// The wait given when the oldest counted queue time cannot be read.
inline constexpr std::chrono::seconds kCapRetryUnknown{3600};
// How long "send" waits for the outcome, and how often it looks.
inline constexpr std::chrono::seconds kSendOutcomeWait{60};
inline constexpr std::chrono::milliseconds kSendOutcomePause{250};

// "rate_limited" with the seconds until the oldest counted send leaves the
// window, once the account has kDailySendCap sends in it.
base::Status checkDailyCap(const Backend& b, const std::string& account_id);

// A limiter slot released when the guard goes.
class SlotGuard {
 public:
  SlotGuard() = default;
  explicit SlotGuard(ReleaseFunc release) : release_(std::move(release)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { reset(); }
  void reset() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  ReleaseFunc release_;
};

// Reads an agent's snooze time: "tomorrow" and "next-week" (08:00 local),
// a duration ("3h", "90m", "2d", "1.5d") after `now`, or an RFC 3339 time
// in any letter case. It must lie more than a minute ahead and at most ten
// years ahead. Errors are "invalid_input" agent errors.
base::Result<base::Time> parseWakeAt(std::string_view text, base::Time now);

// Go's duration syntax ("1h30m", "-1.5h", "300ms", "0"). Errors name the
// text; a value beyond about 292 years is refused.
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace varlo::agentserver
