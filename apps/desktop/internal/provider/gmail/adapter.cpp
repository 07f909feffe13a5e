/*
 * Turns Gmail's labels, message lists and history into the provider's folders, id lists and change
 * sets. Requests go out through the one service_ each adapter owns. CreateFolder relies on
 * findFolderByName, which in turn searches what ListFolders returns, so all three see the same
 * folder names. For syncing, CurrentState gives a history id as decimal text, ChangedSince reads
 * the history from that id on, and its NewState is the token for the following call.
 */
#include "internal/provider/gmail/adapter.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/utf8.h"
#include "internal/compose/build.h"
#include "internal/provider/gmail/errors.h"

namespace varlo::gmail {
namespace {

constexpr std::string_view kHiddenLabels[] = {
    "UNREAD",
    "STARRED",
    "IMPORTANT",
    "CHAT",
    "CATEGORY_PERSONAL",
    "CATEGORY_SOCIAL",
    "CATEGORY_PROMOTIONS",
    "CATEGORY_UPDATES",
    "CATEGORY_FORUMS",
};

std::vector<std::string> Sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

// The pointer leads into the kLabelRoles table itself, not to a copy. It is null for an id without
// a role, so test it before use. Ids match by exact case.
const LabelRole* labelRole(std::string_view id) {
  for (const LabelRole& r : kLabelRoles) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool isHiddenLabel(std::string_view id) {
  return std::find(std::begin(kHiddenLabels), std::end(kHiddenLabels), id) !=
         std::end(kHiddenLabels);
}

// messageIDFn starts as the real generator but stays replaceable after construction, which is how
// the tests get fixed ids.
Adapter::Adapter(Service service, std::string email)
    : messageIDFn(compose::GenerateMessageID),
      service_(std::move(service)),
      email_(std::move(email)) {}

base::Result<std::unique_ptr<Adapter>> Adapter::NewForAccount(const base::Context& ctx,
                                                              std::shared_ptr<httpx::Doer> http,
                                                              std::string email,
                                                              const Options& options) {
  // A missing client is refused before the Service is built. No request is made here, and the
  // email is taken as given.
  if (!http) return base::Errorf("gmail: new service: %w", base::Error::New("no HTTP client"));
  return std::unique_ptr<Adapter>(new Adapter(
      Service(std::move(http), options.base_url, options.throttling), std::move(email)));
}

base::Result<std::unique_ptr<Adapter>> Adapter::New(const base::Context& ctx,
                                                    std::shared_ptr<httpx::Doer> http,
                                                    const Options& options) {
  // The address is not known yet, so the adapter starts with an empty one and asks the profile for
  // it. If that call fails, the adapter is dropped and the caller gets only the error.
  std::unique_ptr<Adapter> a = TRY(NewForAccount(ctx, std::move(http), "", options));
  auto profile = a->service_.Call(ctx, "GET", "profile");
  if (!profile) return wrapError("get profile", profile.error());
  a->email_ = StringField(*profile, "emailAddress");
  return a;
}

std::string Adapter::AccountEmail() { return email_; }

base::Result<std::vector<provider::Folder>> Adapter::ListFolders(const base::Context& ctx) {
  auto answer = service_.Call(ctx, "GET", "labels");
  if (!answer) return wrapError("labels list", answer.error());
  std::vector<provider::Folder> folders;
  for (const JSON& label : ArrayField(*answer, "labels")) {
    std::string id = StringField(label, "id");
    // The type is tested first, so a user label is always listed, under its own name. Other labels
    // appear only when they are not hidden and have a role, and then under the table's name.
    if (StringField(label, "type") == "user") {
      folders.push_back({id, StringField(label, "name"), "", "custom"});
    } else if (isHiddenLabel(id)) {
      continue;
    } else if (const LabelRole* r = labelRole(id)) {
      folders.push_back({id, std::string(r->name), "", std::string(r->role)});
    }
  }
  return folders;
}

base::Result<std::optional<provider::Folder>> Adapter::findFolderByName(const base::Context& ctx,
                                                                        std::string_view name) {
  std::vector<provider::Folder> folders = TRY(ListFolders(ctx));
  for (provider::Folder& f : folders) {
    // Case is ignored and the first match wins. System folders take part under their table names
    // too.
    if (base::EqualFold(f.Name, name)) return std::optional(std::move(f));
  }
  return std::optional<provider::Folder>();
}

base::Result<provider::Folder> Adapter::CreateFolder(const base::Context& ctx,
                                                     std::string_view name) {
  // Looking first makes a repeated call return the existing folder, whose name may differ in case
  // from the one asked for.
  std::optional<provider::Folder> found = TRY(findFolderByName(ctx, name));
  if (found) return *found;
  JSON body = {
      {"name", name}, {"labelListVisibility", "labelHide"}, {"messageListVisibility", "hide"}};
  auto created = service_.Call(ctx, "POST", "labels", {}, body);
  if (created)
    return provider::Folder{StringField(*created, "id"), std::string(name), "", "custom"};
  // If the second lookup finds nothing either, the 409 itself is reported; if that lookup fails,
  // its own error is returned instead.
  if (const auto* api = base::As<base::GmailAPIError>(created.error()); api && api->code == 409) {
    // Made meanwhile by someone else: take theirs.
    std::optional<provider::Folder> again = TRY(findFolderByName(ctx, name));
    if (again) return *again;
  }
  return wrapError("labels create", created.error());
}

base::Result<std::vector<std::string>> Adapter::ListWindow(const base::Context& ctx,
                                                           const provider::Window& window) {
  httpx::Params params;
  // The archive has no label id to list by, so it is asked for with a search query.
  if (window.FolderProviderID == provider::kGmailArchiveFolderID) {
    params.emplace_back("q", kArchiveQuery);
  } else {
    params.emplace_back("labelIds", window.FolderProviderID);
    const LabelRole* r = labelRole(window.FolderProviderID);
    // Gmail leaves spam and trash out of message lists unless told otherwise.
    if (r != nullptr && (r->role == "trash" || r->role == "spam")) {
      params.emplace_back("includeSpamTrash", "true");
    }
  }
  // A limit of zero or less leaves the page size to Gmail. One page is read, so the result holds
  // at most what a single answer carries.
  if (window.Limit > 0) params.emplace_back("maxResults", std::to_string(window.Limit));
  auto answer = service_.Call(ctx, "GET", "messages", params);
  if (!answer) return wrapError("messages list", answer.error());
  std::vector<std::string> ids;
  for (const JSON& m : ArrayField(*answer, "messages")) ids.push_back(StringField(m, "id"));
  return ids;
}

base::Result<std::vector<std::string>> Adapter::ListThread(const base::Context& ctx,
                                                           std::string_view thread_id) {
  auto answer =
      service_.Call(ctx, "GET", "threads/" + httpx::PathEscape(thread_id), {{"format", "minimal"}});
  if (!answer) {
    if (isNotFound(answer.error())) {
      return base::Errorf("gmail: threads get: %w", provider::ErrThreadNotFound);
    }
    return wrapError("threads get", answer.error());
  }
  std::vector<std::string> ids;
  for (const JSON& m : ArrayField(*answer, "messages")) ids.push_back(StringField(m, "id"));
  // A thread without messages counts as not found, the same as a 404.
  if (ids.empty()) return base::Errorf("gmail: threads get: %w", provider::ErrThreadNotFound);
  return ids;
}

base::Result<std::string> Adapter::CurrentState(const base::Context& ctx) {
  auto profile = service_.Call(ctx, "GET", "profile");
  if (!profile) return wrapError("get profile", profile.error());
  return std::to_string(Uint64Field(*profile, "historyId").value_or(0));
}

base::Result<provider::Changes> Adapter::ChangedSince(const base::Context& ctx,
                                                      std::string_view state) {
  uint64_t start = 0;
  auto [end, ec] = std::from_chars(state.data(), state.data() + state.size(), start);
  // The whole text must be one unsigned number: "12x" stops early at the x and is refused, as is
  // "18446744073709551616", which is one past the 64-bit range.
  if (state.empty() || ec != std::errc() || end != state.data() + state.size()) {
    std::string why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return base::Errorf(
        "gmail: bad history token %q: %w", state,
        base::Error::New(base::Sprintf("strconv.ParseUint: parsing %q: %s", state, why)));
  }
  // Sets merge a message that turns up in several records or pages, and keep the results sorted by
  // id.
  std::set<std::string> added;
  std::set<std::string> deleted;
  std::set<std::string> relabelled;
  // Stays as the caller's token unless an answer brings a nonzero history id.
  std::string new_state(state);
  std::string page_token;
  // A server that keeps handing out page tokens cannot keep the sync here
  // for ever.
  constexpr int kMaxPages = 10'000;
  for (int page = 0;; ++page) {
    if (page == kMaxPages) {
      return base::Errorf("gmail: history list: %w", base::Error::New("too many pages"));
    }
    // The start id stays the same on every page; only the page token moves on.
    httpx::Params params{{"startHistoryId", std::to_string(start)}};
    if (!page_token.empty()) params.emplace_back("pageToken", page_token);
    auto answer = service_.Call(ctx, "GET", "history", params);
    if (!answer) {
      // Gmail answers 404 when the start id is too old for its history, so the caller must list
      // afresh instead of retrying this token.
      if (isNotFound(answer.error())) return provider::ErrSyncTokenExpired;
      return wrapError("history list", answer.error());
    }
    auto collect = [](const JSON& record, std::string_view key, std::set<std::string>& into) {
      for (const JSON& entry : ArrayField(record, key)) {
        std::string id = StringField(base::ObjectField(entry, "message"), "id");
        if (!id.empty()) into.insert(id);
      }
    };
    for (const JSON& record : ArrayField(*answer, "history")) {
      collect(record, "messagesAdded", added);
      collect(record, "messagesDeleted", deleted);
      collect(record, "labelsAdded", relabelled);
      collect(record, "labelsRemoved", relabelled);
    }
    if (auto h = Uint64Field(*answer, "historyId"); h && *h != 0) new_state = std::to_string(*h);
    page_token = StringField(*answer, "nextPageToken");
    if (page_token.empty()) break;
  }
  provider::Changes changes;
  // Deletion wins over addition, and addition over relabelling. With a added and deleted, b added
  // and relabelled, and c only relabelled, Created is b, Updated is c and Destroyed is a.
  for (const std::string& id : added) {
    if (!deleted.contains(id)) changes.Created.push_back(id);
  }
  for (const std::string& id : relabelled) {
    if (!added.contains(id) && !deleted.contains(id)) changes.Updated.push_back(id);
  }
  changes.Destroyed = Sorted(deleted);
  // Handed out only after the last page, so a failure midway leaves the caller on the old token
  // and no change is skipped.
  changes.NewState = new_state;
  return changes;
}

}  // namespace varlo::gmail
