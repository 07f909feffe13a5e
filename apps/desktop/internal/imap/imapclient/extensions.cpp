/*
 * Sends the ID, ACL, METADATA and QUOTA commands and turns the server's untagged answers into the
 * data that their Wait methods hand out. A starter creates a command object, encodes its line
 * between BeginCommand and End, and returns the shared object for the caller to wait on. A Handle
 * method decodes one whole answer from dec_, then takes mu_ to find the pending command it belongs
 * to and stores the result there. Wait first waits for completion and then copies that result out.
 * GETQUOTAROOT is filled by two kinds of answer, and the roots must arrive before the quotas.
 */
#include "internal/imap/imapclient/extensions.h"

#include <algorithm>

#include "internal/base/format.h"

namespace varlo::imapclient {

using base::Errorf;

// ---- Records ------------------------------------------------------------------

RightSet RightSet::Add(const RightSet& other) const {
  // The search runs over the growing result, not over rights_, so repeats inside `other` are
  // dropped too: "lr" plus "rww" gives "lrw".
  std::string out = rights_;
  for (char r : other.rights_)
    if (out.find(r) == std::string::npos) out += r;
  return RightSet(out);
}

RightSet RightSet::Remove(const RightSet& other) const {
  // Walking these rights keeps their order and any repeats: "lrsw" without "wl" gives "rs".
  std::string out;
  for (char r : rights_)
    if (other.rights_.find(r) == std::string::npos) out += r;
  return RightSet(out);
}

bool RightSet::Equal(const RightSet& other) const {
  // Inclusion is checked both ways, since one direction alone would take "lr" for equal to "lrs".
  // "llr" and "rl" are equal.
  for (char r : rights_)
    if (other.rights_.find(r) == std::string::npos) return false;
  for (char r : other.rights_)
    if (rights_.find(r) == std::string::npos) return false;
  return true;
}

std::string String(GetMetadataDepth depth) {
  switch (depth) {
    case GetMetadataDepth::kZero:
      return "0";
    case GetMetadataDepth::kOne:
      return "1";
    case GetMetadataDepth::kInfinity:
      return "infinity";
  }
  // Reached only for a value outside the enumerators, as every case above returns.
  return "0";
}

base::Status IDCommand::Wait(IDData* data) {
  // The copy is made whatever the status, so after a failure `data` holds what an answer had
  // stored by then, or empty fields. Check the status before using it. A null `data` asks for the
  // status alone. The next three Wait methods work the same way.
  base::Status st = Command::Wait();
  if (data) *data = data_;
  return st;
}
base::Status MyRightsCommand::Wait(MyRightsData* data) {
  base::Status st = Command::Wait();
  if (data) *data = data_;
  return st;
}
base::Status GetACLCommand::Wait(GetACLData* data) {
  base::Status st = Command::Wait();
  if (data) *data = data_;
  return st;
}
base::Status GetMetadataCommand::Wait(GetMetadataData* data) {
  base::Status st = Command::Wait();
  if (data) *data = data_;
  return st;
}
base::Status GetQuotaCommand::Wait(std::optional<QuotaData>* data) {
  // A failure resets the output to nullopt even if a QUOTA answer had already been stored, so
  // neither partial data nor the caller's old value can pass for a result.
  base::Status st = Command::Wait();
  if (data) *data = st ? data_ : std::nullopt;
  return st;
}
base::Status GetQuotaRootCommand::Wait(std::vector<QuotaData>* data) {
  // A failure gives an empty vector here as well. On success the elements stand in the order in
  // which their QUOTA answers arrived.
  base::Status st = Command::Wait();
  if (data) *data = st ? data_ : std::vector<QuotaData>{};
  return st;
}

namespace {

// Ties a key on the wire to the member that holds its value. ID and HandleID both walk the table
// below, so a new field needs a member and one row, with no change to either method.
struct IDField {
  const char* key;
  std::string IDData::*field;
};
constexpr IDField kIDFields[] = {
    {"name", &IDData::Name},
    {"version", &IDData::Version},
    {"os", &IDData::OS},
    {"os-version", &IDData::OSVersion},
    {"vendor", &IDData::Vendor},
    {"support-url", &IDData::SupportURL},
    {"address", &IDData::Address},
    {"date", &IDData::Date},
    {"command", &IDData::Command},
    {"arguments", &IDData::Arguments},
    {"environment", &IDData::Environment},
};

}  // namespace

// ---- Commands ------------------------------------------------------------------

std::shared_ptr<IDCommand> Client::ID(const IDData* data) {
  auto cmd = std::make_shared<IDCommand>();
  CommandEncoder ce = BeginCommand("ID", cmd);
  imapwire::Encoder& enc = ce.enc();
  enc.SP();
  // A null `data` sends NIL, which tells the server nothing about the client but still asks for
  // its identity.
  if (!data) {
    enc.NIL();
  } else {
    imapwire::ListEncoder list = enc.BeginList();
    for (const IDField& f : kIDFields) {
      const std::string& v = data->*f.field;
      // Empty fields are left out altogether. With only Name "x" and OS "y" set, the list is
      // ("name" "x" "os" "y").
      if (v.empty()) continue;
      list.Item().Quoted(f.key).SP().Quoted(v);
    }
    list.End();
  }
  ce.End();
  return cmd;
}

std::shared_ptr<MyRightsCommand> Client::MyRights(std::string_view mailbox) {
  auto cmd = std::make_shared<MyRightsCommand>();
  CommandEncoder ce = BeginCommand("MYRIGHTS", cmd);
  ce.enc().SP().Mailbox(mailbox);
  ce.End();
  return cmd;
}

std::shared_ptr<GetACLCommand> Client::GetACL(std::string_view mailbox) {
  auto cmd = std::make_shared<GetACLCommand>();
  CommandEncoder ce = BeginCommand("GETACL", cmd);
  ce.enc().SP().Mailbox(mailbox);
  ce.End();
  return cmd;
}

std::shared_ptr<Command> Client::SetACL(std::string_view mailbox, const RightsIdentifier& ri,
                                        RightModification mod, const RightSet& rights) {
  auto cmd = std::make_shared<Command>();
  CommandEncoder ce = BeginCommand("SETACL", cmd);
  // A nonzero `mod` goes in front of the rights inside the same string, so '+' with "rw" sends
  // "+rw". With 0 the bare "rw" is sent, which replaces the identifier's rights instead of
  // changing them.
  std::string modified = mod != 0 ? std::string(1, mod) + rights.String() : rights.String();
  ce.enc().SP().Mailbox(mailbox).SP().String(ri).SP().String(modified);
  ce.End();
  return cmd;
}

std::shared_ptr<GetMetadataCommand> Client::GetMetadata(std::string_view mailbox,
                                                        const std::vector<std::string>& entries,
                                                        const GetMetadataOptions* options) {
  auto cmd = std::make_shared<GetMetadataCommand>();
  // Set before BeginCommand is given the command, because HandleMetadata compares this name for
  // every pending GETMETADATA.
  cmd->mailbox_ = std::string(mailbox);
  CommandEncoder ce = BeginCommand("GETMETADATA", cmd);
  imapwire::Encoder& enc = ce.enc();
  // RFC 5464 puts the options before the mailbox; servers read a list
  // after it as the entries.
  if (options && (options->MaxSize || options->Depth != GetMetadataDepth::kZero)) {
    // MaxSize 1024 with kOne gives "(MAXSIZE 1024 DEPTH 1)"; the space between them is written
    // only when both are present. kZero is the protocol's default and is not sent, and the
    // parentheses are left out when there is nothing to put in them.
    enc.SP().Special('(');
    if (options->MaxSize) enc.Atom("MAXSIZE").SP().Number(*options->MaxSize);
    if (options->MaxSize && options->Depth != GetMetadataDepth::kZero) enc.SP();
    if (options->Depth != GetMetadataDepth::kZero)
      enc.Atom("DEPTH").SP().Atom(String(options->Depth));
    enc.Special(')');
  }
  enc.SP().Mailbox(mailbox);
  enc.SP().List(entries.size(), [&](size_t i) { enc.String(entries[i]); });
  ce.End();
  return cmd;
}

std::shared_ptr<Command> Client::SetMetadata(
    std::string_view mailbox, const std::map<std::string, std::optional<std::string>>& entries) {
  auto cmd = std::make_shared<Command>();
  CommandEncoder ce = BeginCommand("SETMETADATA", cmd);
  imapwire::Encoder& enc = ce.enc();
  enc.SP().Mailbox(mailbox).SP();
  imapwire::ListEncoder list = enc.BeginList();
  for (const auto& [entry, value] : entries) {
    imapwire::Encoder& e = list.Item().String(entry).SP();
    // A nullopt value is sent as NIL, which removes the entry on the server. An empty string is a
    // value of its own and is sent as a string.
    if (value) {
      e.String(*value);
    } else {
      e.NIL();
    }
  }
  list.End();
  ce.End();
  return cmd;
}

std::shared_ptr<GetQuotaCommand> Client::GetQuota(std::string_view root) {
  auto cmd = std::make_shared<GetQuotaCommand>();
  // HandleQuota matches answers by comparing this with the root they name, byte for byte.
  cmd->root_ = std::string(root);
  CommandEncoder ce = BeginCommand("GETQUOTA", cmd);
  ce.enc().SP().String(root);
  ce.End();
  return cmd;
}

std::shared_ptr<GetQuotaRootCommand> Client::GetQuotaRoot(std::string_view mailbox) {
  auto cmd = std::make_shared<GetQuotaRootCommand>();
  cmd->mailbox_ = std::string(mailbox);
  CommandEncoder ce = BeginCommand("GETQUOTAROOT", cmd);
  ce.enc().SP().Mailbox(mailbox);
  ce.End();
  return cmd;
}

std::shared_ptr<Command> Client::SetQuota(std::string_view root,
                                          const std::map<std::string, int64_t>& limits) {
  auto cmd = std::make_shared<Command>();
  CommandEncoder ce = BeginCommand("SETQUOTA", cmd);
  imapwire::Encoder& enc = ce.enc();
  enc.SP().String(root).SP();
  imapwire::ListEncoder list = enc.BeginList();
  // Each resource is followed by its limit, so {"STORAGE", 512} becomes "STORAGE 512". The map
  // makes the order alphabetical.
  for (const auto& [resource, limit] : limits) list.Item().Atom(resource).SP().Number64(limit);
  list.End();
  ce.End();
  return cmd;
}

// ---- Answers ---------------------------------------------------------------------

base::Status Client::HandleID() {
  IDData data;
  auto read = [&]() -> base::Status {
    std::string atom;
    // The answer is either NIL or a parenthesised list. A list does not start with an atom, so
    // trying the atom first tells them apart, and any atom other than NIL is an error.
    if (dec_.Atom(&atom)) {
      if (!dec_.Expect(atom == "NIL", "NIL")) return dec_.Failure();
      return base::Ok();
    }
    base::Status st = dec_.ExpectList([&]() -> base::Status {
      std::string key, value;
      if (!dec_.ExpectString(&key) || !dec_.ExpectSP() || !dec_.ExpectNString(&value))
        return dec_.Failure();
      // Keys outside the table are read and dropped, so the decoder stays in step with the line.
      // If a key is repeated, the last value wins.
      for (const IDField& f : kIDFields)
        if (key == f.key) data.*f.field = std::move(value);
      return base::Ok();
    });
    if (!st) return Errorf("in id key-val list: %w", st.error());
    return base::Ok();
  };
  if (base::Status st = read(); !st) return Errorf("in id: %w", st.error());
  // The lock is taken only after the answer has been decoded, so mu_ is not held while reading
  // from the connection, and a malformed answer leaves the command untouched. The other handlers
  // keep this order.
  std::lock_guard l(mu_);
  if (auto cmd = FindPendingCmd<IDCommand>()) cmd->data_ = std::move(data);
  return base::Ok();
}

base::Status Client::HandleMyRights() {
  MyRightsData data;
  std::string rights;
  if (!dec_.ExpectMailbox(&data.Mailbox) || !dec_.ExpectSP() || !dec_.ExpectAString(&rights))
    return Errorf("in myrights-response: %w", dec_.Failure());
  data.Rights = RightSet(rights);
  std::lock_guard l(mu_);
  if (auto cmd = FindPendingCmd<MyRightsCommand>()) cmd->data_ = std::move(data);
  return base::Ok();
}

base::Status Client::HandleACL() {
  GetACLData data;
  auto read = [&]() -> base::Status {
    if (!dec_.ExpectMailbox(&data.Mailbox)) return dec_.Failure();
    // Each further space announces another identifier and rights pair, so a mailbox with no
    // entries is valid and gives an empty map. A repeated identifier keeps its last rights.
    while (dec_.SP()) {
      std::string id, rights;
      if (!dec_.ExpectAString(&id) || !dec_.ExpectSP() || !dec_.ExpectAString(&rights))
        return dec_.Failure();
      data.Rights[id] = RightSet(rights);
    }
    return base::Ok();
  };
  if (base::Status st = read(); !st) return Errorf("in getacl-response: %w", st.error());
  std::lock_guard l(mu_);
  if (auto cmd = FindPendingCmd<GetACLCommand>()) cmd->data_ = std::move(data);
  return base::Ok();
}

base::Status Client::HandleMetadata() {
  std::string mailbox;
  std::vector<std::string> names;
  std::map<std::string, std::optional<std::string>> values;
  auto read = [&]() -> base::Status {
    if (!dec_.ExpectMailbox(&mailbox) || !dec_.ExpectSP()) return dec_.Failure();
    // The answer has two forms: a list of entries with values, which goes to `values`, or bare
    // entry names, which go to `names`. The result is false when no list starts here, and then the
    // names are read below.
    auto is_list = dec_.List([&]() -> base::Status {
      std::string entry, value;
      if (!dec_.ExpectAString(&entry) || !dec_.ExpectSP()) return dec_.Failure();
      std::string atom;
      if (dec_.Atom(&atom)) {
        if (!dec_.Expect(atom == "NIL", "NIL")) return dec_.Failure();
        values[entry] = std::nullopt;
      } else {
        if (!dec_.ExpectString(&value)) return dec_.Failure();
        values[entry] = std::move(value);
      }
      return base::Ok();
    });
    if (!is_list) return is_list.error();
    if (*is_list) return base::Ok();
    // At least one name is required; each space after a name promises another.
    do {
      std::string entry;
      if (!dec_.ExpectAString(&entry)) return dec_.Failure();
      names.push_back(std::move(entry));
    } while (dec_.Special(' '));
    return base::Ok();
  };
  if (base::Status st = read(); !st) return Errorf("in metadata-resp: %w", st.error());
  {
    std::lock_guard l(mu_);
    // The first pending GETMETADATA for this mailbox takes the values. Entries are merged into
    // what it already holds, so a server may spread its reply over several answers, and a later
    // value for the same entry replaces the earlier one.
    for (const auto& cmd : pending_cmds_) {
      auto gm = std::dynamic_pointer_cast<GetMetadataCommand>(cmd);
      if (!gm || gm->mailbox_ != mailbox) continue;
      if (!values.empty()) {
        gm->data_.Mailbox = mailbox;
        for (auto& [k, v] : values) gm->data_.Entries[k] = std::move(v);
        return base::Ok();
      }
      break;
    }
  }
  // Bare names announce a change and carry no values, so they go to the handler even while a
  // GETMETADATA for the mailbox is pending. The call comes after the block above has released mu_.
  if (!names.empty() && options_.UnilateralDataHandler.Metadata)
    options_.UnilateralDataHandler.Metadata(mailbox, names);
  return base::Ok();
}

base::Status Client::HandleQuota() {
  QuotaData data;
  auto read = [&]() -> base::Status {
    if (!dec_.ExpectAString(&data.Root) || !dec_.ExpectSP()) return dec_.Failure();
    return dec_.ExpectList([&]() -> base::Status {
      std::string name;
      QuotaResourceData r;
      // Resources come as name, usage, limit: "STORAGE 10 512" gives Usage 10 and Limit 512.
      if (!dec_.ExpectAtom(&name) || !dec_.ExpectSP() || !dec_.ExpectNumber64(&r.Usage) ||
          !dec_.ExpectSP() || !dec_.ExpectNumber64(&r.Limit))
        return Errorf("in quota-resource: %w", dec_.Failure());
      data.Resources[name] = r;
      return base::Ok();
    });
  };
  if (base::Status st = read(); !st) return Errorf("in quota-response: %w", st.error());
  std::lock_guard l(mu_);
  for (const auto& cmd : pending_cmds_) {
    if (auto gq = std::dynamic_pointer_cast<GetQuotaCommand>(cmd); gq && gq->root_ == data.Root) {
      gq->data_ = std::move(data);
      break;
    }
    // A GETQUOTAROOT recognises its quotas by the roots that HandleQuotaRoot stored earlier. After
    // a QUOTAROOT naming "a" and "b", the QUOTA answers for "a" and "b" are both added here. The
    // loop must stop at the first match because `data` has been moved from.
    if (auto gr = std::dynamic_pointer_cast<GetQuotaRootCommand>(cmd);
        gr && std::find(gr->roots_.begin(), gr->roots_.end(), data.Root) != gr->roots_.end()) {
      gr->data_.push_back(std::move(data));
      break;
    }
  }
  return base::Ok();
}

base::Status Client::HandleQuotaRoot() {
  std::string mailbox;
  std::vector<std::string> roots;
  auto read = [&]() -> base::Status {
    if (!dec_.ExpectMailbox(&mailbox)) return dec_.Failure();
    // A mailbox may have no quota root at all; `roots` then stays empty and no QUOTA answer will
    // match the command.
    while (dec_.SP()) {
      std::string root;
      if (!dec_.ExpectAString(&root)) return dec_.Failure();
      roots.push_back(std::move(root));
    }
    return base::Ok();
  };
  if (base::Status st = read(); !st) return Errorf("in quotaroot-response: %w", st.error());
  std::lock_guard l(mu_);
  for (const auto& cmd : pending_cmds_) {
    if (auto gr = std::dynamic_pointer_cast<GetQuotaRootCommand>(cmd);
        gr && gr->mailbox_ == mailbox) {
      // Stores only the names. The usage and limits follow in separate QUOTA answers, which
      // HandleQuota adds to data_.
      gr->roots_ = std::move(roots);
      break;
    }
  }
  return base::Ok();
}

}  // namespace varlo::imapclient
