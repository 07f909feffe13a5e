#include "cmd/varlo-cli/commands.h"

namespace varlo::cli {

base::Status runAccounts(invocation&) { return UsageError("not built yet"); }
base::Status runFolders(invocation&) { return UsageError("not built yet"); }
base::Status runList(invocation&) { return UsageError("not built yet"); }
base::Status runSearch(invocation&) { return UsageError("not built yet"); }
base::Status runThread(invocation&) { return UsageError("not built yet"); }
base::Status runAttachment(invocation&) { return UsageError("not built yet"); }
base::Status runContacts(invocation&) { return UsageError("not built yet"); }
base::Status runStatus(invocation&) { return UsageError("not built yet"); }
base::Status runOutbox(invocation&) { return UsageError("not built yet"); }

}  // namespace varlo::cli
