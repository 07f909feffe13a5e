// Mailboxes as folders: roles, the personal namespace, folder creation and
// the mailboxes that play a role (Sent, Drafts, Archive).
#include <algorithm>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

namespace {

// Turns the server's mailbox list into folders with roles, and finds or creates the mailbox that
// plays a role. Entries come from listMailboxes, lose those marked \Noselect, and get their role
// from roleForMailbox, which consults this table after the special-use attributes. Role lookups
// read folder_cache_, so code that creates a mailbox must reset it afterwards. The personal
// namespace prefix is asked for once and serves both to recognize names and to build new ones.
// Keys here are lower case, so names must be lowered before the lookup.
const std::unordered_map<std::string_view, std::string_view>& roleTable() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"inbox", "inbox"},         {"sent", "sent"},        {"sent messages", "sent"},
      {"sent items", "sent"},     {"sent mail", "sent"},   {"drafts", "drafts"},
      {"draft", "drafts"},        {"trash", "trash"},      {"deleted messages", "trash"},
      {"deleted items", "trash"}, {"bin", "trash"},        {"junk", "spam"},
      {"spam", "spam"},           {"junk mail", "spam"},   {"bulk mail", "spam"},
      {"archive", "archive"},     {"archives", "archive"},
  };
  return table;
}

// An empty result means the attribute says nothing about a role, and the caller goes on to the
// next attribute or to the name.
std::string_view specialUseRole(std::string_view attr) {
  if (attr == "\\Junk") return "spam";
  if (attr == "\\Sent") return "sent";
  if (attr == "\\Trash") return "trash";
  if (attr == "\\Drafts") return "drafts";
  if (attr == "\\Archive") return "archive";
  return {};
}

// ASCII lower case: the table and the namespace prefix are ASCII.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A zero delimiter means the mailbox names have no hierarchy and gives an empty string. Callers
// test for zero before they search with it, because an empty string is found in every name.
std::string delimText(char32_t delim) {
  std::string out;
  if (delim) base::AppendUtf8(out, delim);
  return out;
}

bool isNoselect(const imap::ListData& entry) {
  return std::find(entry.Attrs.begin(), entry.Attrs.end(), "\\Noselect") != entry.Attrs.end();
}

// Meant for sent, drafts and archive only: any other role would get the name Archive.
std::string_view defaultRoleName(std::string_view role) {
  if (role == "sent") return "Sent";
  if (role == "drafts") return "Drafts";
  return "Archive";
}

}  // namespace

// Attributes win over names, as they do not depend on the language of the mailbox name. Then the
// full name is looked up, then the name without the namespace prefix. With prefix "INBOX." and
// delimiter ".", "INBOX.Sent" leaves "sent" and is the sent folder, while "INBOX.Work.Sent" leaves
// "work.sent" and is custom.
std::string roleForMailbox(const std::vector<imap::MailboxAttr>& attrs, std::string_view name,
                           std::string_view prefix, char32_t delim) {
  for (const auto& attr : attrs)
    if (auto role = specialUseRole(attr); !role.empty()) return std::string(role);
  std::string lname = lower(name);
  const auto& table = roleTable();
  if (auto it = table.find(lname); it != table.end()) return std::string(it->second);
  std::string lprefix = lower(prefix);
  if (!lprefix.empty() && lname.starts_with(lprefix)) {
    std::string rest = lname.substr(lprefix.size());
    // Only direct children of the namespace qualify; a deeper mailbox that happens to be called
    // Sent is an ordinary folder.
    if (!delim || rest.find(delimText(delim)) == std::string::npos) {
      // A child named like the inbox is not the inbox, which only the full name can match.
      if (auto it = table.find(rest); it != table.end() && it->second != "inbox")
        return std::string(it->second);
    }
  }
  return "custom";
}

std::string leafName(std::string_view name, char32_t delim) {
  if (!delim) return std::string(name);
  std::string d = delimText(delim);
  size_t at = name.rfind(d);
  if (at == std::string_view::npos) return std::string(name);
  return std::string(name.substr(at + d.size()));
}

std::string folderName(std::string_view name, char32_t delim) {
  // IMAP treats the name INBOX as case-insensitive, so any spelling shows as Inbox.
  if (lower(name) == "inbox") return "Inbox";
  return leafName(name, delim);
}

// Returns the plain error and leaves the connection alone, so that each caller decides whether to
// drop it.
base::Result<std::vector<imap::ListData>> Adapter::listMailboxes(const ClientPtr& c,
                                                                 std::string_view pattern) {
  std::vector<imap::ListData> entries;
  base::Status st = c->List("", pattern)->Collect(&entries);
  if (!st) return st.error();
  return entries;
}

base::Result<std::vector<provider::Folder>> Adapter::listFolders(const ClientPtr& c) {
  auto entries = listMailboxes(c, "*");
  if (!entries) return dropConn(base::Errorf("imap: list: %w", entries.error()));
  std::string prefix = personalNamespace(c);
  std::vector<provider::Folder> folders;
  for (const auto& entry : *entries) {
    // The entry is only a node in the hierarchy and cannot be opened. Its children are still
    // listed, so a ParentProviderID may name a mailbox that is not in the result.
    if (isNoselect(entry)) continue;
    provider::Folder f;
    f.ProviderID = entry.Mailbox;
    f.Name = folderName(entry.Mailbox, entry.Delim);
    if (entry.Delim) {
      std::string d = delimText(entry.Delim);
      size_t at = entry.Mailbox.rfind(d);
      // "Work/2024" gets the parent "Work". A delimiter at position 0 leaves no parent name, so
      // such a mailbox counts as top level.
      if (at != std::string::npos && at > 0) f.ParentProviderID = entry.Mailbox.substr(0, at);
    }
    f.Role = roleForMailbox(entry.Attrs, entry.Mailbox, prefix, entry.Delim);
    folders.push_back(std::move(f));
  }
  return folders;
}

base::Result<std::vector<std::string>> Adapter::selectableMailboxes(const ClientPtr& c) {
  auto entries = listMailboxes(c, "*");
  if (!entries) return dropConn(base::Errorf("imap: list: %w", entries.error()));
  std::vector<std::string> names;
  for (const auto& entry : *entries)
    if (!isNoselect(entry)) names.push_back(entry.Mailbox);
  return names;
}

std::string Adapter::personalNamespace(const ClientPtr& c) {
  if (namespace_loaded_) return namespace_prefix_;
  // Set before the command, so a failed NAMESPACE is not repeated and the prefix stays as it was.
  namespace_loaded_ = true;
  if (caps_.Has("NAMESPACE")) {
    auto cmd = c->Namespace();
    if (cmd->Wait() && !cmd->Data().Personal.empty())
      namespace_prefix_ = cmd->Data().Personal.front().Prefix;
  }
  return namespace_prefix_;
}

base::Result<provider::Folder> Adapter::createFolder(const ClientPtr& c, const std::string& name) {
  base::Status st = c->Create(name)->Wait();
  if (!st) {
    // The create may have failed because the mailbox already exists. If the server lists it, that
    // counts as success; otherwise the original create error is reported, not the one from the
    // listing.
    auto listed = listMailboxes(c, name);
    if (!listed || listed->empty())
      return dropConn(base::Errorf("imap: create %q: %w", name, st.error()));
  }
  return provider::Folder{.ProviderID = name, .Name = name, .Role = "custom"};
}

base::Result<std::vector<provider::Folder>> Adapter::foldersCached(const ClientPtr& c) {
  if (folder_cache_) return *folder_cache_;
  auto folders = TRY(listFolders(c));
  // Stored only after a successful listing, so a failure is not remembered.
  folder_cache_ = folders;
  return folders;
}

// The first folder in the server's order wins when several have the role. An empty string means
// there is none.
base::Result<std::string> Adapter::existingMailboxForRole(const ClientPtr& c,
                                                          std::string_view role) {
  auto folders = TRY(foldersCached(c));
  for (const auto& f : folders)
    if (f.Role == role) return f.ProviderID;
  return std::string();
}

base::Result<std::string> Adapter::mailboxForRole(const ClientPtr& c, std::string_view role) {
  std::string found = TRY(existingMailboxForRole(c, role));
  if (!found.empty()) return found;
  // The prefix puts the new mailbox inside the personal namespace, where roleForMailbox recognizes
  // it by name on the next listing: "INBOX." and sent give "INBOX.Sent".
  std::string name = personalNamespace(c) + std::string(defaultRoleName(role));
  auto created = createFolder(c, name);
  if (!created) return base::Errorf("imap: create %s mailbox %q: %w", role, name, created.error());
  // The cached list lacks the new mailbox; without the reset the next lookup would try to create
  // it again.
  folder_cache_.reset();
  return name;
}

base::Result<std::vector<provider::Folder>> Adapter::ListFolders(const base::Context& ctx) {
  return withOp(ctx, [&]() -> base::Result<std::vector<provider::Folder>> {
    ClientPtr c = TRY(conn(ctx));
    return listFolders(c);
  });
}

base::Result<provider::Folder> Adapter::CreateFolder(const base::Context& ctx,
                                                     std::string_view name) {
  return withOp(ctx, [&]() -> base::Result<provider::Folder> {
    ClientPtr c = TRY(conn(ctx));
    auto folder = TRY(createFolder(c, std::string(name)));
    folder_cache_.reset();
    return folder;
  });
}

base::Result<bool> Adapter::EnsureArchive(const base::Context& ctx) {
  return withOp(ctx, [&]() -> base::Result<bool> {
    // The archive is dealt with once per adapter; later calls return false without touching the
    // server.
    if (archive_ensure_tried_) return false;
    ClientPtr c = TRY(conn(ctx));
    std::string existing = TRY(existingMailboxForRole(c, "archive"));
    // Set after the lookup and before the create: a failed connection or listing can be tried
    // again by a later call, a failed create is not.
    archive_ensure_tried_ = true;
    if (!existing.empty()) return false;
    TRY(mailboxForRole(c, "archive"));
    return true;
  });
}

}  // namespace varlo::imapprovider
