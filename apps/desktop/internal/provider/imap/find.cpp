// Finding an interrupted send or upload by its Message-ID.
#include "internal/base/format.h"
#include "internal/imap/imapclient/search.h"
#include "internal/model/message_id.h"
#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

// Looks for a message by its Message-ID in the mailbox that plays a given role. The role is
// resolved through existingMailboxForRole, which creates nothing, then the mailbox is selected
// read-only and searched, and each matching UID is returned as an encoded id. No mailbox for the
// role, or an id that normalizes to nothing, gives an empty list and not an error.
base::Result<std::vector<std::string>> Adapter::FindByMessageID(const base::Context& ctx,
                                                                std::string_view message_id,
                                                                std::string_view folder_role) {
  std::string bare = model::NormalizeMessageID(message_id);
  return withOp(ctx, [&]() -> base::Result<std::vector<std::string>> {
    ClientPtr c = TRY(conn(ctx));
    std::string mailbox = TRY(existingMailboxForRole(c, folder_role));
    if (mailbox.empty() || bare.empty()) return std::vector<std::string>{};
    TRY(selectMailbox(ctx, mailbox, true));
    imap::SearchCriteria criteria;
    // The normalized id has no angle brackets while the header does, so they are put back: a@b is
    // searched as <a@b>.
    criteria.Header = {{"Message-ID", "<" + bare + ">"}};
    auto uids = uidSearch(*c, criteria);
    if (!uids) return dropConn(base::Errorf("imap: search %s: %w", mailbox, uids.error()));
    std::vector<std::string> ids;
    for (uint32_t uid : *uids) ids.push_back(encodeMessageID(uidValidity(mailbox), mailbox, uid));
    return ids;
  });
}

}  // namespace varlo::imapprovider
