// Pure helpers of the sync engine: stage texts, sender labels, the texts
// stored for search and contacts, recurrence labels, invitation records and
// the coverage of a folder window.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/ical/invitation.h"
#include "internal/model/account.h"
#include "internal/model/address.h"
#include "internal/model/meeting.h"
#include "internal/repo/folders.h"

namespace varlo::sync {

// Ids per FetchMessages or FetchStates call of a delta sync or a window
// refresh, and per backlog removal; work over more ids is reported chunk by
// chunk.
inline constexpr size_t kDeltaChunk = 200;

// The newest messages of a folder the engine keeps: every ListWindow asks for
// this many.
inline constexpr int kWindowLimit = 500;

// The label alone for up to 200 ids, else "label end/total".
std::string progressStage(std::string_view label, size_t end, size_t total);

// The first address's trimmed name, else its email unchanged; "" for none.
std::string senderLabel(const std::vector<model::Address>& addresses);

// "name email" of every address of every list, trimmed, each text once,
// joined by ", ".
std::string participantsString(const std::vector<const std::vector<model::Address>*>& lists);

// Every address once by its trimmed, lower-cased email (empty ones skipped);
// a later duplicate only fills in a missing name.
std::vector<model::Address> dedupeAddresses(
    const std::vector<const std::vector<model::Address>*>& lists);

// The words of an HTML text: tags replaced by spaces, character references
// decoded, white space collapsed.
std::string stripHTMLTags(std::string_view html);

// "Repeats daily" ... from an RRULE value; "" when there is no rule.
std::string recurrenceLabel(std::string_view rrule);

model::MeetingRequest toMeetingRequest(const std::string& message_id,
                                       std::string_view account_email, const ical::Invitation& inv);

// Whether the account's windows are in arrival order (IMAP, Gmail over
// IMAP) rather than date order.
bool windowOrderIsArrival(const model::Account& account);

struct WindowCoverage {
  repo::CoverageState State;
  base::Time Since{};
  std::string ProbeID;  // arrival order: the id whose arrival date decides
};

// Coverage of a window from the stored dates of its ids.
WindowCoverage windowCoverage(const std::vector<std::string>& window,
                              const std::map<std::string, base::Time>& dates, size_t limit,
                              bool arrival_order);

// Whether some folder of the list maps to no local folder.
bool hasUnresolvedFolder(const std::vector<std::string>& folder_provider_ids,
                         const std::map<std::string, std::string>& folder_map);

}  // namespace varlo::sync
