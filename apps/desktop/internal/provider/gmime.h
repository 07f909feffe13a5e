// The MIME library's one-time set-up, shared by every provider that reads
// MIME with it.
//
// Thread-safety: InitGMime may be called from any thread, any number of times.
#pragma once

namespace varlo::provider {

// Sets the MIME library up on first call. Its own set-up is not safe to run
// from two threads at once, so every reader goes through this one gate.
void InitGMime();

}  // namespace varlo::provider
