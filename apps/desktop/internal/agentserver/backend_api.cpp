/*
 * Finds an account by e-mail or by id and lets it through when the access level stored for it
 * ranks at least as high as the level the command needs. Both lookups go through the lister's
 * accounts and end in checkAccess, which asks for the stored levels on each call, so nothing is
 * remembered here between commands. A failure of the lister or of the level store goes back to the
 * caller as it came, while a missing account or too low a level becomes a protocol error.
 */
#include "internal/agentserver/backend_api.h"

#include "internal/base/text.h"
#include "internal/db/rows.h"
#include "internal/repo/text.h"

namespace varlo::agentserver {

base::Result<model::Account> resolveAccount(AccountLister& accounts, std::string_view email) {
  std::string_view wanted = base::TrimUnicodeSpace(email);
  if (wanted.empty()) {
    return agentapi::Errorf(
        agentapi::kCodeInvalidInput,
        "Name an account with --account <email>. Run `varlo-cli accounts` to list "
        "them.");
  }
  std::vector<model::Account> all = TRY(accounts.List());
  std::string folded = repo::ToLower(wanted);
  for (model::Account& a : all) {
    // `a` refers into the local list, so the move hands the record out without copying it.
    if (repo::ToLower(a.Email) == folded) return std::move(a);
  }
  return agentapi::Errorf(agentapi::kCodeNotFound,
                          "Varlo has no account %s. Run `varlo-cli accounts` to list them.",
                          wanted);
}

base::Result<model::Account> Backend::checkAccess(std::string_view level,
                                                  model::Account account) const {
  std::map<std::string, std::string> levels = TRY(Access->AgentAccessLevels());
  auto it = levels.find(account.ID);
  // An account without a stored level counts as kLevelNone. `have` may point into `levels`, which
  // must therefore outlive the error text below.
  std::string_view have = it == levels.end() ? kLevelNone : std::string_view(it->second);
  if (levelRank(have) >= levelRank(level)) return account;
  return agentapi::Errorf(agentapi::kCodeAccessDenied,
                          "Agents have %q access to %s, and this command needs %q. Ask the user to "
                          "change it in Varlo > Settings > AI.",
                          levelLabel(have), account.Email, levelLabel(level));
}

base::Result<model::Account> Backend::accountWithAccess(std::string_view email,
                                                        std::string_view level) const {
  model::Account account = TRY(resolveAccount(*Accounts, email));
  return checkAccess(level, std::move(account));
}

base::Result<model::Account> Backend::accountByIDWithAccess(std::string_view account_id,
                                                            std::string_view level) const {
  std::vector<model::Account> all = TRY(Accounts->List());
  for (model::Account& a : all) {
    // Ids must match exactly, unlike the e-mails above.
    if (a.ID == account_id) return checkAccess(level, std::move(a));
  }
  return agentapi::Errorf(agentapi::kCodeNotFound, "That item's account is no longer in Varlo.");
}

bool isNoRows(const base::Error& err) { return base::Is(err, db::ErrNoRows); }

base::Error invalidParams(std::string_view why) {
  return agentapi::Errorf(agentapi::kCodeInvalidInput,
                          "The command's options could not be read: %v", why);
}

}  // namespace varlo::agentserver
