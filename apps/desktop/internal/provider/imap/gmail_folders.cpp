// Gmail labels as folders: the folder list, label creation, the folder ids
// of a message and the search that selects a folder's messages.
#include <glib.h>

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/provider/imap/gmail.h"

namespace varlo::imapprovider {

namespace {

// These ids are also the strings that gmailFolderIDs emits and windowSearch compares with, so a
// change to one must be made in all three places.
const provider::Folder kSystemFolders[] = {
    {.ProviderID = "\\Inbox", .Name = "Inbox", .Role = "inbox"},
    {.ProviderID = "\\Sent", .Name = "Sent", .Role = "sent"},
    {.ProviderID = "\\Draft", .Name = "Drafts", .Role = "drafts"},
    {.ProviderID = "\\Trash", .Name = "Trash", .Role = "trash"},
    {.ProviderID = "\\Spam", .Name = "Spam", .Role = "spam"},
};

// Goes by attributes because the names of Gmail's own mailboxes vary with the account's language.
bool isGmailSpecialUse(const imap::ListData& mb) {
  for (std::string_view attr : {"\\All", "\\Archive", "\\Drafts", "\\Flagged", "\\Junk", "\\Sent",
                                "\\Trash", "\\Important"})
    if (hasAttr(mb, attr)) return true;
  return false;
}

// g_utf8_casefold needs valid UTF-8, so bad bytes are replaced first. It returns memory the caller
// owns, which is copied and then freed.
std::string caseFold(std::string_view s) {
  std::string valid = base::ToValidUtf8(s);
  gchar* folded = g_utf8_casefold(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(folded);
  g_free(folded);
  return out;
}

}  // namespace

// Takes two passes over the listing: the prefix of Gmail's own mailboxes must be known before any
// entry can be judged, wherever the \All mailbox stands in the list.
std::vector<provider::Folder> gmailFolders(const std::vector<imap::ListData>& listed) {
  std::vector<provider::Folder> out(std::begin(kSystemFolders), std::end(kSystemFolders));
  std::string prefix;
  for (const auto& mb : listed) {
    if (!hasAttr(mb, "\\All") || !mb.Delim) continue;
    std::string d;
    base::AppendUtf8(d, mb.Delim);
    size_t at = mb.Mailbox.rfind(d);
    // "[Gmail]/All Mail" with the delimiter "/" gives the prefix "[Gmail]". If there is no parent
    // part, the prefix stays empty and the check below is skipped.
    if (at != std::string::npos && at > 0) prefix = mb.Mailbox.substr(0, at);
  }
  for (const auto& mb : listed) {
    // INBOX is left out because kSystemFolders already supplies it, and a \Noselect entry holds no
    // messages to open.
    if (base::EqualFoldAscii(mb.Mailbox, "INBOX") || hasAttr(mb, "\\Noselect") ||
        isGmailSpecialUse(mb))
      continue;
    if (!prefix.empty()) {
      std::string d;
      if (mb.Delim) base::AppendUtf8(d, mb.Delim);
      // The delimiter is part of the comparison, so "[Gmail]/Chats" is dropped while a user label
      // named "[Gmail]x" stays.
      if (mb.Mailbox == prefix || (!d.empty() && mb.Mailbox.starts_with(prefix + d))) continue;
    }
    out.push_back({.ProviderID = mb.Mailbox, .Name = mb.Mailbox, .Role = "custom"});
  }
  return out;
}

std::vector<provider::Folder> GmailAdapter::folders() const { return gmailFolders(listed_); }

// Compares case-folded names among custom folders only, so "work" finds "Work" and the result
// carries the server's spelling.
std::optional<provider::Folder> GmailAdapter::findLabel(std::string_view name) const {
  std::string want = caseFold(name);
  for (const auto& f : folders())
    if (f.Role == "custom" && caseFold(f.Name) == want) return f;
  return std::nullopt;
}

base::Result<std::vector<provider::Folder>> GmailAdapter::ListFolders(const base::Context& ctx) {
  return base_->withOp(ctx, [&]() -> base::Result<std::vector<provider::Folder>> {
    // Called for its effect and not its value: it brings listed_ up to date, which folders() then
    // reads.
    TRY(client(ctx));
    return folders();
  });
}

void GmailAdapter::InvalidateFolderDeltaCache() {
  // Contacts no server; clearing boxes_client_ makes the next client(ctx) list the mailboxes
  // again.
  base_->withLock([&] { boxes_client_.reset(); });
}

base::Result<provider::Folder> GmailAdapter::CreateFolder(const base::Context& ctx,
                                                          std::string_view name) {
  return base_->withOp(ctx, [&]() -> base::Result<provider::Folder> {
    ClientPtr c = TRY(client(ctx));
    // An existing label is returned as it is, which makes repeated calls for one name harmless.
    if (auto f = findLabel(name)) return *f;
    // The status is kept rather than returned, since a failed CREATE still counts as success if
    // the new listing shows the label.
    base::Status created = c->Create(name)->Wait();
    // A label another client made since the last listing fails CREATE but
    // shows in a fresh one.
    boxes_client_.reset();
    TRY(client(ctx));
    if (auto f = findLabel(name)) return *f;
    if (!created) return fail(base::Errorf("gmail imap: create label: %w", created.error()));
    // CREATE succeeded but the listing does not show the label yet, so the folder is built from
    // the requested name.
    return provider::Folder{
        .ProviderID = std::string(name), .Name = std::string(name), .Role = "custom"};
  });
}

std::vector<std::string> gmailFolderIDs(const std::vector<std::string>& labels, gmailBox box,
                                        const std::vector<imap::Flag>& flags) {
  // The set removes duplicates and fixes the order by bytes: labels \Inbox, Work and \Important in
  // All Mail give Work, \Inbox. Other backslash labels match no folder and are dropped.
  std::set<std::string> ids;
  for (const auto& l : labels) {
    if (l == "\\Sent" || l == "\\Draft" || l == "\\Inbox")
      ids.insert(l);
    else if (!l.empty() && l[0] != '\\')
      ids.insert(l);
  }
  // The mailbox a message was found in decides these three, whatever its labels say.
  if (box == gmailBox::kTrash) ids.insert("\\Trash");
  if (box == gmailBox::kSpam) ids.insert("\\Spam");
  if (box == gmailBox::kDrafts) ids.insert("\\Draft");
  // A draft that was moved to Trash or Spam keeps its \Draft flag but must not show up under
  // Drafts.
  if (hasFlag(flags, "\\Draft") && box != gmailBox::kTrash && box != gmailBox::kSpam)
    ids.insert("\\Draft");
  return {ids.begin(), ids.end()};
}

gmailSearch windowSearch(std::string_view folder_id) {
  gmailSearch s;
  if (folder_id == "\\Inbox") {
    s.criteria.GmailRaw = {"in:inbox"};
  } else if (folder_id == "\\Sent") {
    s.criteria.GmailRaw = {"in:sent"};
  } else if (folder_id == "\\Draft") {
    s.criteria.GmailRaw = {"in:drafts"};
  } else if (folder_id == "\\Trash") {
    // Trash and Spam lie outside All Mail, so the mailbox itself is the selection and no query is
    // needed.
    s.box = gmailBox::kTrash;
  } else if (folder_id == "\\Spam") {
    s.box = gmailBox::kSpam;
  } else if (folder_id == kArchiveFolderID) {
    s.criteria.GmailRaw = {
        "-in:inbox -in:sent -in:draft -in:trash -in:spam -in:chats has:nouserlabels"};
  } else {
    // Any other id is taken as the name of a user label.
    s.criteria.GmailLabels = {std::string(folder_id)};
  }
  return s;
}

gmailSearch folderSearch(std::string_view folder_id, const std::string& raw) {
  gmailSearch s;
  if (folder_id.empty()) {
    s.criteria.GmailRaw = {raw};
  } else if (folder_id == "\\Spam") {
    s.box = gmailBox::kSpam;
    s.criteria.GmailRaw = {"in:spam " + raw};
  } else if (folder_id == "\\Trash") {
    s.box = gmailBox::kTrash;
    s.criteria.GmailRaw = {"in:trash " + raw};
  } else {
    s = windowSearch(folder_id);
    // Appended as a further criterion beside the folder's own: "\\Inbox" gives {"in:inbox", raw},
    // while a user label keeps its GmailLabels entry and gains raw.
    s.criteria.GmailRaw.push_back(raw);
  }
  return s;
}

}  // namespace varlo::imapprovider
