// The reading side apart from message content: mailboxes, the newest ids of
// a folder, one thread's ids, the state token and the changes since one.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/jsonfield.h"
#include "internal/logging/logging.h"
#include "internal/provider/helpers.h"
#include "internal/provider/jmap/adapter.h"

namespace varlo::jmap {
namespace {

using base::ArrayField;
using base::StringField;

// Compares by full Unicode case folding, not byte by byte, so "Snoozed" equals "snoozed" and
// "Straße" equals "STRASSE". Nothing is normalized: an é written as one code point differs from an
// e followed by a combining accent.
bool EqualFold(std::string_view a, std::string_view b) {
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size()));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size()));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

// Keeps the order of the list, which ListWindow relies on for newest first, and skips entries that
// are not strings, since get<std::string> would throw on them.
std::vector<std::string> Strings(const JSON& list) {
  std::vector<std::string> out;
  for (const JSON& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// No "ids" argument is sent, which in JMAP asks for all mailboxes of the account.
base::Result<std::vector<provider::Folder>> Adapter::ListFolders(const base::Context& ctx) {
  auto answer = TRY(call(ctx, "Mailbox/get", {{"Mailbox/get", {{"accountId", accountID_}}}}));
  JSON got = TRY(firstMailboxGet(answer));
  std::vector<provider::Folder> folders;
  for (const JSON& m : ArrayField(got, "list")) {
    folders.push_back({StringField(m, "id"), StringField(m, "name"), StringField(m, "parentId"),
                       provider::NormalizeRole(StringField(m, "role"))});
  }
  return folders;
}

// Lists the folders anew on each call, which is what lets CreateFolder see a mailbox that appeared
// between its two lookups. The first match in the server's order wins, whatever its parent. An
// empty optional means no such folder; an error means the listing failed.
base::Result<std::optional<provider::Folder>> Adapter::findFolderByName(const base::Context& ctx,
                                                                        std::string_view name) {
  std::vector<provider::Folder> folders = TRY(ListFolders(ctx));
  for (provider::Folder& f : folders) {
    if (EqualFold(f.Name, name)) return std::optional<provider::Folder>(std::move(f));
  }
  return std::optional<provider::Folder>();
}

// Looks the name up, creates the mailbox if it is absent, and looks once more if the creation is
// refused. A folder that was found keeps the server's spelling, so asking for "snoozed" may return
// "Snoozed".
base::Result<provider::Folder> Adapter::CreateFolder(const base::Context& ctx,
                                                     std::string_view name) {
  if (auto found = TRY(findFolderByName(ctx, name))) return *found;
  // "newfolder" is a creation id chosen here; the answer is keyed by it, so firstMailboxSet below
  // must be given the same word.
  JSON create = {{"newfolder", {{"name", name}}}};
  auto answer = TRY(
      call(ctx, "Mailbox/set", {{"Mailbox/set", {{"accountId", accountID_}, {"create", create}}}}));
  auto id = firstMailboxSet(answer, "newfolder");
  // The request named neither a parent nor a role, hence the empty parent and "custom".
  if (id) return provider::Folder{*id, std::string(name), "", "custom"};
  // A refused creation may mean the name was taken meanwhile.
  if (auto again = findFolderByName(ctx, name); again && *again) return **again;
  // Also reached when the second listing fails: the caller then gets the refusal, not the
  // listing's error.
  return id.error();
}

// Returns ids only, newest first; their content is fetched separately with FetchMessages.
base::Result<std::vector<std::string>> Adapter::ListWindow(const base::Context& ctx,
                                                           const provider::Window& window) {
  JSON filter = {{"inMailbox", window.FolderProviderID}};
  // A time that does not parse is dropped, and the window then starts at the newest message. One
  // that does parse is written again in UTC, as JMAP wants for this filter: 03:04:05.250+01:00 is
  // sent as 02:04:05.25Z.
  if (!window.Before.empty()) {
    if (auto before = base::ParseRFC3339(window.Before)) {
      filter["before"] = base::FormatRFC3339Nano(*before);
    }
  }
  JSON args = {{"accountId", accountID_}, {"filter", filter}, {"sort", newestFirst()}};
  // A limit of zero or less is not sent, which leaves the number of ids to the server.
  if (window.Limit > 0) args["limit"] = window.Limit;
  auto answer = TRY(call(ctx, "Email/query", {{"Email/query", args}}));
  JSON got = TRY(firstEmailQuery(answer));
  return Strings(ArrayField(got, "ids"));
}

base::Result<std::vector<std::string>> Adapter::ListThread(const base::Context& ctx,
                                                           std::string_view thread_id) {
  auto answer = TRY(
      call(ctx, "Thread/get", {{"Thread/get", {{"accountId", accountID_}, {"ids", {thread_id}}}}}));
  const JSON* got = TRY(firstResponse(answer, "Thread/get"));
  for (const JSON& t : ArrayField(*got, "list")) {
    // Entries for other threads are passed over. A thread listed without emails falls through to
    // ErrThreadNotFound, so a successful result always holds at least one id.
    if (StringField(t, "id") != thread_id) continue;
    std::vector<std::string> ids = Strings(ArrayField(t, "emailIds"));
    if (!ids.empty()) return ids;
  }
  return base::Errorf("jmap Thread/get: %w", provider::ErrThreadNotFound);
}

// The state comes with the answer to an Email/get that asks for no emails, so no message data is
// transferred. The token is what ChangedSince takes as its start.
base::Result<std::string> Adapter::CurrentState(const base::Context& ctx) {
  auto answer = TRY(call(ctx, "Email/get(state)", {emailStateGet(accountID_)}));
  JSON got = TRY(firstEmailGet(answer));
  return StringField(got, "state");
}

// Follows Email/changes page by page from the given state. An error on any page returns at once
// and drops what was gathered, so the caller still has its old state to start from again.
base::Result<provider::Changes> Adapter::ChangedSince(const base::Context& ctx,
                                                      std::string_view state) {
  // The pages of one burst are merged: an id keeps the latest of what
  // happened to it, so a message created and changed is created, and one
  // created and destroyed within the burst is only destroyed.
  provider::Changes out;
  // The sets say what currently holds for an id; the vectors in `out` keep the order of arrival
  // and are trimmed to match the sets after the loop.
  std::set<std::string, std::less<>> created, updated, destroyed;
  std::string since(state);
  for (int page = 0;; ++page) {
    JSON args = {{"accountId", accountID_}};
    if (!since.empty()) args["sinceState"] = since;
    args["maxChanges"] = maxChanges;
    auto answer = TRY(call(ctx, "Email/changes", {{"Email/changes", args}}));
    provider::Changes changes = TRY(mapChanges(answer));
    // Created ids go in before the updated ones of the same page, so an id named in both is
    // reported as created alone.
    for (std::string& id : changes.Created) {
      if (destroyed.contains(id) || !created.insert(id).second) continue;
      out.Created.push_back(std::move(id));
    }
    for (std::string& id : changes.Updated) {
      if (created.contains(id) || destroyed.contains(id) || !updated.insert(id).second) continue;
      out.Updated.push_back(std::move(id));
    }
    // Erasing from the sets does not touch the vectors. An id created on page 1 and destroyed on
    // page 2 is still in out.Created here, and goes when the loop is over.
    for (std::string& id : changes.Destroyed) {
      created.erase(id);
      updated.erase(id);
      if (destroyed.insert(id).second) out.Destroyed.push_back(std::move(id));
    }
    // Overwritten on each page, so it always names the state up to which the lists are complete,
    // including when the page limit ends the loop early.
    out.NewState = std::move(changes.NewState);
    const JSON* got = TRY(firstResponse(answer, "Email/changes"));
    // A server that says there is more but does not move its state would
    // keep this loop going for ever.
    bool more =
        base::BoolField(*got, "hasMoreChanges") && !out.NewState.empty() && out.NewState != since;
    if (!more) break;
    // `page` counts from 0, so page + 1 is the number of pages read so far. Stopping here loses
    // nothing: NewState is the point where the next pass carries on.
    if (page + 1 >= kMaxChangePages) {
      logging::Printf("jmap changes: %d pages in one pass; the rest waits for the next",
                      kMaxChangePages);
      break;
    }
    since = out.NewState;
  }
  // Ids destroyed on a later page leave the lists they were put on.
  std::erase_if(out.Created, [&](const std::string& id) { return !created.contains(id); });
  std::erase_if(out.Updated, [&](const std::string& id) { return !updated.contains(id); });
  return out;
}

}  // namespace varlo::jmap
