// The draft methods "draft.create" and "draft.discard", and the ownership
// check and effective status that they share with the send methods.
//
// Agents write mail only as drafts, through the composer's own operations,
// so recipients, quotes and signatures come out as they do for the user.
// The draft ledger is what makes a draft an agent's: only drafts it lists
// may be discarded or sent by an agent.
#include <optional>

#include "internal/agentserver/activity.h"
#include "internal/agentserver/addresslist.h"
#include "internal/agentserver/handlers.h"
#include "internal/agentserver/params.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/logging/logging.h"

namespace varlo::agentserver {
namespace {

using agentapi::Json;

// Ledger rows other than queued ones are kept this long after creation.
constexpr auto kLedgerKeep = std::chrono::hours(720);
// The answer of both draft methods when the Backend was built without a compose service.
const base::Error errNoComposer = base::Error::New("agent drafts: no compose service");

// The longest send error an agent is shown.
constexpr size_t kMaxLastErrorBytes = 300;

// One attachment as the agent sends it; the content stays base64 text and goes to the composer in
// that form.
struct AttachmentParams {
  std::string Filename;
  std::string MimeType;
  std::string ContentBase64;
};

// The options of "draft.create". A key that from_json reads must also stand in kParamKeys, because
// decodeParams refuses unlisted keys before it converts anything.
struct DraftParams {
  std::string Mode;
  std::string Account;
  std::string Source;
  std::string To, Cc, Bcc;
  std::optional<std::string> Subject;  // absent or null: keep the started one
  std::string Body;
  std::vector<AttachmentParams> Attachments;
  static constexpr std::string_view kParamKeys[] = {"mode", "account", "source", "to",         "cc",
                                                    "bcc",  "subject", "body",   "attachments"};
};

// decodeParams checks the keys of the outer object alone, so the keys of each attachment are
// checked here. What is thrown is caught there and becomes "invalid_input".
void from_json(const Json& j, AttachmentParams& a) {
  if (!j.is_object()) params::Refuse("attachments", "a list of objects");
  for (const auto& [key, value] : j.items()) {
    if (key != "filename" && key != "mime_type" && key != "content_base64") {
      throw std::invalid_argument(base::Sprintf("unknown attachment option %q", key));
    }
  }
  params::Take(j, "filename", a.Filename);
  params::Take(j, "mime_type", a.MimeType);
  params::Take(j, "content_base64", a.ContentBase64);
}

void from_json(const Json& j, DraftParams& p) {
  params::Take(j, "mode", p.Mode);
  params::Take(j, "account", p.Account);
  params::Take(j, "source", p.Source);
  params::Take(j, "to", p.To);
  params::Take(j, "cc", p.Cc);
  params::Take(j, "bcc", p.Bcc);
  if (auto it = j.find("subject"); it != j.end() && !it->is_null()) {
    // An empty string must stay distinct from an absent subject: "" replaces the started subject
    // with nothing, while null keeps it.
    p.Subject.emplace();
    params::Take(j, "subject", *p.Subject);
  }
  params::Take(j, "body", p.Body);
  if (auto it = j.find("attachments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) params::Refuse("attachments", "a list of objects");
    for (const Json& a : *it) p.Attachments.push_back(a.get<AttachmentParams>());
  }
}

// What a reply or forward answers. All three fields stay empty for the mode "new", so its activity
// row carries no thread.
struct Source {
  std::string ThreadID;
  std::string MessageID;
  std::string AccountID;
};

// Takes the id as a thread first and as a message second, so the agent need not say which it is.
base::Result<Source> resolveSource(const Backend& b, const std::string& source) {
  if (base::TrimUnicodeSpace(source).empty()) {
    return invalidInput("Give the thread or message ID to answer, from `varlo-cli thread`.");
  }
  auto thread = b.Threads->Get(source);
  if (thread) {
    // Walks from the back to skip unsent drafts: for the messages m1, m2 and a draft d3 the answer
    // goes to m2.
    for (auto it = thread->Messages.rbegin(); it != thread->Messages.rend(); ++it) {
      if (!it->IsDraft) return Source{source, it->Message.ID, thread->Thread.AccountID};
    }
    return agentapi::Errorf(agentapi::kCodeNotFound, "Thread %s has no message to answer.", source);
  }
  // Only the no-row condition leads on to the message lookup; any other store failure must not be
  // reported as an unknown id.
  if (!isNoRows(thread.error())) return thread.error();
  auto message = b.Probe->MessageThread(source);
  if (!message) {
    return notFoundAs(message.error(), "Varlo has no thread or message %s.", source);
  }
  return Source{message->first, source, message->second};
}

// The attachments' size as their base64 texts tell it, refused above the
// limit before anything is created.
base::Status checkAttachments(const std::vector<AttachmentParams>& attachments) {
  if (attachments.size() > kMaxDraftAttachments) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "Give at most %d attachments.",
                            int(kMaxDraftAttachments));
  }
  int64_t total = 0;
  for (const AttachmentParams& a : attachments) {
    if (base::TrimUnicodeSpace(a.Filename).empty()) {
      return invalidInput("Every attachment needs a file name.");
    }
    if (a.Filename.size() > kMaxAttachmentNameBytes || a.MimeType.size() > kMaxMimeTypeBytes) {
      return agentapi::Errorf(agentapi::kCodeInvalidInput,
                              "Attachment names and media types must be at most %d bytes.",
                              int(kMaxAttachmentNameBytes));
    }
    // Four base64 characters stand for three bytes, so 8 characters count as 6. Padding is counted
    // as data: "TQ==" counts as 3 although it holds one byte. Nothing is decoded here.
    total += int64_t(a.ContentBase64.size() / 4) * 3;
  }
  // A total exactly at the limit passes.
  if (total > kMaxDraftAttachmentTotal) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "Attachments add up to more than %d MB.",
                            int(kMaxDraftAttachmentTotal / (1024 * 1024)));
  }
  return base::Ok();
}

// The sizes the protocol line alone would let through.
base::Status checkSizes(const DraftParams& p) {
  if (p.Body.size() > kMaxDraftBodyBytes) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "The message is longer than %d MB.",
                            int(kMaxDraftBodyBytes / (1024 * 1024)));
  }
  if (p.Subject && p.Subject->size() > kMaxDraftSubjectBytes) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "The subject is longer than %d bytes.",
                            int(kMaxDraftSubjectBytes));
  }
  return base::Ok();
}

// The saved draft as the agent sees it.
Json draftOutput(const model::Draft& d, std::string_view email,
                 const std::vector<std::string>& attached) {
  // `attached` comes separately because `d` is the draft as it was saved, before the files were
  // added.
  return Json{{"id", d.ID},
              {"account", email},
              {"to", addressesJSON(d.To)},
              {"cc", addressesJSON(d.Cc)},
              {"bcc", addressesJSON(d.Bcc)},
              {"subject", d.Subject},
              {"attachments", attached}};
}

// The composer's new draft of the mode: blank, or a reply or forward of
// the source message.
base::Result<model::Draft> startDraft(const Backend& b, std::string_view mode,
                                      const model::Account& account, const Source& source) {
  // The mode must have been checked before: whatever is neither "new" nor "forward" starts a reply
  // here.
  if (mode == "new") return b.Compose->StartDraft({.AccountID = account.ID});
  if (mode == "forward") {
    return b.Compose->StartForward({.ThreadID = source.ThreadID, .MessageID = source.MessageID});
  }
  return b.Compose->StartReply(
      {.ThreadID = source.ThreadID, .MessageID = source.MessageID, .All = mode == "reply_all"});
}

// Adds the attachments in their order; the names the draft gives them.
base::Result<std::vector<std::string>> addAttachments(const Backend& b, const std::string& draft_id,
                                                      const std::vector<AttachmentParams>& list) {
  std::vector<std::string> attached;
  for (const AttachmentParams& a : list) {
    auto added = b.Compose->AddAttachment(
        {.DraftID = draft_id,
         .Filename = a.Filename,
         .MimeType = a.MimeType.empty() ? "application/octet-stream" : a.MimeType,
         .ContentBase64 = a.ContentBase64});
    // The first failure ends the loop, and the message names the attachment as the agent called
    // it, with the composer's reason behind it.
    if (!added) {
      return agentapi::Errorf(agentapi::kCodeInvalidInput, "Attachment %s could not be added: %v",
                              a.Filename, added.error());
    }
    attached.push_back(added->Filename);
  }
  return attached;
}

// Runs from the cheap to the lasting: decoding, size limits and address lists first, then the
// account and its access level, then the limiter, and only then the composer. Input refused by the
// early checks therefore uses up no draft slot and leaves no draft behind. Keep new checks above
// the limiter for the same reason.
base::Result<Json> createDraft(const base::Context& ctx, const Backend& b, const Call& call) {
  DraftParams p;
  TRY(decodeParams(call.Params, p));
  TRY(checkSizes(p));
  std::optional<std::vector<model::Address>> to = TRY(parseAddresses("to", p.To));
  std::optional<std::vector<model::Address>> cc = TRY(parseAddresses("cc", p.Cc));
  std::optional<std::vector<model::Address>> bcc = TRY(parseAddresses("bcc", p.Bcc));
  // Counts the addresses the agent gave; those the composer puts into a reply by itself are not
  // among them.
  size_t given = (to ? to->size() : 0) + (cc ? cc->size() : 0) + (bcc ? bcc->size() : 0);
  if (given > kMaxDraftRecipients) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "Give at most %d recipients.",
                            int(kMaxDraftRecipients));
  }
  TRY(checkAttachments(p.Attachments));

  model::Account account;
  Source source;
  if (p.Mode == "new") {
    account = TRY(b.accountWithAccess(p.Account, kLevelAct));
  } else if (p.Mode == "reply" || p.Mode == "reply_all" || p.Mode == "forward") {
    // The source decides the account, so it must be resolved before the access check; the
    // "account" option plays no part in these modes.
    source = TRY(resolveSource(b, p.Source));
    account = TRY(b.accountByIDWithAccess(source.AccountID, kLevelAct));
    if (p.Mode == "forward" && !to) return invalidInput("A forward needs --to.");
  } else {
    return invalidInput("Draft mode must be new, reply, reply_all or forward.");
  }

  ReleaseFunc release = TRY(b.Limiter->Acquire(ctx, account.ID, kClassDraft, 1));
  // The guard takes over the release and lives to the end of the function, so the slot spans
  // saving, attaching and pushing, and the early returns of TRY need no release of their own.
  SlotGuard slot(std::move(release));

  model::Draft started = TRY(startDraft(b, p.Mode, account, source));

  std::string now = nowRFC3339(b.now());
  // The row is written as soon as the draft exists. ownedDraft goes by this row, so if a later
  // step fails, the draft still counts as the agent's and can be discarded by it.
  TRY(b.Ledger->Record(ledgerContext(), started.ID, account.ID, call.Agent, now));
  // Pruning is housekeeping: a failure is logged and the draft goes on. The limit of 720 hours is
  // 30 days back from now.
  if (auto pruned = b.Ledger->Prune(ledgerContext(), nowRFC3339(b.now() - kLedgerKeep)); !pruned) {
    logging::Error("prune agent draft ledger", pruned.error());
  }

  // The composer opens every draft with an empty paragraph above the
  // signature and the quote; the agent's text takes its place.
  std::string_view started_html = started.HTML;
  // The 7 is the length of "<p></p>". With the body "Hi", "<p></p><p>Sig</p>" becomes
  // "<p>Hi</p><p>Sig</p>". The view points into started.HTML, so `started` must stay unchanged
  // until the text is copied below.
  if (started_html.starts_with("<p></p>")) started_html.remove_prefix(7);
  // A given list replaces the started one and is not added to it: a reply with --to goes to those
  // addresses alone, while a blank option keeps what the composer chose.
  service::SaveDraftInput save{.ID = started.ID,
                               .To = to ? *to : started.To,
                               .Cc = cc ? *cc : started.Cc,
                               .Bcc = bcc ? *bcc : started.Bcc,
                               .Subject = p.Subject ? *p.Subject : started.Subject,
                               .HTML = textToHTML(p.Body) + std::string(started_html)};
  model::Draft saved = TRY(b.Compose->SaveDraft(save));

  std::vector<std::string> attached = TRY(addAttachments(b, saved.ID, p.Attachments));
  // The push comes last, when the text and the attachments are both in the draft.
  TRY(b.Compose->PushDraft(saved.ID));

  // Counted from the saved draft, so recipients filled in by the composer are included. The log
  // line gets numbers and the mode, but no address and no subject.
  int recipients = int(saved.To.size() + saved.Cc.size() + saved.Bcc.size());
  logging::Printf("agent draft created: mode=%s recipients=%d attachments=%d", p.Mode, recipients,
                  int(attached.size()));
  b.record(call.Agent, account.ID, kActivityDraft, draftSummary(p.Mode, saved.Subject, recipients),
           source.ThreadID, saved.ID, "ok");
  return draftOutput(saved, account.Email, attached);
}

// Ownership is checked first, then where the draft stands, then access to the account it belongs
// to now. Only the status "draft" leads to a discard; queued, retrying and sent drafts are
// refused.
base::Result<Json> discardDraft(const Backend& b, const Call& call) {
  DraftIDParams p;
  TRY(decodeParams(call.Params, p));
  repo::AgentDraft row = TRY(b.ownedDraft(p.ID));
  auto [status, state] = TRY(b.currentStatus(row));
  model::Account account = TRY(b.accountByIDWithAccess(state.AccountID, kLevelAct));
  status.Account = account.Email;
  if (status.Status == "draft") {
    TRY(b.Compose->Discard(row.DraftID));
    b.record(call.Agent, account.ID, kActivityDiscard, discardSummary(state.Subject), "",
             row.DraftID, "ok");
    // The ledger follows the real discard. If this write fails, the draft is already gone, and the
    // next call finds that out through currentStatus and answers "discarded".
    TRY(b.Ledger->MarkDiscarded(ledgerContext(), row.DraftID));
    status.Status = "discarded";
    return status.ToJSON();
  }
  // Discarding twice is no error: the second call gets the same status as the first.
  if (status.Status == "discarded") return status.ToJSON();
  return agentapi::Errorf(agentapi::kCodeInvalidInput,
                          "Draft %s is already %s and cannot be discarded.", row.DraftID,
                          status.Status);
}

}  // namespace

Json SendResult::ToJSON() const {
  Json j{{"draft_id", DraftID}, {"account", Account}, {"status", Status}};
  if (!LastError.empty()) j["last_error"] = LastError;
  return j;
}

std::string nowRFC3339(base::Time t) { return base::FormatRFC3339(t); }

// A text of 400 bytes comes back as at most 300 bytes and three dots; one of 300 or less stays
// whole.
std::string cutErrorText(std::string_view text) {
  std::string out(base::CutUtf8(text, kMaxLastErrorBytes));
  if (out.size() < text.size()) out += "...";
  return out;
}

// Has three outcomes: no value for a blank text, which tells createDraft to keep the composer's
// recipients, a list, or an error that names the option.
base::Result<std::optional<std::vector<model::Address>>> parseAddresses(std::string_view field,
                                                                        std::string_view text) {
  if (base::TrimUnicodeSpace(text).empty()) return std::nullopt;
  auto list = parseAddressList(text);
  if (!list) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "--%s is not a valid address list: %v",
                            field, list.error());
  }
  return std::move(*list);
}

// Blank lines part paragraphs and single line feeds stay inside them: "Hi\r\n\r\nA\nB" becomes
// "<p>Hi</p><p>A<br>B</p>". A blank text gives an empty string.
std::string textToHTML(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only before a line feed, so that the search for "\n\n" also finds
    // Windows line ends; a lone one is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  // `rest` and `piece` are views into `s`, which must not change from here on.
  std::string_view rest = base::TrimUnicodeSpace(s);
  std::string out;
  while (!rest.empty()) {
    size_t cut = rest.find("\n\n");
    std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    // Longer gaps make no empty paragraphs: "A\n\n\n\nB" yields the pieces "A", "" and "B", and
    // the middle one is skipped.
    if (piece.empty()) continue;
    out += "<p>";
    out += service::signatureHtml(piece);  // escaped, line feeds as <br>
    out += "</p>";
  }
  return out;
}

// The ledger row alone makes a draft the agent's. The probe is asked only when there is no row, to
// choose between the two refusals.
base::Result<repo::AgentDraft> Backend::ownedDraft(const std::string& draft_id) const {
  if (base::TrimUnicodeSpace(draft_id).empty()) {
    return invalidInput("Give a draft ID from `varlo-cli draft`.");
  }
  auto row = Ledger->Get(ledgerContext(), draft_id);
  if (row) return *row;
  if (!isNoRows(row.error())) return row.error();
  auto state = Probe->DraftState(draft_id);
  if (!state || state->State == "gone") {
    return agentapi::Errorf(agentapi::kCodeNotFound, "Varlo has no draft %s.", draft_id);
  }
  return agentapi::Errorf(agentapi::kCodeAccessDenied,
                          "Draft %s was not created with varlo. Agents may only send or discard "
                          "drafts they created; ask the user to send it from Varlo.",
                          draft_id);
}

// Combines two sources: a final status in the ledger stands by itself, and otherwise the store's
// view of the draft decides.
base::Result<std::pair<SendResult, DraftState>> Backend::currentStatus(
    const repo::AgentDraft& row) const {
  SendResult out{.DraftID = row.DraftID, .Status = row.Status};
  // The store is not asked for a finished draft, so the returned state has no subject and no
  // recipient count.
  if (row.Status == "sent" || row.Status == "discarded") {
    return std::pair{out, DraftState{.State = "gone", .AccountID = row.AccountID}};
  }
  DraftState state = TRY(Probe->DraftState(row.DraftID));
  // Callers check access by this account id, so it is filled from the ledger when the probe gives
  // none.
  if (state.AccountID.empty()) state.AccountID = row.AccountID;
  if (state.State == "gone") {
    // The engine marks the row sent in the transaction that deletes the
    // sent draft, so a row that says so now was sent. A draft that is
    // merely gone may have been discarded or dropped: never answer "sent"
    // for it.
    auto now = Ledger->Get(ledgerContext(), row.DraftID);
    // A row that has disappeared meanwhile is no failure; the status then falls through to
    // "discarded".
    if (!now && !isNoRows(now.error())) return now.error();
    if (now && (now->Status == "sent" || now->Status == "discarded")) {
      out.Status = now->Status;
    } else {
      // Only a row still marked queued is changed. One marked "draft" stays as it is, and each
      // later call works out "discarded" again.
      if (now && now->Status == "queued") {
        TRY(Ledger->MarkVanished(ledgerContext(), row.DraftID));
      }
      out.Status = "discarded";
    }
  } else if (state.State == "retrying") {
    out.Status = "retrying";
    out.LastError = cutErrorText(state.LastError);
  } else if (state.State == "queued") {
    out.Status = "queued";
  }
  return std::pair{out, state};
}

// Each handler holds its own shared pointer, so the Backend lives as long as the table does. The
// composer is tested per call, which keeps both methods registered even without one.
void addDraftHandlers(Handlers& table, std::shared_ptr<const Backend> b) {
  table.emplace(kMethodDraftCreate,
                [b](const base::Context& ctx, const Call& call) -> base::Result<Json> {
                  if (!b->Compose) return errNoComposer;
                  return createDraft(ctx, *b, call);
                });
  table.emplace(kMethodDraftDiscard,
                [b](const base::Context&, const Call& call) -> base::Result<Json> {
                  if (!b->Compose) return errNoComposer;
                  return discardDraft(*b, call);
                });
}

}  // namespace varlo::agentserver
