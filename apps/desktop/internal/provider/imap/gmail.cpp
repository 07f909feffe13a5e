// The Gmail adapter's record, connection with the discovery of the special
// mailboxes, and where each message lives.
#include "internal/provider/imap/gmail.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/imapclient/search.h"

namespace varlo::imapprovider {

namespace {

// Gmail's servers; the account's address is the user name on both.
constexpr std::string_view kGmailIMAPHost = "imap.gmail.com";
constexpr std::string_view kGmailSMTPHost = "smtp.gmail.com";

// One UID SEARCH asks for at most this many ids.
constexpr size_t kLocateChunk = 50;

// These are the special-use attributes that client matches against each listed mailbox.
std::string_view attrOf(gmailBox box) {
  switch (box) {
    case gmailBox::kAll:
      return "\\All";
    case gmailBox::kTrash:
      return "\\Trash";
    case gmailBox::kSpam:
      return "\\Junk";
    case gmailBox::kDrafts:
      return "\\Drafts";
  }
  return "";
}

}  // namespace

std::string_view key(gmailBox box) {
  switch (box) {
    case gmailBox::kAll:
      return "all";
    case gmailBox::kTrash:
      return "trash";
    case gmailBox::kSpam:
      return "spam";
    case gmailBox::kDrafts:
      return "drafts";
  }
  return "";
}

model::IMAPSettings GmailSettings(std::string_view address) {
  model::IMAPSettings s;
  s.IMAP = {.Host = std::string(kGmailIMAPHost),
            .Port = 993,
            .Security = "tls",
            .Username = std::string(address)};
  s.SMTP = {.Host = std::string(kGmailSMTPHost),
            .Port = 465,
            .Security = "tls",
            .Username = std::string(address)};
  return s;
}

std::unique_ptr<GmailAdapter> NewGmail(std::string address, model::IMAPCredentials credentials,
                                       Options options) {
  // The settings copy the address in a statement of their own, before it is moved into the adapter
  // below.
  auto settings = GmailSettings(address);
  return newGmailAdapter(Adapter::New(std::move(settings), std::move(credentials),
                                      std::move(address), std::move(options)));
}

std::unique_ptr<GmailAdapter> newGmailAdapter(std::unique_ptr<Adapter> base) {
  return std::unique_ptr<GmailAdapter>(new GmailAdapter(std::move(base)));
}

// Owning form. Members are initialized in the order they are declared, so own_base_ has to be
// declared before base_, which reads it.
GmailAdapter::GmailAdapter(std::unique_ptr<Adapter> base)
    : own_base_(std::move(base)), base_(own_base_.get()) {}

// Borrowing form: own_base_ stays empty, and the given adapter must outlive this one.
GmailAdapter::GmailAdapter(Adapter* base) : base_(base) {}

GmailAdapter::~GmailAdapter() = default;

std::string GmailAdapter::AccountEmail() { return base_->AccountEmail(); }

base::Status GmailAdapter::Verify(const base::Context& ctx) { return base_->Verify(ctx); }

base::Status GmailAdapter::Close() {
  // The base closes its download connection too, which the downloads
  // adapter uses.
  (void)base_->Close();
  // Done under the base's lock, which guards the shared connection state. With no remembered
  // client, the next call to client lists the mailboxes again.
  base_->withLock([&] { boxes_client_.reset(); });
  return base::Ok();
}

// --- errors and ids ---

base::Error classifyGmailError(const base::Error& err) {
  // Only a server response can signal throttling; errors without an imap::Error in their chain
  // pass through unchanged.
  const imap::Error* e = base::As<imap::Error>(err);
  if (!e) return err;
  std::string code = base::ToUpperAscii(e->Code);
  std::string text = base::ToUpperAscii(e->Text);
  // The marker may arrive as the response code or inside the free text, so both are checked, in
  // upper case. The result wraps both errors, so callers can test for ErrThrottled and still reach
  // the server's answer.
  if (code == "OVERQUOTA" || code == "THROTTLED" || text.find("OVERQUOTA") != std::string::npos ||
      text.find("THROTTLED") != std::string::npos)
    return base::Errorf("%w: %w", provider::ErrThrottled, err);
  return err;
}

// Drops the connection and the remembered client together, so the next operation finds the
// mailboxes afresh. The known locations stay; selectBox discards them if the UIDVALIDITY turns out
// different.
base::Error GmailAdapter::fail(const base::Error& err) {
  base::Error dropped = base_->dropConn(err);
  boxes_client_.reset();
  return classifyGmailError(dropped);
}

// Accepts only a whole decimal number that fits 64 bits: "12x", "-1", an empty text and an
// overflowing number all fail. Zero is refused too, since msgIDsForUIDs treats it as no id.
base::Result<uint64_t> parseGmailID(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v == 0)
    return base::Errorf("gmail imap: invalid message id %q", text);
  return v;
}

// Keeps order and duplicates, and one invalid id fails the whole list.
base::Result<std::vector<uint64_t>> parseGmailIDs(const std::vector<std::string>& texts) {
  std::vector<uint64_t> ids;
  ids.reserve(texts.size());
  for (const auto& t : texts) ids.push_back(TRY(parseGmailID(t)));
  return ids;
}

std::string formatGmailID(uint64_t id) { return std::to_string(id); }

// IMAP's OR takes exactly two keys, so the ids are halved into a balanced tree: 5 ids split into 2
// and 3, and 50 ids nest only 6 levels deep where a chain would need 49. n must be at least 1, as
// zero would recurse without end.
imap::SearchCriteria orGmailMsgIDs(const uint64_t* ids, size_t n) {
  imap::SearchCriteria c;
  if (n == 1) {
    c.GmailMsgID = {ids[0]};
    return c;
  }
  size_t half = n / 2;
  c.Or.emplace_back(orGmailMsgIDs(ids, half), orGmailMsgIDs(ids + half, n - half));
  return c;
}

std::map<gmailBox, std::vector<uint64_t>> groupByBox(const std::map<uint64_t, gmailLocation>& in) {
  std::map<gmailBox, std::vector<uint64_t>> out;
  // The map walks ids in ascending order, so each list comes out sorted.
  for (const auto& [id, loc] : in) out[loc.box].push_back(id);
  return out;
}

// Follows the order of ids and leaves out those without a location, so the result can be shorter
// and does not line up with ids by index.
std::vector<uint32_t> uidsOf(const std::map<uint64_t, gmailLocation>& locations,
                             const std::vector<uint64_t>& ids) {
  std::vector<uint32_t> uids;
  for (uint64_t id : ids)
    if (auto it = locations.find(id); it != locations.end()) uids.push_back(it->second.uid);
  return uids;
}

bool hasAttr(const imap::ListData& mailbox, std::string_view attr) {
  return std::find(mailbox.Attrs.begin(), mailbox.Attrs.end(), attr) != mailbox.Attrs.end();
}

// --- connection ---

base::Result<GmailAdapter::ClientPtr> GmailAdapter::client(const base::Context& ctx) {
  ClientPtr c = TRY(base_->conn(ctx));
  // The mailbox names hold for the connection they were read on. A reconnect yields another client
  // pointer and so a new listing.
  if (c == boxes_client_ && boxes_) return c;
  imap::ListOptions opts;
  // Asking for this return option is only allowed when the server announces the extension.
  opts.ReturnSpecialUse = base_->hasCapability("SPECIAL-USE");
  std::vector<imap::ListData> listed;
  base::Status st = c->List("", "*", &opts)->Collect(&listed);
  if (!st) return fail(base::Errorf("gmail imap: list: %w", st.error()));
  std::map<gmailBox, std::string> boxes;
  for (const auto& mb : listed) {
    for (gmailBox box : kTokenOrder) {
      if (hasAttr(mb, attrOf(box))) {
        boxes[box] = mb.Mailbox;
        break;
      }
    }
  }
  // All boxes are required. The members are assigned only after this check, so an incomplete
  // listing leaves the earlier state in place.
  for (gmailBox box : kTokenOrder)
    if (!boxes.contains(box))
      return base::Errorf("gmail imap: no %s mailbox (is IMAP access on for this account?)",
                          key(box));
  boxes_ = std::move(boxes);
  listed_ = std::move(listed);
  boxes_client_ = c;
  return c;
}

// Needs boxes_, so client must have succeeded before. Returns the select data only if a SELECT was
// really sent; an empty optional means the mailbox was already selected. With force the base
// forgets its selection first, which makes it send one.
base::Result<std::optional<imap::SelectData>> GmailAdapter::selectBox(const base::Context& ctx,
                                                                      gmailBox box, bool read_only,
                                                                      bool force) {
  if (force) base_->forgetSelection();
  const std::string& name = boxes_->at(box);
  auto sel = base_->selectMailbox(ctx, name, read_only);
  if (!sel) return fail(sel.error());
  uint32_t now = base_->uidValidity(name);
  // A box not seen before starts at 0 here, which the check below takes as nothing to discard.
  uint32_t& seen = uid_validity_[box];
  if (now != seen) {
    // A new UIDVALIDITY makes every stored UID of this box meaningless. Going from 7 to 9 erases
    // this box's locations and leaves those of the other boxes.
    if (seen != 0) std::erase_if(locations_, [box](const auto& e) { return e.second.box == box; });
    seen = now;
  }
  if (!sel->sent) return std::optional<imap::SelectData>();
  return std::optional<imap::SelectData>(sel->data);
}

// An id has one location, so a message found in another box replaces its old entry.
void GmailAdapter::remember(uint64_t id, gmailBox box, uint32_t uid) {
  locations_[id] = gmailLocation{box, uid};
}

void GmailAdapter::forget(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) locations_.erase(id);
}

// The box must be the selected one, because the UIDs are read against the current selection.
// Besides returning the ids, it records each location, which locate relies on.
base::Result<GmailAdapter::idMap> GmailAdapter::msgIDsForUIDs(const ClientPtr& c, gmailBox box,
                                                              const std::vector<uint32_t>& uids) {
  idMap out;
  if (uids.empty()) return out;
  imap::FetchOptions opts{.UID = true, .GmailMsgID = true};
  std::vector<imapclient::FetchMessageBuffer> msgs;
  base::Status st = c->Fetch(uidSetOf(uids), &opts)->Collect(&msgs);
  if (!st) return fail(base::Errorf("gmail imap: fetch ids in %s: %w", key(box), st.error()));
  for (const auto& m : msgs) {
    out[m.UID] = m.GmailMsgID;
    if (m.UID != 0 && m.GmailMsgID != 0) remember(m.GmailMsgID, box, m.UID);
  }
  return out;
}

// Answers from the known locations first and searches the boxes only for the rest, each box
// getting just the ids not found so far. Ids found nowhere are absent from the result, which is
// not an error.
base::Result<std::map<uint64_t, gmailLocation>> GmailAdapter::locate(
    const base::Context& ctx, const ClientPtr& c, const std::vector<uint64_t>& ids) {
  std::map<uint64_t, gmailLocation> found;
  std::vector<uint64_t> missing;
  std::set<uint64_t> seen;
  for (uint64_t id : ids) {
    if (!seen.insert(id).second) continue;
    if (auto it = locations_.find(id); it != locations_.end())
      found[id] = it->second;
    else
      missing.push_back(id);
  }
  for (gmailBox box : kSearchOrder) {
    if (missing.empty()) break;
    TRY(selectBox(ctx, box, true, false));
    // 120 missing ids go out as searches of 50, 50 and 20, which bounds the length of each
    // command.
    for (size_t i = 0; i < missing.size(); i += kLocateChunk) {
      size_t n = std::min(kLocateChunk, missing.size() - i);
      auto uids = uidSearch(*c, orGmailMsgIDs(missing.data() + i, n));
      if (!uids)
        return fail(base::Errorf("gmail imap: search ids in %s: %w", key(box), uids.error()));
      // The returned map is not needed: the call stores the locations that the loop below reads.
      TRY(msgIDsForUIDs(c, box, *uids));
    }
    std::vector<uint64_t> still;
    for (uint64_t id : missing) {
      auto it = locations_.find(id);
      // Checking the box as well accepts only a location that belongs to the mailbox just
      // searched.
      if (it != locations_.end() && it->second.box == box)
        found[id] = it->second;
      else
        still.push_back(id);
    }
    missing = std::move(still);
  }
  return found;
}

}  // namespace varlo::imapprovider
