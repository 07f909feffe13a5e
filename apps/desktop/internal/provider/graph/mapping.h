// Graph's JSON message records as the provider contract's records.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/provider/graph/request.h"
#include "internal/provider/provider.h"

namespace varlo::graph {

provider::Message mapMessage(const JSON& m);
std::vector<model::Address> mapRecipients(const JSON& list);
provider::Envelope mapEnvelope(const JSON& row);

// The error of a failed item of a JSON batch.
base::Error batchItemError(int status, const JSON& body);

// The first text/calendar entity of a MIME message, depth first; none when
// the text does not parse or holds none.
std::optional<provider::CalendarPart> extractCalendarPart(std::string_view mime);

}  // namespace varlo::graph
