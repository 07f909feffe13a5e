// The errors of a delta sync pass.
#pragma once

#include "internal/base/error.h"

namespace varlo::sync {

// Some changed message named a folder the store does not know, and the
// folder list could not be refreshed: the message stays in the backlog.
inline const base::Error ErrUnknownProviderFolder =
    base::Error::New("delta sync: changed message references an unknown provider folder");

}  // namespace varlo::sync
