#include "cmd/varlo-cli/commands.h"

namespace varlo::cli {

base::Status runDraft(invocation&) { return UsageError("not built yet"); }
base::Status runSend(invocation&) { return UsageError("not built yet"); }

}  // namespace varlo::cli
