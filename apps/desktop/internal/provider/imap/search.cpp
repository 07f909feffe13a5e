// Server search: UID SEARCH in one folder, or in the inbox and archive
// folders, newest first.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/imap/imapclient/search.h"
#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

// Values other than the four named fall through to Text, which in IMAP matches the header or the
// body. The value is passed on as given, also when it is empty.
imap::SearchCriteria imapFieldCriteria(std::string_view value, const model::SearchField& field) {
  imap::SearchCriteria c;
  std::string v(value);
  if (field.value == "body") {
    c.Body = {v};
  } else if (field.value == "from") {
    c.Header = {{"From", v}};
  } else if (field.value == "subject") {
    c.Header = {{"Subject", v}};
  } else if (field.value == "to") {
    // Keys set side by side in one IMAP search must all match, so To and Cc go in as the two arms
    // of an Or. A message that has the value only in Cc is still found.
    imap::SearchCriteria to, cc;
    to.Header = {{"To", v}};
    cc.Header = {{"Cc", v}};
    c.Or = {{std::move(to), std::move(cc)}};
  } else {
    c.Text = {v};
  }
  return c;
}

imap::SearchCriteria imapSearchCriteria(std::string_view query, const model::SearchField& field) {
  auto [value, rest] = model::SplitFieldQuery(field, query);
  imap::SearchCriteria c = imapFieldCriteria(value, field);
  // What SplitFieldQuery leaves over becomes one more Text key, so a message must match both the
  // field value and the rest. For an unnamed field, Text then holds two entries.
  if (!rest.empty()) c.Text.push_back(rest);
  return c;
}

// The ids come mailbox by mailbox, by descending UID within each, and are not merged by date. With
// limit 3, inbox UIDs 4 and 9 and archive UIDs 2 and 7 give inbox 9, inbox 4, archive 7. A limit
// of zero or less means no limit.
base::Result<std::vector<std::string>> Adapter::SearchServer(const base::Context& ctx,
                                                             std::string_view query,
                                                             const model::SearchField& field,
                                                             std::string_view folder_id,
                                                             int limit) {
  return withOp(ctx, [&]() -> base::Result<std::vector<std::string>> {
    ClientPtr c = TRY(conn(ctx));
    std::vector<std::string> mailboxes;
    if (!folder_id.empty()) {
      mailboxes.emplace_back(folder_id);
    } else {
      auto folders = TRY(listFolders(c));
      for (std::string_view role : {"inbox", "archive"}) {
        for (const auto& f : folders)
          if (f.Role == role) mailboxes.push_back(f.ProviderID);
      }
    }
    imap::SearchCriteria criteria = imapSearchCriteria(query, field);
    std::vector<std::string> ids;
    auto full = [&] { return limit > 0 && ids.size() >= static_cast<size_t>(limit); };
    for (const std::string& mailbox : mailboxes) {
      if (full()) break;
      TRY(selectMailbox(ctx, mailbox, true));
      c = TRY(conn(ctx));  // the selection may have connected afresh
      uint32_t validity = uidValidity(mailbox);
      auto uids = uidSearch(*c, criteria);
      if (!uids) return dropConn(base::Errorf("imap: search %s: %w", mailbox, uids.error()));
      // UIDs grow as messages are added to a mailbox, so descending order puts the latest first.
      // The sort has to precede the limit, or the cut could drop newer messages.
      std::sort(uids->begin(), uids->end(), std::greater<>());
      for (uint32_t uid : *uids) {
        if (full()) break;
        // A UID means something only within its mailbox and UIDVALIDITY, so the id carries all
        // three.
        ids.push_back(encodeMessageID(validity, mailbox, uid));
      }
    }
    return ids;
  });
}

}  // namespace varlo::imapprovider
