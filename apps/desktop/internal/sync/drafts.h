// What a draft's mirror message shows.
//
// Thread-safety: pure function.
#pragma once

#include "internal/model/draft.h"
#include "internal/repo/draft_mirrors.h"

namespace varlo::sync {

// The draft's HTML under the display policy, its text unchanged and the
// snippet of both.
repo::DraftMirrorBody renderDraftMirror(const model::Draft& draft);

}  // namespace varlo::sync
