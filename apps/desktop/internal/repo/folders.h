// Folders: each account's folder list (mailboxes or labels, each with a
// role), the folder counts of the sidebar, and each folder's coverage: how
// far back its mail is sure to be local, which bounds server search.
//
// A folder keeps its local id, coverage and memberships for as long as the
// server keeps its provider id (renames and role changes included). The
// counts are kept current by the database itself (triggers of migration 042,
// in the same transaction as every write they count), so reading them costs
// one row per folder; a message that also sits in Trash or Spam counts only
// there.
//
// Lookups of one folder by id report a missing row as db::ErrNoRows; the
// provider-id and role lookups answer "" instead. Database errors come back
// unchanged.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/model/folder.h"

namespace varlo::repo {

// A folder snapshot that would take away the account's inbox. Applying it
// would delete the inbox folder and with it every inbox membership, so the
// snapshot is refused; a server that answers such a folder list is treated
// as failing to list its folders.
inline const base::Error ErrSnapshotWithoutInbox = base::Error::New("folder snapshot has no inbox");

// One of kCoverageUnknown, kCoverageWhole, kCoverageSince.
using CoverageState = std::string;
inline constexpr std::string_view kCoverageUnknown = "unknown";  // not recorded yet
inline constexpr std::string_view kCoverageWhole = "whole";      // all of the folder is local
inline constexpr std::string_view kCoverageSince = "since";      // local since Since

struct Coverage {
  CoverageState State = std::string(kCoverageUnknown);
  base::Time Since{};  // UTC; the zero time unless State is "since"

  bool operator==(const Coverage&) const = default;
};

// Which folders of an account AccountCutoff folds: one folder, every inbox,
// or (neither set) every folder but Trash and Spam.
struct CoverageScope {
  std::string FolderID;
  bool AllInboxes = false;
};

struct FolderWindow {
  std::string ID;
  std::string ProviderID;

  bool operator==(const FolderWindow&) const = default;
};

class Folders {
 public:
  explicit Folders(db::Querier& q) : q_(&q) {}

  // Inserts the folder, or updates name, parent and role of the account's
  // folder with that provider id (its id and coverage stay). An empty
  // ParentID is stored as NULL. Counts are never stored.
  base::Status Upsert(const base::Context& ctx, const model::Folder& f);

  // Makes the account's folders equal to `snapshot` in one transaction:
  // known provider ids are updated only where name, parent or role differ,
  // new ones inserted under the snapshot's ID and marked as needing their
  // window, missing ones deleted (their memberships and sub-folders go with
  // them). ErrSnapshotWithoutInbox, with nothing changed, when the account
  // has an inbox and the snapshot does not.
  base::Status ApplySnapshot(const base::Context& ctx, std::string_view account_id,
                             const std::vector<model::Folder>& snapshot);

  // Provider id -> local id of every folder of the account.
  // The account's folders still marked as needing their window, in the
  // order they were found.
  base::Result<std::vector<model::Folder>> NeedingWindow(const base::Context& ctx,
                                                         std::string_view account_id);
  // Clears the mark once the folder's window is stored. An unknown id is no
  // error.
  base::Status WindowFilled(const base::Context& ctx, std::string_view folder_id);

  base::Result<std::map<std::string, std::string>> ResolveIDs(const base::Context& ctx,
                                                              std::string_view account_id);

  // Account id -> its folders with counts, in sidebar order (inbox, drafts,
  // sent, archive, spam, trash, then the rest; by name without regard to
  // ASCII case within a rank). Accounts without folders have no entry.
  base::Result<std::map<std::string, std::vector<model::Folder>>> ListAllWithCounts(
      const base::Context& ctx);
  base::Result<std::vector<model::Folder>> ListByAccount(const base::Context& ctx,
                                                         std::string_view account_id);
  // The All Inboxes badge: the unread counts of every account's inbox
  // folders added up (hidden ones too).
  base::Result<int64_t> InboxesUnread(const base::Context& ctx);
  // Without counts, in no defined order.
  base::Result<std::vector<model::Folder>> ListPlainByAccount(const base::Context& ctx,
                                                              std::string_view account_id);
  base::Result<model::Folder> Get(const base::Context& ctx, std::string_view id);

  base::Result<std::string> ProviderIDByID(const base::Context& ctx, std::string_view id);
  // Any one folder of the account with the role, when several have it.
  base::Result<std::string> ProviderIDByRole(const base::Context& ctx, std::string_view account_id,
                                             std::string_view role);
  base::Result<std::string> IDByRole(const base::Context& ctx, std::string_view account_id,
                                     std::string_view role);

  // ---- coverage ----

  // Records the coverage ("since" stores Since in UTC, whole seconds).
  // Errors: "set folder coverage: unknown state %q". An unknown folder id
  // changes nothing and is no error.
  base::Status SetCoverage(const base::Context& ctx, std::string_view folder_id,
                           const repo::Coverage& coverage);
  // Errors: db::ErrNoRows, "parse folder complete_since: %w",
  // "unknown folder coverage %q".
  base::Result<repo::Coverage> Coverage(const base::Context& ctx, std::string_view folder_id);
  // The account's folders still "unknown", by id.
  base::Result<std::vector<FolderWindow>> ListUnknownCoverage(const base::Context& ctx,
                                                              std::string_view account_id);
  // One coverage for the scope: "unknown" when any folder in it is unknown
  // or the scope is empty, else "since" the latest date when any folder is
  // "since", else "whole".
  base::Result<repo::Coverage> AccountCutoff(const base::Context& ctx, std::string_view account_id,
                                             const CoverageScope& scope);

 private:
  base::Result<std::vector<model::Folder>> listWithCounts(const base::Context& ctx,
                                                          const std::string* account_id);

  db::Querier* q_;
};

inline Folders NewFolders(db::Querier& q) { return Folders(q); }

}  // namespace varlo::repo
