// The errors of a delta sync pass.
#pragma once

#include "internal/base/error.h"

namespace varlo::sync {

// Some changed message named a folder the store does not know, and the
// folder list could not be refreshed: the message stays in the backlog.
inline const base::Error ErrUnknownProviderFolder =
    base::Error::New("delta sync: changed message references an unknown provider folder");

// The pass could not fetch some messages: they wait in the backlog for the
// next pass, and until one fetches them the local copy is incomplete.
inline const base::Error ErrPassIncomplete =
    base::Error::New("sync: some messages could not be fetched");

}  // namespace varlo::sync
