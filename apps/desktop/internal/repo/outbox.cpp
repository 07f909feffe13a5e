/*
 * Keeps queued account actions as rows of outbox_actions and writes and reads their JSON payloads.
 * Enqueue adds a row with the time it may first run, ClaimDue returns an account's rows whose time
 * has come, MarkSending and the Record methods note progress on the row, and then Complete deletes
 * it or Fail sets the next attempt. A row with no attempts and a time still ahead is a delayed
 * action: it can be cancelled, or committed to run at once. The pending lookups search inside
 * payloads and pass over those that cannot be read. Times are compared as text, so callers must
 * pass them all in one format that sorts by time.
 */
#include "internal/repo/outbox.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
#include "internal/idgen/idgen.h"
#include "internal/model/message_id.h"
#include "internal/repo/messages.h"

namespace varlo::repo {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kDefaultClaimLimit = 50;

// ScanActions reads these by position, so a column added or moved here must change in its Scan
// call too. The expression on state gives 1 or 0 and fills Sending.
constexpr std::string_view kColumns =
    "id, account_id, kind, payload, attempts, next_attempt_at, last_error, message_id, "
    "state = 'sending', step, replaces, message_date, content_at, upload_session";

// The text at `key` of a payload, NULL when the payload is not valid JSON or
// the value there is not a string. SQLite's JSON functions fail the whole
// statement on malformed JSON, so every read goes through json_valid first
// (CASE fixes the order of evaluation); one bad row must not fail every
// lookup of the outbox.
std::string PayloadText(std::string_view key) {
  // The key becomes part of the SQL text instead of being bound, so it must be a fixed, plain
  // name; "draft_id" gives the path '$.draft_id'.
  const std::string path = "'$." + std::string(key) + "'";
  // Neither CASE has an ELSE, which is where the NULL comes from. Since NULL = ? is not true, such
  // a row simply fails to match.
  return "(CASE WHEN json_valid(payload) THEN CASE WHEN json_type(payload, " + path +
         ") = 'text' THEN json_extract(payload, " + path + ") END END)";
}

base::Error PayloadError(std::string_view what) {
  return base::Error::New("outbox payload: " + std::string(what));
}

// First step of each Decode. Malformed JSON returns the parser's own error, while valid JSON of
// another type, such as [], gives a PayloadError.
base::Result<Json> ParseObject(std::string_view payload) {
  Json v = TRY(base::ParseJSON(payload));
  if (v.is_null()) return Json::object();  // as Go reads null into a record: nothing set
  if (!v.is_object()) return PayloadError("not an object");
  return v;
}

// A missing or null field keeps its default (a list stays unset).
template <class T>
base::Status Read(const Json& obj, const char* key, T& out) {
  if (auto st = base::ReadField(obj, key, out); !st) return PayloadError(st.error().text());
  return base::Ok();
}

// Keeps "unset" apart from "empty": nullopt is written as null and an empty list as []. Read
// leaves a null field unset, so both survive being encoded and decoded.
Json ListOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  Json arr = Json::array();
  for (const std::string& s : *list) arr.push_back(s);
  return arr;
}

base::Result<std::vector<OutboxAction>> ScanActions(db::Rows& rows) {
  std::vector<OutboxAction> out;
  while (rows.Next()) {
    OutboxAction a;
    TRY(rows.Scan(a.ID, a.AccountID, a.Kind, a.Payload, a.Attempts, a.NextAttemptAt, a.LastError,
                  a.MessageID, a.Sending, a.Step, a.Replaces, a.MessageDate, a.ContentAt,
                  a.UploadSession));
    out.push_back(std::move(a));
  }
  // The loop also ends when reading fails, so without this check a list cut short would pass for a
  // complete one.
  TRY(rows.Err());
  return out;
}

}  // namespace

// An empty AddFolderProviderID is still written, as "", and stands for no folder to add.
std::string folderChangeActionPayload::Encode() const {
  Json j = Json::object();
  j["message_provider_ids"] = ListOrNull(MessageProviderIDs);
  j["add_folder_provider_id"] = AddFolderProviderID;
  j["remove_folder_provider_ids"] = ListOrNull(RemoveFolderProviderIDs);
  return base::EncodeJSON(j);
}

// Fields are looked up by name and other keys are ignored, so the payload of another kind, such as
// {"draft_id":"d1"}, decodes without error and with nothing set. PendingFolderChangeProviderIDs
// relies on this.
base::Result<folderChangeActionPayload> folderChangeActionPayload::Decode(
    std::string_view payload) {
  Json obj = TRY(ParseObject(payload));
  folderChangeActionPayload p;
  TRY(Read(obj, "message_provider_ids", p.MessageProviderIDs));
  TRY(Read(obj, "add_folder_provider_id", p.AddFolderProviderID));
  TRY(Read(obj, "remove_folder_provider_ids", p.RemoveFolderProviderIDs));
  return p;
}

base::Result<readStateActionPayload> readStateActionPayload::Decode(std::string_view payload) {
  Json obj = TRY(ParseObject(payload));
  readStateActionPayload p;
  TRY(Read(obj, "message_provider_ids", p.MessageProviderIDs));
  return p;
}

// pendingDraftAction looks for "draft_id" inside the stored payload with SQL, so renaming the key
// here would make its lookups miss.
std::string sendActionPayload::Encode() const {
  Json j = Json::object();
  j["draft_id"] = DraftID;
  return base::EncodeJSON(j);
}

base::Result<sendActionPayload> sendActionPayload::Decode(std::string_view payload) {
  Json obj = TRY(ParseObject(payload));
  sendActionPayload p;
  TRY(Read(obj, "draft_id", p.DraftID));
  return p;
}

std::string discardDraftActionPayload::Encode() const {
  Json j = Json::object();
  j["provider_draft_id"] = ProviderDraftID;
  return base::EncodeJSON(j);
}

// HasPendingMeetingReply matches both keys in SQL, so they must keep these names and stay strings.
std::string meetingReplyActionPayload::Encode() const {
  Json j = Json::object();
  j["message_id"] = MessageID;
  j["response"] = Response;
  return base::EncodeJSON(j);
}

base::Result<meetingReplyActionPayload> meetingReplyActionPayload::Decode(
    std::string_view payload) {
  Json obj = TRY(ParseObject(payload));
  meetingReplyActionPayload p;
  TRY(Read(obj, "message_id", p.MessageID));
  TRY(Read(obj, "response", p.Response));
  return p;
}

// An unset and an empty removal list both count as nothing to remove: no folder to add with an
// empty list gives false, while one folder to remove is enough for true.
bool FolderChangePayload(
    std::string_view add_folder_provider_id,
    const std::optional<std::vector<std::string>>& remove_folder_provider_ids) {
  return !add_folder_provider_id.empty() ||
         (remove_folder_provider_ids && !remove_folder_provider_ids->empty());
}

// These are the kinds for which Enqueue makes up a Message-ID when the action brings none.
bool DeliversMessage(std::string_view kind) {
  return kind == kOutboxSend || kind == kOutboxSaveDraft || kind == kOutboxMeetingReply;
}

std::string NewMessageID(std::string_view email) {
  // Searches from the end because a quoted local part may itself contain an @. An address with no
  // @, or with nothing after it, falls back to localhost.
  auto at = email.rfind('@');
  std::string_view domain = at == std::string_view::npos ? "" : email.substr(at + 1);
  if (domain.empty()) domain = "localhost";
  // Two draws: 128 random bits, so ids never repeat within a mailbox.
  std::string a = idgen::New("v"), b = idgen::New("v");
  // Counts on idgen::New("v") putting exactly two characters before the random part. The result
  // carries no angle brackets.
  return a.substr(2) + b.substr(2) + "@" + std::string(domain);
}

// Returns the id the row was stored under, either the caller's or a new one. A made-up Message-ID
// is stored with the row, so later reads of the action see the same one until MarkSending
// overwrites it.
base::Result<std::string> Outbox::Enqueue(const base::Context& ctx, const OutboxAction& action) {
  std::string id = action.ID.empty() ? idgen::New(idgen::kOutboxAction) : action.ID;
  // Normalized before the test for empty, so a value that comes down to nothing is treated as
  // missing.
  std::string message_id = model::NormalizeMessageID(action.MessageID);
  if (message_id.empty() && DeliversMessage(action.Kind)) {
    std::string email;
    auto found =
        q_->QueryRow(ctx, "SELECT email FROM accounts WHERE id = ?", action.AccountID).Scan(email);
    // An unknown account is not an error at this point: email stays empty and the Message-ID ends
    // in @localhost. Other database errors stop the call before anything is inserted.
    if (!found && !base::Is(found.error(), db::ErrNoRows)) return found.error();
    message_id = NewMessageID(email);
  }
  // Columns not named here, among them attempts, state and created_at, take the defaults of the
  // table.
  TRY(q_->Exec(ctx,
               "INSERT INTO outbox_actions (id, account_id, kind, payload, next_attempt_at, "
               "message_id) VALUES (?, ?, ?, ?, ?, ?)",
               id, action.AccountID, action.Kind, action.Payload, action.NextAttemptAt,
               message_id));
  return id;
}

// Overwrites all four marks at once. False means no row has this id, for instance because the
// action was cancelled meanwhile. No statement here sets the state back, so after Fail the row
// still reads as Sending and keeps its marks.
base::Result<bool> Outbox::MarkSending(const base::Context& ctx, std::string_view id,
                                       const SendingMark& mark) {
  auto r = TRY(q_->Exec(ctx,
                        "UPDATE outbox_actions SET state = 'sending', message_id = ?, "
                        "message_date = ?, replaces = ?, content_at = ? WHERE id = ?",
                        mark.MessageID, mark.MessageDate, mark.Replaces, mark.ContentAt, id));
  return r.rows_affected > 0;
}

// Holds just the latest step. The result tells whether the row exists, not whether the text
// changed: SQLite counts a matched row even when the new value equals the old one.
base::Result<bool> Outbox::RecordStep(const base::Context& ctx, std::string_view id,
                                      std::string_view step) {
  auto r = TRY(q_->Exec(ctx, "UPDATE outbox_actions SET step = ? WHERE id = ?", step, id));
  return r.rows_affected > 0;
}

base::Result<bool> Outbox::RecordUploadSession(const base::Context& ctx, std::string_view id,
                                               std::string_view session) {
  auto r =
      TRY(q_->Exec(ctx, "UPDATE outbox_actions SET upload_session = ? WHERE id = ?", session, id));
  return r.rows_affected > 0;
}

// Only reads. A row is returned again by the next call until Complete deletes it or its next
// attempt time is moved ahead, and rows already marked as sending are included.
base::Result<std::vector<OutboxAction>> Outbox::ClaimDue(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view now, int limit) {
  // SQLite takes a negative LIMIT as no limit, and zero would return nothing, so both are replaced
  // by the default.
  if (limit <= 0) limit = kDefaultClaimLimit;
  // An action due exactly at now is included. Rows with the same created_at follow in rowid order.
  auto rows =
      TRY(q_->Query(ctx,
                    "SELECT " + std::string(kColumns) +
                        " FROM outbox_actions WHERE account_id = ? AND next_attempt_at <= ? "
                        "ORDER BY created_at, rowid LIMIT ?",
                    account_id, now, limit));
  return ScanActions(rows);
}

// Drops just those actions that were never tried and are not yet due, so the count can be lower
// than the number of ids: of three ids with one already due, two are deleted.
base::Result<int64_t> Outbox::CancelDelayed(const base::Context& ctx,
                                            const std::vector<std::string>& ids,
                                            std::string_view now) {
  if (ids.empty()) return int64_t{0};
  auto r = TRY(q_->Exec(ctx,
                        "DELETE FROM outbox_actions WHERE id IN (" + placeholders(ids.size()) +
                            ") AND attempts = 0 AND next_attempt_at > ?",
                        ids, now));
  return r.rows_affected;
}

base::Status Outbox::CommitDelayed(const base::Context& ctx, const std::vector<std::string>& ids,
                                   std::string_view now) {
  if (ids.empty()) return base::Ok();
  // Values are bound in the order of the marks: the new time, one per id, then the time to compare
  // with. A row set to now is due for ClaimDue and, no longer being later than now, out of reach
  // of CancelDelayed.
  TRY(q_->Exec(ctx,
               "UPDATE outbox_actions SET next_attempt_at = ? WHERE id IN (" +
                   placeholders(ids.size()) + ") AND attempts = 0 AND next_attempt_at > ?",
               now, ids, now));
  return base::Ok();
}

base::Result<std::vector<std::string>> Outbox::CommitAllDelayed(const base::Context& ctx,
                                                                std::string_view now) {
  std::vector<std::string> accounts;
  {
    // The accounts must be collected before the update, after which no row would match the
    // condition. The inner block ends the read before the update starts.
    auto rows = TRY(q_->Query(ctx,
                              "SELECT DISTINCT account_id FROM outbox_actions "
                              "WHERE attempts = 0 AND next_attempt_at > ?",
                              now));
    while (rows.Next()) {
      std::string id;
      TRY(rows.Scan(id));
      accounts.push_back(std::move(id));
    }
    TRY(rows.Err());
  }
  // Failed actions waiting for a retry have attempts above 0 and keep their time.
  TRY(q_->Exec(ctx,
               "UPDATE outbox_actions SET next_attempt_at = ? "
               "WHERE attempts = 0 AND next_attempt_at > ?",
               now, now));
  return accounts;
}

// Deleting an id that no longer exists is not an error.
base::Status Outbox::Complete(const base::Context& ctx, std::string_view id) {
  TRY(q_->Exec(ctx, "DELETE FROM outbox_actions WHERE id = ?", id));
  return base::Ok();
}

// The raised count also takes the action out of the delayed ones for good, so it can no longer be
// cancelled or committed. Step and upload session stay for the next attempt, and there is no upper
// limit on attempts here.
base::Status Outbox::Fail(const base::Context& ctx, std::string_view id,
                          std::string_view error_text, std::string_view next_attempt_at) {
  TRY(q_->Exec(ctx,
               "UPDATE outbox_actions SET attempts = attempts + 1, last_error = ?, "
               "next_attempt_at = ? WHERE id = ?",
               error_text, next_attempt_at, id));
  return base::Ok();
}

// Unlike Fail, this leaves the attempt count and last error alone. An untried action given a later
// time is therefore delayed, and can be cancelled, again.
base::Status Outbox::ResetAttemptTime(const base::Context& ctx, std::string_view id,
                                      std::string_view at) {
  TRY(q_->Exec(ctx, "UPDATE outbox_actions SET next_attempt_at = ? WHERE id = ?", at, id));
  return base::Ok();
}

// Covers all accounts, and actions that are not yet due as well.
base::Result<std::vector<OutboxAction>> Outbox::ListByKind(const base::Context& ctx,
                                                           std::string_view kind) {
  auto rows = TRY(q_->Query(ctx,
                            "SELECT " + std::string(kColumns) +
                                " FROM outbox_actions WHERE kind = ? ORDER BY created_at, rowid",
                            kind));
  return ScanActions(rows);
}

// Counts every row of the account, whether delayed, waiting for a retry or being sent.
base::Result<int64_t> Outbox::CountPending(const base::Context& ctx, std::string_view account_id) {
  int64_t n = 0;
  TRY(q_->QueryRow(ctx, "SELECT COUNT(*) FROM outbox_actions WHERE account_id = ?", account_id)
          .Scan(n));
  return n;
}

base::Result<std::set<std::string>> Outbox::PendingReadStateProviderIDs(
    const base::Context& ctx, std::string_view account_id) {
  auto rows = TRY(q_->Query(ctx,
                            "SELECT payload FROM outbox_actions WHERE account_id = ? "
                            "AND kind IN ('mark_read', 'mark_unread')",
                            account_id));
  std::set<std::string> out;
  while (rows.Next()) {
    std::string payload;
    TRY(rows.Scan(payload));
    auto p = readStateActionPayload::Decode(payload);
    // An unreadable payload is skipped, so one bad row does not hide the ids of the others.
    if (!p) continue;
    out.insert(p->MessageProviderIDs.begin(), p->MessageProviderIDs.end());
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::set<std::string>> Outbox::PendingFolderChangeProviderIDs(
    const base::Context& ctx, std::string_view account_id) {
  // There is no filter on kind: what an action changes is judged by its payload, so any kind that
  // adds or removes folders counts.
  auto rows =
      TRY(q_->Query(ctx, "SELECT payload FROM outbox_actions WHERE account_id = ?", account_id));
  std::set<std::string> out;
  while (rows.Next()) {
    std::string payload;
    TRY(rows.Scan(payload));
    auto p = folderChangeActionPayload::Decode(payload);
    // A read-state payload gets past Decode with its message ids but names no folders, so it is
    // dropped here.
    if (!p || !FolderChangePayload(p->AddFolderProviderID, p->RemoveFolderProviderIDs)) continue;
    if (p->MessageProviderIDs)
      out.insert(p->MessageProviderIDs->begin(), p->MessageProviderIDs->end());
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::optional<OutboxAction>> Outbox::pendingDraftAction(const base::Context& ctx,
                                                                     std::string_view account_id,
                                                                     std::string_view kind,
                                                                     std::string_view draft_id) {
  // Matches whether or not the action is due. With no ORDER BY, which row comes back is not fixed
  // if several match.
  auto rows = TRY(q_->Query(ctx,
                            "SELECT " + std::string(kColumns) +
                                " FROM outbox_actions WHERE account_id = ? AND kind = ? AND " +
                                PayloadText("draft_id") + " = ? LIMIT 1",
                            account_id, kind, draft_id));
  auto found = TRY(ScanActions(rows));
  if (found.empty()) return std::optional<OutboxAction>();
  return std::optional<OutboxAction>(std::move(found.front()));
}

// A row counts as pending until it is deleted, so a send that failed and waits for its retry also
// gives true.
base::Result<bool> Outbox::HasPendingSend(const base::Context& ctx, std::string_view account_id,
                                          std::string_view draft_id) {
  auto found = TRY(pendingDraftAction(ctx, account_id, kOutboxSend, draft_id));
  return found.has_value();
}

base::Result<std::optional<OutboxAction>> Outbox::PendingSendAction(const base::Context& ctx,
                                                                    std::string_view account_id,
                                                                    std::string_view draft_id) {
  return pendingDraftAction(ctx, account_id, kOutboxSend, draft_id);
}

base::Result<bool> Outbox::HasPendingSaveDraft(const base::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view draft_id) {
  auto found = TRY(pendingDraftAction(ctx, account_id, kOutboxSaveDraft, draft_id));
  return found.has_value();
}

// The response must match too: a queued "accepted" does not count when "declined" is asked for.
base::Result<bool> Outbox::HasPendingMeetingReply(const base::Context& ctx,
                                                  std::string_view account_id,
                                                  std::string_view message_id,
                                                  std::string_view response) {
  int64_t n = 0;
  // EXISTS returns one row holding 0 or 1, so finding no reply does not surface as ErrNoRows.
  TRY(q_->QueryRow(ctx,
                   "SELECT EXISTS (SELECT 1 FROM outbox_actions WHERE account_id = ? AND kind = ? "
                   "AND " +
                       PayloadText("message_id") + " = ? AND " + PayloadText("response") + " = ?)",
                   account_id, kOutboxMeetingReply, message_id, response)
          .Scan(n));
  return n != 0;
}

}  // namespace varlo::repo
