/*
 * Turns mail data into the texts and records the sync engine stores or shows, and judges how much
 * of a folder a listed window covers. The functions share no state and need no order of calls;
 * each builds a new value from its arguments. Two pairs belong together: toMeetingRequest takes
 * its recurrence text from recurrenceLabel, and windowOrderIsArrival answers the question
 * windowCoverage takes as arrival_order.
 */
#include "internal/sync/helpers.h"

#include <set>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/html/entities.h"

namespace varlo::sync {

// With a total of 200 the label stands alone; with 201 and end 200 it reads "label 200/201".
std::string progressStage(std::string_view label, size_t end, size_t total) {
  if (total <= kDeltaChunk) return std::string(label);
  return base::Sprintf("%s %d/%d", label, end, total);
}

std::string senderLabel(const std::vector<model::Address>& addresses) {
  if (addresses.empty()) return "";
  std::string_view name = base::TrimAsciiSpace(addresses.front().Name);
  if (!name.empty()) return std::string(name);
  return addresses.front().Email;
}

// Texts are compared exactly, so two that differ only in case both stay. Order is that of first
// appearance.
std::string participantsString(const std::vector<const std::vector<model::Address>*>& lists) {
  std::string out;
  std::set<std::string> seen;
  for (const auto* list : lists) {
    for (const auto& a : *list) {
      std::string text(base::TrimAsciiSpace(a.Name + " " + a.Email));
      if (text.empty() || !seen.insert(text).second) continue;
      if (!out.empty()) out += ", ";
      out += text;
    }
  }
  return out;
}

std::vector<model::Address> dedupeAddresses(
    const std::vector<const std::vector<model::Address>*>& lists) {
  std::vector<model::Address> out;
  // Maps the email key to a position in out; a position stays valid when push_back moves the
  // elements.
  std::map<std::string, size_t> index;
  for (const auto* list : lists) {
    for (const auto& a : *list) {
      std::string key = base::ToLowerAscii(base::TrimAsciiSpace(a.Email));
      if (key.empty()) continue;
      std::string name(base::TrimAsciiSpace(a.Name));
      auto it = index.find(key);
      if (it == index.end()) {
        index.emplace(key, out.size());
        out.push_back({name, a.Email});
      } else if (out[it->second].Name.empty()) {
        out[it->second].Name = name;
      }
    }
  }
  return out;
}

// "a<b>c</b>&nbsp;d" becomes "a c &nbsp;d", is decoded, and ends as "a c d".
std::string stripHTMLTags(std::string_view html) {
  // Tags out first ("<[^>]*>" → " "): an unterminated "<" stays as text.
  std::string untagged;
  untagged.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        untagged += ' ';
        i = close + 1;
        continue;
      }
    }
    untagged += html[i++];
  }
  // Decoding comes after the tags are gone, so "&lt;b&gt;" survives as the text "<b>".
  std::string decoded = html::UnescapeString(untagged);
  // Go's strings.Fields splits at Unicode white space; the no-break space
  // that &nbsp; decodes to counts as one.
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (size_t j = 0; j < decoded.size(); ++j) {
    unsigned char c = decoded[j];
    if (base::IsAsciiSpace(c) || c == 0x85) {
      flush();
    } else if (c == 0xC2 && j + 1 < decoded.size() &&
               (static_cast<unsigned char>(decoded[j + 1]) == 0xA0 ||
                static_cast<unsigned char>(decoded[j + 1]) == 0x85)) {
      flush();
      // The no-break space is two bytes in UTF-8; the second must be skipped or it would start the
      // next word.
      ++j;
    } else {
      word += static_cast<char>(c);
    }
  }
  // The last word has no white space after it to flush it.
  flush();
  return out;
}

// "interval=2;freq=weekly" gives "Repeats weekly": case and other parts are ignored. A rule with
// no FREQ, or one not listed below, gives plain "Repeats".
std::string recurrenceLabel(std::string_view rrule) {
  if (base::TrimAsciiSpace(rrule).empty()) return "";
  std::string upper = base::ToUpperAscii(rrule);
  std::string freq;
  size_t start = 0;
  while (start <= upper.size()) {
    size_t end = upper.find(';', start);
    if (end == std::string::npos) end = upper.size();
    std::string_view part =
        base::TrimAsciiSpace(std::string_view(upper).substr(start, end - start));
    if (part.starts_with("FREQ=")) freq = std::string(part.substr(5));
    start = end + 1;
  }
  if (freq == "DAILY") return "Repeats daily";
  if (freq == "WEEKLY") return "Repeats weekly";
  if (freq == "MONTHLY") return "Repeats monthly";
  if (freq == "YEARLY") return "Repeats yearly";
  return "Repeats";
}

model::MeetingRequest toMeetingRequest(const std::string& message_id,
                                       std::string_view account_email,
                                       const ical::Invitation& inv) {
  model::MeetingRequest r;
  r.MessageID = message_id;
  r.UID = inv.UID;
  r.Method = base::ToLowerAscii(inv.Method);
  r.Sequence = inv.Sequence;
  r.Summary = inv.Summary;
  r.Description = inv.Description;
  r.Location = inv.Location;
  // A missing start or end leaves its text unset.
  if (inv.Start) r.StartsAt = base::FormatRFC3339(*inv.Start);
  if (inv.HasEnd && inv.End) r.EndsAt = base::FormatRFC3339(*inv.End);
  r.AllDay = inv.AllDay;
  r.TZLabel = inv.TZID;
  r.Organizer = inv.Organizer;
  std::string me = base::ToLowerAscii(account_email);
  for (const auto& a : inv.Attendees) {
    r.Attendees.push_back(a.Address);
    // Without the check on me, an empty account email would match an attendee who has no address.
    if (!me.empty() && base::ToLowerAscii(a.Address.Email) == me) r.IsAttendee = true;
  }
  r.Recurrence = recurrenceLabel(inv.RRule);
  r.Status = inv.Status;
  return r;
}

bool windowOrderIsArrival(const model::Account& account) {
  return account.Kind == model::kKindIMAP || account.UsesGmailIMAP();
}

// Follows the first unbroken run of dated ids. With a, b, c, d and dates for b and c, a is skipped
// and d ends the run as a gap, so coverage reaches back to the earlier date of b and c, or in
// arrival order to the probe c.
WindowCoverage windowCoverage(const std::vector<std::string>& window,
                              const std::map<std::string, base::Time>& dates, size_t limit,
                              bool arrival_order) {
  if (window.empty()) return {std::string(repo::kCoverageWhole)};
  bool in_run = false;
  bool gap = false;
  base::Time earliest{};
  std::string last;
  for (const auto& id : window) {
    auto it = dates.find(id);
    if (it == dates.end()) {
      if (in_run) {
        gap = true;
        break;
      }
      continue;
    }
    // Takes the minimum, as the dates need not fall steadily along the window.
    if (!in_run || it->second < earliest) earliest = it->second;
    in_run = true;
    last = id;
  }
  if (!in_run) return {std::string(repo::kCoverageUnknown)};
  // A window as long as the limit may have been cut off there, so older mail can exist even
  // without a gap.
  if (gap || window.size() >= limit) {
    if (arrival_order) return {std::string(repo::kCoverageSince), {}, last};
    return {std::string(repo::kCoverageSince), earliest};
  }
  return {std::string(repo::kCoverageWhole)};
}

// A folder mapped to an empty ID counts as unresolved; an empty list has none.
bool hasUnresolvedFolder(const std::vector<std::string>& folder_provider_ids,
                         const std::map<std::string, std::string>& folder_map) {
  for (const auto& f : folder_provider_ids) {
    auto it = folder_map.find(f);
    if (it == folder_map.end() || it->second.empty()) return true;
  }
  return false;
}

}  // namespace varlo::sync
