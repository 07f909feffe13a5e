// Replies and forwards: a new local draft built from a message the user is
// reading, with recipients, subject, threading fields and the quoted or
// forwarded body below the signature. A forward also copies the message's
// real attachments into the draft.
#include <array>
#include <chrono>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/idgen/idgen.h"
#include "internal/service/compose/compose.h"

namespace varlo::service {

namespace {

// Matches are taken left to right and the search resumes behind each match in the source, so
// inserted text is never scanned again: turning "\n" into "\n> " ends even though the replacement
// contains "\n". `from` must not be empty, because an empty match would never move `start`
// forward.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

// The comparison ignores ASCII case and surrounding space, but a subject that already has the
// prefix comes back untouched, so "  re:Meeting" keeps its spaces and its lower case. The colon is
// part of the match: "Reply needed" still becomes "Re: Reply needed". An empty subject gives "Re:
// ".
std::string prefixOnce(std::string_view subject, std::string_view prefix) {
  if (base::ToLowerAscii(base::TrimUnicodeSpace(subject)).starts_with(base::ToLowerAscii(prefix))) {
    return std::string(subject);
  }
  return std::string(prefix) + " " + std::string(subject);
}

// `offset` is asked for the shift at the message's own instant, not at the present one, so a zone
// whose offset changes over the year can answer for the date being shown.
std::string formatQuoteDate(std::string_view stored, bool hour12,
                            const std::function<std::chrono::seconds(base::Time)>& offset) {
  using namespace std::chrono;
  auto parsed = base::ParseRFC3339(stored);
  // Text that does not parse is quoted exactly as stored, the empty string included, so an odd
  // date never blocks a reply.
  if (!parsed) return std::string(stored);
  // Adding the offset moves the time point itself, so the calendar arithmetic below yields local
  // fields. With two hours added, 23:30 on Tuesday 5 March becomes 01:30 on Wednesday 6 March, and
  // weekday and day follow.
  auto local = floor<seconds>(*parsed) + offset(*parsed);
  sys_days day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  static constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                                "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // c_encoding() counts from 0 for Sunday, which fixes the order of kWeekdays, while months count
  // from 1 and need the minus one.
  std::string date = base::Sprintf(
      "%s %d %s %d at ", kWeekdays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
      kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
  int hour = static_cast<int>(hms.hours().count());
  int minute = static_cast<int>(hms.minutes().count());
  if (!hour12) return date + base::Sprintf("%02d:%02d", hour, minute);
  // Hours 0 and 12 both show as 12 and differ in the suffix: 0 gives 12 AM, 12 gives 12 PM, and 21
  // gives 9 PM.
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return date + base::Sprintf("%d:%02d %s", h12, minute, hour < 12 ? "AM" : "PM");
}

// HTML wins unless it is blank; then the plain text is turned into one paragraph. When both are
// blank the result is empty, with no stray "<p></p>".
std::string bodyHTML(const model::MessageBody& body) {
  if (!base::TrimUnicodeSpace(body.HTML).empty()) return body.HTML;
  std::string text = replaceAll(body.Text, "\r\n", "\n");
  if (base::TrimUnicodeSpace(text).empty()) return "";
  // Escaping has to come before the line breaks are inserted, or the "<br>" tags would be escaped
  // too. Folding "\r\n" into "\n" first keeps carriage returns out of the paragraph.
  return "<p>" + replaceAll(escapeHTML(text), "\n", "<br>") + "</p>";
}

// The first line gets its mark from the literal and later lines from the replacement, so blank
// lines are marked as well: "a\n\nb\n" becomes "> a\n> \n> b\n> ".
std::string quoteText(std::string_view text) { return "> " + replaceAll(text, "\n", "\n> "); }

// Looking through the thread's own messages, instead of fetching by id, makes a message from
// another thread count as not found. The match is moved out of the local list after its body has
// been read with the id.
base::Result<std::pair<model::Message, model::MessageBody>> Compose::sourceMessage(
    const base::Context& ctx, std::string_view thread_id, std::string_view message_id) {
  std::vector<model::Message> messages = TRY(messages_.ListByThread(ctx, thread_id));
  for (model::Message& m : messages) {
    if (m.ID != message_id) continue;
    model::MessageBody body = TRY(messages_.GetBody(ctx, m.ID));
    return std::pair{std::move(m), std::move(body)};
  }
  return db::ErrNoRows;
}

// The thread is read first because it names the account the operation is opened for; the account
// and draft calls then use the operation's context. The draft is read back after Create, so the
// caller gets the stored form.
base::Result<model::Draft> Compose::StartReply(const ReplyInput& in) {
  base::Context ctx = shellContext(ctx_);
  model::Thread thread = TRY(threads_.Get(ctx, in.ThreadID));
  auto [source, body] = TRY(sourceMessage(ctx, thread.ID, in.MessageID));
  auto op = TRY(runner_->beginAccountOperationContext(ctx, thread.AccountID));
  model::Account account = TRY(accounts_.Get(op.ctx(), thread.AccountID));

  model::Draft draft;
  draft.ID = idgen::New(idgen::kDraft);
  draft.AccountID = thread.AccountID;
  // A message with several senders is answered to all of them.
  draft.To = source.From;
  if (in.All) {
    // Only the user's own address is left out; duplicates and the sender
    // stay as the message had them.
    for (const auto* list : {&source.To, &source.Cc}) {
      for (const model::Address& a : *list) {
        if (!base::EqualFold(a.Email, account.Email)) draft.Cc.push_back(a);
      }
    }
  }
  draft.Subject = prefixOnce(source.Subject, "Re:");
  std::string attribution =
      base::Sprintf("On %s, %s wrote:",
                    formatQuoteDate(source.Date, settings_->Hour12(),
                                    [this](base::Time t) { return localOffset(t); }),
                    formatAddressList(source.From));
  draft.HTML =
      "<p>" + escapeHTML(attribution) + "</p><blockquote>" + bodyHTML(body) + "</blockquote>";
  draft.Text = attribution + "\n" + quoteText(body.Text);
  draft.InReplyToMessageID = source.MessageID;
  if (!source.MessageID.empty()) draft.References = {source.MessageID};
  draft.ThreadProviderID = thread.ProviderID;
  draft.ReplyToMessageID = source.ID;
  // Both bodies must be complete here, since the signature is placed above the quote that is
  // already in them.
  TRY(applySignature(draft));
  TRY(drafts_.Create(op.ctx(), draft));
  return drafts_.Get(op.ctx(), draft.ID);
}

// Leaves To and the threading fields empty, so a forward starts outside the source's conversation
// and waits for the user to name recipients.
base::Result<model::Draft> Compose::StartForward(const ForwardInput& in) {
  base::Context ctx = shellContext(ctx_);
  model::Thread thread = TRY(threads_.Get(ctx, in.ThreadID));
  auto [source, body] = TRY(sourceMessage(ctx, thread.ID, in.MessageID));
  auto op = TRY(runner_->beginAccountOperationContext(ctx, thread.AccountID));

  model::Draft draft;
  draft.ID = idgen::New(idgen::kDraft);
  draft.AccountID = thread.AccountID;
  draft.Subject = prefixOnce(source.Subject, "Fwd:");
  std::string date = formatQuoteDate(source.Date, settings_->Hour12(),
                                     [this](base::Time t) { return localOffset(t); });
  std::string from = formatAddressList(source.From);
  std::string to = formatAddressList(source.To);
  // Pictures the message shows by content id travel inside the HTML, as
  // the composer's own pasted pictures do: the draft has no part for a
  // cid: link to name, so the recipient would get a broken image.
  model::MessageBody shown = body;
  shown.HTML = TRY(inlineMessageImages(op.ctx(), body, source));
  // The formatted addresses contain angle brackets, so each value is escaped here; the plain text
  // version takes the same values raw.
  draft.HTML = base::Sprintf(
                   "<p>---------- Forwarded message ----------<br>From: %s<br>Date: %s<br>"
                   "Subject: %s<br>To: %s</p>",
                   escapeHTML(from), escapeHTML(date), escapeHTML(source.Subject), escapeHTML(to)) +
               bodyHTML(shown);
  draft.Text = base::Sprintf(
                   "---------- Forwarded message ----------\nFrom: %s\nDate: %s\nSubject: %s\nTo: "
                   "%s\n\n",
                   from, date, source.Subject, to) +
               body.Text;
  TRY(applySignature(draft));

  // The files are fetched before any draft row exists, so a failed download returns without
  // leaving a draft. The draft id is already chosen and can be passed along for the copies.
  std::vector<model::DraftAttachment> copied =
      TRY(downloadMessageAttachments(op.ctx(), body, source, draft.ID));
  TRY(createDraftWithCopies(op.ctx(), draft, copied));
  return drafts_.Get(op.ctx(), draft.ID);
}

// Stops at the first file that cannot be recorded. If the second of three fails, the first keeps
// its record and file, and the second and third files are deleted.
base::Status Compose::recordCopiedAttachments(const base::Context& op_ctx,
                                              const std::vector<model::DraftAttachment>& copied) {
  for (size_t i = 0; i < copied.size(); ++i) {
    if (auto st = drafts_.AddAttachment(op_ctx, copied[i]); !st) {
      // Files without a record would outlive the draft: nothing lists them.
      for (size_t j = i; j < copied.size(); ++j) removeAttachmentFile(copied[j].LocalPath);
      return st;
    }
  }
  return base::Ok();
}

// The draft is stored before its attachments are recorded. If that fails, none of the files has a
// record yet, so all of them are deleted and the creation error is returned.
base::Status Compose::createDraftWithCopies(const base::Context& op_ctx, const model::Draft& draft,
                                            const std::vector<model::DraftAttachment>& copied) {
  if (auto created = drafts_.Create(op_ctx, draft); !created) {
    for (const model::DraftAttachment& a : copied) removeAttachmentFile(a.LocalPath);
    return created;
  }
  return recordCopiedAttachments(op_ctx, copied);
}

}  // namespace varlo::service
