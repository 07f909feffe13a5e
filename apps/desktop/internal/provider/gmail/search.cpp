/*
 * Turns search requests into Gmail query text and runs them against the messages listing.
 * FieldQuery builds the text, expandGmailQuery widens its free words with singular and plural
 * forms, and scopeMessagesList adds the folder. SearchServer and FindByMessageID return the listed
 * ids of one answer. SearchEnvelopes also fetches the metadata of each listed message in parallel
 * and returns a page with a cursor. That cursor holds the page token but not the query, which is
 * rebuilt from the arguments on each call.
 */
#include "internal/provider/gmail/search.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/logging/logging.h"
#include "internal/model/message_id.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/errors.h"
#include "internal/provider/gmail/mapping.h"
#include "internal/provider/gmail/parallel.h"

namespace varlo::gmail {
namespace {

// The headers requested for an envelope. A header missing here reads as "" in mapMessage, so a new
// envelope field taken from a header needs an entry. Date, snippet and labels come with the
// message resource itself.
constexpr const char* kEnvelopeHeaders[] = {"Message-ID", "From",    "To",
                                            "Cc",         "Subject", "Content-Type"};
constexpr int kDefaultEnvelopePage = 50;

// Splits at Unicode white space.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = base::DecodeUtf8(s, i, &w);
    if (base::IsUnicodeSpace(r)) {
      // Runs of white space, and space at either end, add no empty words.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, w));
    }
    i += w;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Brackets and braces group terms in Gmail's syntax, so those inside the value become spaces and
// cannot close the group added here: "a) b" gives "(a  b)".
std::string Phrase(std::string_view value) {
  std::string p(value);
  for (char& c : p) {
    if (c == '(' || c == ')' || c == '{' || c == '}') c = ' ';
  }
  return "(" + p + ")";
}

// The listing request's search text and folder scope.
void scopeMessagesList(httpx::Params& params, const std::string& text, std::string_view folder_id) {
  // The archive is expressed as query text, not as a label, so no labelIds parameter is sent.
  if (folder_id == provider::kGmailArchiveFolderID) {
    params.emplace_back("q", text + " " + std::string(kArchiveQuery));
    return;
  }
  params.emplace_back("q", text);
  if (folder_id.empty()) return;
  params.emplace_back("labelIds", std::string(folder_id));
  // Gmail leaves spam and trash out of listings unless asked, so a search in those folders would
  // otherwise find nothing.
  const LabelRole* r = labelRole(folder_id);
  if (r != nullptr && (r->role == "trash" || r->role == "spam")) {
    params.emplace_back("includeSpamTrash", "true");
  }
}

// Whether the payload's Content-Type (or, without one, its mime type) names
// multipart/mixed.
bool envelopeHasAttachments(const GmailMessage& m) {
  // Works from the Content-Type because the metadata format carries no parts from which to collect
  // attachments.
  std::string ct;
  if (m.payload) {
    for (const MessagePartHeader& h : m.payload->headers) {
      if (base::EqualFoldAscii(h.name, "Content-Type")) {
        ct = h.value;
        break;
      }
    }
    if (ct.empty()) ct = m.payload->mimeType;
  }
  // When the header does not parse, for example because of a broken parameter, the text before the
  // first ';' still decides.
  if (auto parsed = parseHeaderValue(ct)) return parsed->value == "multipart/mixed";
  return base::ToLowerAscii(base::TrimAsciiSpace(std::string_view(ct).substr(0, ct.find(';')))) ==
         "multipart/mixed";
}

// Goes through mapMessage so that envelopes and full messages get the same address, id and date
// handling. HasAttachments is the exception, as mapMessage works it out from parts.
provider::Envelope envelopeFromMetadata(const GmailMessage& m) {
  provider::Message msg = mapMessage(m).message;
  provider::Envelope e;
  e.ProviderID = msg.ProviderID;
  e.ThreadProviderID = msg.ThreadProviderID;
  e.MessageID = msg.MessageID;
  e.FolderProviderIDs = msg.FolderProviderIDs;
  e.From = msg.From;
  e.To = msg.To;
  e.Cc = msg.Cc;
  e.Subject = msg.Subject;
  e.Date = msg.Date;
  e.Snippet = msg.Snippet;
  e.Unread = msg.Unread;
  e.HasAttachments = envelopeHasAttachments(m);
  return e;
}

// This adapter's search cursor.
struct envelopeCursor : provider::EnvelopeCursorState {
  std::string pageToken;
  bool done = false;
};

}  // namespace

// Returns the other forms of a word, without the word itself. The first matching rule wins, so
// longer endings are tested first: "parties" gives "party", "boxes" gives "box", "party" gives
// "parties", and "report" gives both "reports" and "reportes". Words under three characters,
// counted as code points and not bytes, give none.
std::vector<std::string> inflectGmailTerm(std::string_view word) {
  std::string w = base::ToLowerAscii(word);
  // Lower-case letters beyond ASCII are left as typed; the rules only look
  // at ASCII endings.
  if (base::RuneCount(word) < 3) return {};
  auto cut = [&](size_t n) { return w.substr(0, w.size() - n); };
  if (w.ends_with("ies") && w.size() > 4) return {cut(3) + "y"};
  if (w.ends_with("es") && w.size() > 3) return {cut(2)};
  if (w.ends_with("s") && !w.ends_with("ss")) return {cut(1)};
  if (w.ends_with("y")) return {cut(1) + "ies"};
  return {w + "s", w + "es"};
}

// Each word becomes a group of its forms: "report q1" gives "(report OR reports OR reportes) q1",
// where "q1" is too short to vary. Text that already uses search syntax (a colon, quote,
// parenthesis or the word OR) is returned unchanged, since rewriting could alter its meaning.
std::string expandGmailQuery(std::string_view text) {
  if (text.find_first_of(":\"()") != std::string_view::npos) return std::string(text);
  std::vector<std::string> words = Words(text);
  if (words.empty()) return std::string(text);
  // Only the whole upper-case word counts; "or" and "ORDER" are expanded like other words.
  if (std::find(words.begin(), words.end(), "OR") != words.end()) return std::string(text);
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out.push_back(' ');
    std::vector<std::string> forms = inflectGmailTerm(word);
    if (forms.empty()) {
      out += word;
      continue;
    }
    out += "(" + word;
    for (const std::string& f : forms) out += " OR " + f;
    out += ")";
  }
  return out;
}

// The field's value is searched as typed and only the remaining words are expanded. From with
// value "ann" and rest "report" gives "from:(ann) (report OR reports OR reportes)".
std::string FieldQuery(std::string_view query, const model::SearchField& field) {
  auto [value, rest] = model::SplitFieldQuery(field, query);
  std::string phrase = Phrase(value);
  if (field == model::kSearchFieldFrom) {
    std::string q = "from:" + phrase;
    if (!rest.empty()) q += " " + expandGmailQuery(rest);
    return q;
  }
  if (field == model::kSearchFieldTo) {
    // Braces mean OR in Gmail's syntax, so a match in either To or Cc is enough.
    std::string q = "{to:" + phrase + " cc:" + phrase + "}";
    if (!rest.empty()) q += " " + expandGmailQuery(rest);
    return q;
  }
  if (field == model::kSearchFieldSubject) return "subject:" + phrase;
  return expandGmailQuery(query);
}

base::Result<std::vector<std::string>> Adapter::SearchServer(const base::Context& ctx,
                                                             std::string_view query,
                                                             const model::SearchField& field,
                                                             std::string_view folder_id,
                                                             int limit) {
  httpx::Params params;
  scopeMessagesList(params, FieldQuery(query, field), folder_id);
  // With a limit of zero or less, Gmail's own page size applies. Further pages are not requested.
  if (limit > 0) params.emplace_back("maxResults", std::to_string(limit));
  auto answer = service_.Call(ctx, "GET", "messages", params);
  if (!answer) return wrapError("messages search", answer.error());
  std::vector<std::string> ids;
  for (const JSON& m : ArrayField(*answer, "messages")) ids.push_back(StringField(m, "id"));
  return ids;
}

base::Result<std::vector<std::string>> Adapter::FindByMessageID(const base::Context& ctx,
                                                                std::string_view message_id,
                                                                std::string_view folder_role) {
  std::string id = model::NormalizeMessageID(message_id);
  // Without this check the query would be a bare "rfc822msgid:" that names no message.
  if (id.empty()) return std::vector<std::string>{};
  httpx::Params params;
  // Any role other than "drafts" is looked up in the sent mail.
  scopeMessagesList(params, "rfc822msgid:" + id, folder_role == "drafts" ? "DRAFT" : "SENT");
  auto answer = service_.Call(ctx, "GET", "messages", params);
  if (!answer) return wrapError("messages lookup", answer.error());
  std::vector<std::string> ids;
  for (const JSON& m : ArrayField(*answer, "messages")) ids.push_back(StringField(m, "id"));
  return ids;
}

base::Result<provider::EnvelopeSearch> Adapter::SearchEnvelopes(
    const base::Context& ctx, const provider::EnvelopeQuery& query,
    provider::EnvelopeCursor cursor) {
  // Gmail takes several label ids as "has all of them", not as a choice between folders.
  if (query.FolderProviderIDs.size() > 1) {
    return base::Error::New("gmail: envelope search takes at most one folder");
  }
  // Null both for no cursor and for a cursor of another type; either way the search starts at the
  // first page.
  const auto* own = dynamic_cast<const envelopeCursor*>(cursor.get());
  if (own != nullptr && own->done) {
    provider::EnvelopeSearch done;
    done.Page.Done = true;
    done.Next = cursor;
    return done;
  }
  std::string text = FieldQuery(query.Query, query.Field);
  // The query takes whole seconds, so a fraction is rounded up: 100.25 s becomes "before:101".
  // Rounding down would lose messages from the last part second; rounding up can let in a few just
  // after query.Before.
  if (!base::IsZeroTime(query.Before)) {
    auto ns = query.Before.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    if (secs != ns) secs += std::chrono::seconds(1);
    text += " before:" + std::to_string(secs.count());
  }
  httpx::Params params;
  scopeMessagesList(
      params, text,
      query.FolderProviderIDs.empty() ? std::string_view() : query.FolderProviderIDs[0]);
  params.emplace_back("maxResults",
                      std::to_string(query.Limit > 0 ? query.Limit : kDefaultEnvelopePage));
  if (own != nullptr && !own->pageToken.empty()) params.emplace_back("pageToken", own->pageToken);
  auto answer = service_.Call(ctx, "GET", "messages", params);
  // The contract's result carries no cursor beside an error; the caller
  // keeps the one it passed.
  if (!answer) return wrapError("messages envelope search", answer.error());
  std::vector<std::string> ids;
  for (const JSON& m : ArrayField(*answer, "messages")) ids.push_back(StringField(m, "id"));

  // `gone` is changed from several worker threads, hence the lock. It and the other captured
  // locals may be taken by reference because fetchParallel joins its threads before it returns.
  std::mutex mu;
  int gone = 0;
  auto envelopes = fetchParallel<provider::Envelope>(
      ctx, ids,
      [&](const base::Context& c, const std::string& id) -> FetchOutcome<provider::Envelope> {
        httpx::Params p{{"format", "metadata"}};
        for (const char* h : kEnvelopeHeaders) p.emplace_back("metadataHeaders", h);
        auto m = service_.Call(c, "GET", "messages/" + httpx::PathEscape(id), p);
        if (m) return {envelopeFromMetadata(ParseMessage(*m)), std::nullopt};
        // The message disappeared between the listing and this fetch. An outcome with neither
        // value nor error makes fetchParallel skip it, while any other error cancels the rest and
        // fails the page.
        if (isNotFound(m.error())) {
          std::lock_guard lock(mu);
          ++gone;
          return {};
        }
        return {std::nullopt, wrapError("messages get envelope", m.error())};
      });
  if (!envelopes) return envelopes.error();
  if (gone > 0) {
    logging::Printf("gmail envelope search: %d listed messages gone (404), skipping", gone);
  }
  // The dates are UTC strings of one format, so comparing them as text orders them by time, newest
  // first, with empty dates last. Messages of the same second keep the listing order. Only this
  // page is sorted.
  std::stable_sort(
      envelopes->begin(), envelopes->end(),
      [](const provider::Envelope& a, const provider::Envelope& b) { return a.Date > b.Date; });
  provider::EnvelopeSearch result;
  result.Page.Envelopes = std::move(*envelopes);
  auto next = std::make_shared<envelopeCursor>();
  next->pageToken = StringField(*answer, "nextPageToken");
  // The missing token marks the end, not the number of envelopes: a page whose messages are all
  // gone is empty, yet more may follow.
  next->done = next->pageToken.empty();
  result.Page.Done = next->done;
  result.Next = next;
  return result;
}

}  // namespace varlo::gmail
