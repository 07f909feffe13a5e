// The read methods: "folders", "list", "search", "thread" and
// "attachment.save" (the smaller "accounts" and "contacts" are in
// handlers.cpp). They change no read state and record nothing in the
// activity log.
#include <algorithm>
#include <limits>

#include "internal/agentserver/handlers.h"
#include "internal/agentserver/mailtext.h"
#include "internal/agentserver/params.h"
#include "internal/base/text.h"
#include "internal/paths/filepath.h"

namespace varlo::agentserver {
namespace {

using agentapi::Json;

// With an account, Folder may be an ID, a role or a name, and empty means its inbox. Without one,
// Folder is empty, "inbox" or a folder ID.
struct ListParams {
  std::string Account;
  std::string Folder;
  bool Unread = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
  // The same keys that from_json reads below; a new option has to be added in both places.
  static constexpr std::string_view kParamKeys[] = {"account", "folder", "unread", "limit",
                                                    "offset"};
};
// Throws on a value of the wrong type. A number too large for 64 bits arrives as the largest
// int64_t, so list() lowers such a limit to the page maximum but refuses such an offset.
void from_json(const Json& j, ListParams& p) {
  params::Take(j, "account", p.Account);
  params::Take(j, "folder", p.Folder);
  params::Take(j, "unread", p.Unread);
  params::Take(j, "limit", p.Limit);
  params::Take(j, "offset", p.Offset);
}

// From, To and In exclude one another, and Query may be blank only with From or To; searchField
// enforces both.
struct SearchParams {
  std::string Query;
  std::string Account;
  std::string Folder;
  std::string From;
  std::string To;
  std::string In;
  bool Server = false;
  int64_t Limit = 0;
  static constexpr std::string_view kParamKeys[] = {"query", "account", "folder", "from",
                                                    "to",    "in",      "server", "limit"};
};
void from_json(const Json& j, SearchParams& p) {
  params::Take(j, "query", p.Query);
  params::Take(j, "account", p.Account);
  params::Take(j, "folder", p.Folder);
  params::Take(j, "from", p.From);
  params::Take(j, "to", p.To);
  params::Take(j, "in", p.In);
  params::Take(j, "server", p.Server);
  params::Take(j, "limit", p.Limit);
}

struct ThreadParams {
  std::string ID;
  // Keeps quoted history in the bodies; the length limit still applies.
  bool Full = false;
  static constexpr std::string_view kParamKeys[] = {"id", "full"};
};
void from_json(const Json& j, ThreadParams& p) {
  params::Take(j, "id", p.ID);
  params::Take(j, "full", p.Full);
}

struct AttachmentParams {
  std::string ID;
  static constexpr std::string_view kParamKeys[] = {"id"};
};
void from_json(const Json& j, AttachmentParams& p) { params::Take(j, "id", p.ID); }

bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// Never refuses: zero, negative and absent limits give the default page, and larger ones are
// lowered to the maximum.
int64_t PageLimit(int64_t asked) {
  return asked <= 0 ? kDefaultPageLimit : std::min(asked, kMaxPageLimit);
}

Json FolderJSON(const model::Folder& f) {
  Json j{{"id", f.ID}, {"name", f.Name}, {"role", f.Role}};
  if (!f.ParentID.empty()) j["parent_id"] = f.ParentID;
  j["unread_count"] = f.UnreadCount;
  j["total_count"] = f.TotalCount;
  return j;
}

// The field and person of a search, from its "from", "to" and "in".
struct Field {
  // Empty when the search is not tied to one field; Person is filled only for "from" and "to".
  std::string Name;
  std::string Person;
};
// Blank options count as not given. A person alone is enough for a search, while "subject" and
// "body" also need words. Words without any option give an empty Field. The "in" value is compared
// exactly, so "Subject" is refused.
base::Result<Field> searchField(const SearchParams& p) {
  int given = int(!Blank(p.From)) + int(!Blank(p.To)) + int(!Blank(p.In));
  if (given >= 2) return invalidInput("Use only one of --from, --to and --in.");
  if (!Blank(p.From)) return Field{"from", p.From};
  if (!Blank(p.To)) return Field{"to", p.To};
  if (Blank(p.In)) {
    if (Blank(p.Query)) return invalidInput("Give search words, or --from or --to.");
    return Field{};
  }
  if (p.In == "subject" || p.In == "body") {
    if (Blank(p.Query)) return invalidInput("--in needs search words.");
    return Field{p.In, ""};
  }
  return invalidInput("--in must be subject or body.");
}

base::Result<Json> folders(const Backend& b, const Call& call) {
  AccountParams p;
  TRY(decodeParams(call.Params, p));
  // The access check comes before the folders are read, so an account the agent may not read
  // reveals none of them.
  model::Account account = TRY(b.accountWithAccess(p.Account, kLevelRead));
  std::vector<model::Folder> list = TRY(b.Folders->Folders(account.ID));
  Json out = Json::array();
  for (const model::Folder& f : list) out.push_back(FolderJSON(f));
  return out;
}

// Picks one of three sources: a folder of the named account, all inboxes, or a single folder given
// by ID. Each path that names an account or folder checks read access before the rows are fetched;
// for all inboxes, readableSummaries does the filtering.
base::Result<Json> list(const Backend& b, const Call& call) {
  ListParams p;
  TRY(decodeParams(call.Params, p));
  int64_t limit = PageLimit(p.Limit);
  int64_t offset = std::max<int64_t>(p.Offset, 0);
  // The bound also keeps limit + offset below from overflowing.
  if (offset > kMaxListOffset) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "--offset must be at most %d.",
                            kMaxListOffset);
  }

  // The page is taken by reading from the top and dropping the start: limit 20 with offset 40 asks
  // for 60 rows and erases the first 40.
  service::ThreadListInput in{.UnreadOnly = p.Unread, .Limit = limit + offset};
  if (!p.Account.empty()) {
    model::Account account = TRY(b.accountWithAccess(p.Account, kLevelRead));
    model::Folder folder =
        TRY(resolveFolder(b, p.Folder.empty() ? std::string_view("inbox") : p.Folder, account));
    in.FolderID = folder.ID;
  } else if (p.Folder.empty() || base::EqualFoldAscii(p.Folder, "inbox")) {
    in.AllInboxes = true;
  } else {
    // A folder ID alone does not say whose it is, so the owner is looked up first for the access
    // check.
    auto owner = b.Lookup->FolderAccount(p.Folder);
    if (!owner) {
      return notFoundAs(owner.error(),
                        "Varlo has no folder %q. Pass --account with a folder name, or a folder "
                        "ID from `varlo-cli folders`.",
                        p.Folder);
    }
    // Only the check matters here; the account itself is not needed.
    TRY(b.accountByIDWithAccess(*owner, kLevelRead));
    in.FolderID = p.Folder;
  }
  std::vector<repo::ThreadListItem> rows = TRY(b.Threads->List(in));
  // An offset past the last row gives an empty page instead of an error.
  size_t skip = std::min(rows.size(), size_t(offset));
  rows.erase(rows.begin(), rows.begin() + skip);
  // In every inbox the readable filter runs after the page was taken, so a
  // page may hold fewer rows than the limit.
  return readableSummaries(b, rows, "", rows.size());
}

// Searches the accounts one after another, gathers their hits, then sorts and cuts them as one
// list. An account that fails is skipped and its error remembered. `given` has already passed its
// access check in search(); without it, the accounts with at least read access are taken. An empty
// `folder_id` means no folder was named.
base::Result<Json> serverSearch(const base::Context& ctx, const Backend& b,
                                const std::string& folder_id, bool every_inbox, const Field& field,
                                const SearchParams& p, const std::optional<model::Account>& given,
                                int64_t limit) {
  std::vector<model::Account> accounts;
  if (given) {
    accounts.push_back(*given);
  } else {
    std::vector<model::Account> all = TRY(b.Accounts->List());
    std::map<std::string, std::string> levels = TRY(b.Access->AgentAccessLevels());
    for (model::Account& a : all) {
      auto it = levels.find(a.ID);
      // An account missing from the map has no level and is left out.
      if (it != levels.end() && levelRank(it->second) >= levelRank(kLevelRead)) {
        accounts.push_back(std::move(a));
      }
    }
  }

  std::vector<repo::ThreadListItem> found;
  std::optional<base::Error> remembered;
  for (const model::Account& account : accounts) {
    std::string folder = folder_id;
    // Each account has an inbox of its own, so the folder is resolved anew on every turn.
    if (every_inbox) {
      auto inbox = resolveFolder(b, "inbox", account);
      if (!inbox) {
        remembered = cmpErr(remembered, inbox.error());
        continue;
      }
      folder = inbox->ID;
    }
    auto release = b.Limiter->Acquire(ctx, account.ID, kClassServerSearch, 1);
    if (!release) {
      remembered = cmpErr(remembered, release.error());
      continue;
    }
    SlotGuard slot(std::move(*release));
    // The limit applies per account. With limit 20 and three accounts up to 60 hits may come back,
    // and the newest 20 are kept at the end.
    auto hits = b.Search->Server({.AccountID = account.ID,
                                  .Query = p.Query,
                                  .FolderID = folder,
                                  .Field = field.Name,
                                  .Person = field.Person,
                                  .Limit = limit});
    // Gives the slot back as soon as the server has answered, before the result is looked at.
    slot.reset();
    if (!hits) {
      remembered = cmpErr(remembered, hits.error());
      continue;
    }
    found.insert(found.end(), hits->begin(), hits->end());
  }
  // A failure on one account is not reported when another found something.
  if (found.empty() && remembered) return *remembered;
  // Newest first. This must happen before the cut, or the first accounts would crowd out newer
  // hits from later ones. The stable sort keeps account order for equal times.
  std::stable_sort(found.begin(), found.end(),
                   [](const repo::ThreadListItem& x, const repo::ThreadListItem& y) {
                     return x.LastMessageAt > y.LastMessageAt;
                   });
  // Asks for the access levels again, so an account whose level dropped during the search is
  // filtered out.
  return readableSummaries(b, found, "", size_t(limit));
}

// Checks the options first, then settles account and folder, and only then chooses between the
// server and the local index. All refusals for bad input therefore come before any search runs.
base::Result<Json> search(const base::Context& ctx, const Backend& b, const Call& call) {
  SearchParams p;
  TRY(decodeParams(call.Params, p));
  Field field = TRY(searchField(p));
  int64_t limit = PageLimit(p.Limit);

  // Empty means every account the agent may read.
  std::optional<model::Account> account;
  if (!p.Account.empty()) account = TRY(b.accountWithAccess(p.Account, kLevelRead));
  std::string folder_id;
  bool every_inbox = false;
  if (!p.Folder.empty()) {
    if (!account && base::EqualFoldAscii(p.Folder, "inbox")) {
      every_inbox = true;
    } else if (!account) {
      return invalidInput("Searching one folder needs --account, except --folder inbox.");
    } else {
      folder_id = TRY(resolveFolder(b, p.Folder, *account)).ID;
    }
  }
  if (p.Server) return serverSearch(ctx, b, folder_id, every_inbox, field, p, account, limit);

  // The local index is searched across all accounts and filtered to the
  // account afterwards, so ask for more rows when one account is named.
  int64_t asked = account && p.Folder.empty() ? 4 * limit : limit;
  std::vector<repo::ThreadListItem> rows = TRY(b.Search->Local({.Query = p.Query,
                                                                .FolderID = folder_id,
                                                                .AllInboxes = every_inbox,
                                                                .Field = field.Name,
                                                                .Person = field.Person,
                                                                .Limit = asked}));
  return readableSummaries(b, rows, account ? std::string_view(account->ID) : "", size_t(limit));
}

Json ThreadOutput(const service::ThreadDetail& detail, const model::Account& account, bool full) {
  Json messages = Json::array();
  for (const service::MessageDetail& m : detail.Messages) {
    Json attachments = Json::array();
    for (const model::Attachment& a : m.Attachments) {
      // An attachment with a content ID is reported as inline.
      attachments.push_back(Json{{"id", a.ID},
                                 {"filename", a.Filename},
                                 {"mime_type", a.MimeType},
                                 {"size", a.Size},
                                 {"inline", !a.ContentID.empty()}});
    }
    RenderedBody body = renderBody(m.Body.HTML, m.Body.Text, full);
    // "body_loaded" looks at the stored parts, not at the rendered text, so a loaded body that
    // renders to nothing still differs from one that was not downloaded.
    messages.push_back(Json{{"id", m.Message.ID},
                            {"from", addressesJSON(m.Message.From)},
                            {"to", addressesJSON(m.Message.To)},
                            {"cc", addressesJSON(m.Message.Cc)},
                            {"date", m.Message.Date},
                            {"unread", m.Message.Unread},
                            {"is_draft", m.IsDraft},
                            {"attachments", std::move(attachments)},
                            {"body_untrusted", body.Text},
                            {"body_loaded", !m.Body.HTML.empty() || !m.Body.Text.empty()},
                            {"quoted_history_trimmed", body.QuotedTrimmed},
                            {"truncated", body.Truncated}});
  }
  return Json{{"id", detail.Thread.ID},
              {"account", account.Email},
              {"subject", detail.Thread.Subject},
              {"messages", std::move(messages)}};
}

base::Result<Json> thread(const base::Context& ctx, const Backend& b, const Call& call) {
  ThreadParams p;
  TRY(decodeParams(call.Params, p));
  if (Blank(p.ID))
    return invalidInput("Give a thread ID from `varlo-cli list` or `varlo-cli search`.");
  auto detail = b.Threads->Get(p.ID);
  if (!detail) return notFoundAs(detail.error(), "Varlo has no thread %s.", p.ID);
  // The thread has to be read first to learn its account; nothing is fetched or returned until
  // this check has passed.
  model::Account account = TRY(b.accountByIDWithAccess(detail->Thread.AccountID, kLevelRead));

  // Bodies never downloaded are fetched one by one, each paced; once the
  // pace would make the agent wait too long the rest stay unloaded.
  int fetched = 0;
  for (const service::MessageDetail& m : detail->Messages) {
    if (!m.Body.HTML.empty() || !m.Body.Text.empty()) continue;
    auto release = b.Limiter->Acquire(ctx, account.ID, kClassFetch, 1);
    // Stops the loop instead of skipping one message; the thread is still returned, with the
    // remaining bodies marked as not loaded.
    if (!release) break;
    SlotGuard slot(std::move(*release));
    // A failed download is not an error for the whole call: that message simply keeps its empty
    // body.
    if (b.Threads->FetchMessageBody(m.Message.ID)) ++fetched;
  }
  // `detail` is a copy taken before the downloads, so it is read again to pick up the new bodies.
  // This waits until the loop is over because the loop walks the messages inside it.
  if (fetched > 0) detail = TRY(b.Threads->Get(p.ID));
  return ThreadOutput(*detail, account, p.Full);
}

// Finds the account that owns the attachment, checks access to it, and only then downloads.
base::Result<Json> attachmentSave(const base::Context& ctx, const Backend& b, const Call& call) {
  AttachmentParams p;
  TRY(decodeParams(call.Params, p));
  if (Blank(p.ID)) return invalidInput("Give an attachment ID from `varlo-cli thread`.");
  auto owner = b.Lookup->AttachmentAccount(p.ID);
  if (!owner) return notFoundAs(owner.error(), "Varlo has no attachment %s.", p.ID);
  model::Account account = TRY(b.accountByIDWithAccess(*owner, kLevelRead));
  if (!b.Attachments) return base::Error::New("agent attachment downloads are not wired");
  // Held until the function returns, so it covers the whole download.
  SlotGuard slot(TRY(b.Limiter->Acquire(ctx, account.ID, kClassFetch, 1)));
  std::string path = TRY(b.Attachments->Download(p.ID));
  // The name is taken from the saved path, so it matches the file on disk.
  return Json{{"path", path}, {"filename", paths::Base(path)}};
}

}  // namespace

// Tries ID, then role, then name, each over the whole list, so a better kind of match wins
// wherever it stands. For "inbox", the folder with that role is chosen even if an ordinary folder
// named "Inbox" is listed first. Among equal matches the first one listed wins. The handlers here
// do not pass an empty text: list() puts in "inbox" and search() skips the call.
base::Result<model::Folder> resolveFolder(const Backend& b, std::string_view text,
                                          const model::Account& account) {
  std::vector<model::Folder> all = TRY(b.Folders->Folders(account.ID));
  for (const model::Folder& f : all) {
    if (f.ID == text) return f;
  }
  for (const model::Folder& f : all) {
    if (base::EqualFoldAscii(f.Role, text)) return f;
  }
  for (const model::Folder& f : all) {
    if (base::EqualFoldAscii(f.Name, text)) return f;
  }
  return agentapi::Errorf(agentapi::kCodeNotFound,
                          "%s has no folder %q. Run `varlo-cli folders --account %s` to list them.",
                          account.Email, text, account.Email);
}

base::Error invalidInput(std::string_view message) {
  // The message goes in as an argument, not as the format, so a percent sign in it stays as it is.
  return agentapi::Errorf(agentapi::kCodeInvalidInput, "%s", message);
}

Json addressesJSON(const std::vector<model::Address>& list) {
  // Starts as an array so that an empty list comes out as [] and not as null.
  Json out = Json::array();
  for (const model::Address& a : list) out.push_back(Json{{"name", a.Name}, {"email", a.Email}});
  return out;
}

// Chooses the error to report when several accounts fail. The first one stays, except that an
// agent API error replaces an earlier error of another kind. A plain error followed by two API
// errors thus ends with the first API error.
base::Error cmpErr(const std::optional<base::Error>& remembered, const base::Error& next) {
  if (!remembered) return next;
  if (agentapi::AsError(next) != nullptr && agentapi::AsError(*remembered) == nullptr) return next;
  return *remembered;
}

// The last gate for list and search rows: keeps those from accounts with read access and, if
// `account_id` is not empty, from that account alone. Order is kept. `max_rows` counts the rows
// kept, not those looked at, so filtered rows do not use up the page.
base::Result<Json> readableSummaries(const Backend& b,
                                     const std::vector<repo::ThreadListItem>& items,
                                     std::string_view account_id, size_t max_rows) {
  std::map<std::string, std::string> levels = TRY(b.Access->AgentAccessLevels());
  Json out = Json::array();
  for (const repo::ThreadListItem& t : items) {
    if (out.size() >= max_rows) break;
    auto it = levels.find(t.AccountID);
    // An account without an entry counts as unreadable.
    if (it == levels.end() || levelRank(it->second) < levelRank(kLevelRead)) continue;
    if (!account_id.empty() && t.AccountID != account_id) continue;
    out.push_back(Json{{"id", t.ID},
                       {"account", t.AccountEmail},
                       {"subject", t.Subject},
                       {"participants", t.Participants},
                       {"snippet", t.Snippet},
                       {"last_message_at", t.LastMessageAt},
                       {"message_count", t.MessageCount},
                       {"unread", t.Unread},
                       {"has_attachments", t.HasAttachments},
                       {"has_draft", t.HasDraft}});
  }
  return out;
}

// Each handler holds its own copy of the shared pointer, so the backend lives as long as any of
// them. "folders" and "list" ignore the context because they never wait for a limiter slot.
void addReadHandlers(Handlers& table, std::shared_ptr<const Backend> b) {
  table.emplace(kMethodFolders,
                [b](const base::Context&, const Call& call) { return folders(*b, call); });
  table.emplace(kMethodList,
                [b](const base::Context&, const Call& call) { return list(*b, call); });
  table.emplace(kMethodSearch,
                [b](const base::Context& ctx, const Call& call) { return search(ctx, *b, call); });
  table.emplace(kMethodThread,
                [b](const base::Context& ctx, const Call& call) { return thread(ctx, *b, call); });
  table.emplace(kMethodAttachmentSave, [b](const base::Context& ctx, const Call& call) {
    return attachmentSave(ctx, *b, call);
  });
}

}  // namespace varlo::agentserver
