// STORE and UID STORE of flags (with CONDSTORE's UNCHANGEDSINCE) and of
// Gmail labels (X-GM-LABELS); their untagged FETCH answers come back through
// a FetchCommand.
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/imap/bug.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/imapclient/search.h"
#include "internal/imap/types/search.h"

namespace varlo::imapclient {

namespace {

[[noreturn]] void BadOp(const char* what, imap::StoreFlagsOp op) {
  // A caller's mistake that no server data can cause.
  imap::Bug(base::Sprintf("imapclient: unknown store %s op: %v", what, static_cast<int>(op)));
}

// The sign is written directly before the item's name, as in +FLAGS; kSet has none and replaces
// the present values.
const char* OpPrefix(const char* what, imap::StoreFlagsOp op) {
  switch (op) {
    case imap::StoreFlagsOp::kSet:
      return "";
    case imap::StoreFlagsOp::kAdd:
      return "+";
    case imap::StoreFlagsOp::kDel:
      return "-";
  }
  // Reached only by a value that is no enumerator. BadOp does not return, so no path leaves the
  // function without a value.
  BadOp(what, op);
}

}  // namespace

// "\Inbox" passes; a lone backslash is too short, and "\My Label" fails at the space. The cast
// keeps bytes above 0x7F from turning negative.
bool IsGmailSystemLabel(std::string_view label) {
  if (label.size() < 2 || label[0] != '\\') return false;
  for (size_t i = 1; i < label.size(); ++i)
    if (!imapwire::IsAtomChar(static_cast<unsigned char>(label[i]))) return false;
  return true;
}

// Search keys and label stores both write labels here, so a label has the same form in either
// command.
void WriteGmailLabel(imapwire::Encoder& enc, std::string_view label) {
  if (IsGmailSystemLabel(label)) {
    enc.Atom(label);
  } else {
    enc.Mailbox(label);
  }
}

void WriteGmailSearchKeys(const std::function<imapwire::Encoder&()>& key,
                          const imap::SearchCriteria& c) {
  for (const auto& raw : c.GmailRaw) key().Atom("X-GM-RAW").SP().String(raw);
  // The Gmail ids are unsigned 64-bit numbers and borrow the encoder's mod-sequence writer for
  // that width; they are not mod-sequences.
  for (uint64_t id : c.GmailMsgID) key().Atom("X-GM-MSGID").SP().ModSeq(id);
  for (uint64_t id : c.GmailThrID) key().Atom("X-GM-THRID").SP().ModSeq(id);
  for (const auto& label : c.GmailLabels) {
    imapwire::Encoder& enc = key().Atom("X-GM-LABELS").SP();
    WriteGmailLabel(enc, label);
  }
}

// Writes the part that flags and labels share. With UnchangedSince 5, kAdd and Silent, the line
// goes on after the message set as (UNCHANGEDSINCE 5) +FLAGS.SILENT (\Seen).
std::shared_ptr<FetchCommand> Client::StoreItem(
    const imap::NumSet& set, const imap::StoreOptions* options, const char* op,
    std::string_view item, bool silent, size_t count,
    const std::function<void(imapwire::Encoder&, size_t)>& write_entry) {
  auto cmd = std::make_shared<FetchCommand>();
  CommandEncoder ce = BeginFetchCommand("STORE", set, cmd);
  imapwire::Encoder& enc = ce.enc();
  // Zero means an unconditional store.
  if (options && options->UnchangedSince != 0)
    enc.Special('(').Atom("UNCHANGEDSINCE").SP().ModSeq(options->UnchangedSince).Special(')').SP();
  // Sign, item and ".SILENT" follow each other without spaces because they form one word of the
  // command.
  enc.Atom(op).Atom(item);
  if (silent) enc.Atom(".SILENT");
  // An empty list is written as well: together with kSet it clears the flags or labels.
  enc.SP().List(count, [&](size_t i) { write_entry(enc, i); });
  ce.End();
  return cmd;
}

std::shared_ptr<FetchCommand> Client::Store(const imap::NumSet& set, const imap::StoreFlags& flags,
                                            const imap::StoreOptions* options) {
  // Resolved before StoreItem begins the command, so an unknown operation stops before anything of
  // the line is written.
  const char* op = OpPrefix("flags", flags.Op);
  return StoreItem(set, options, op, "FLAGS", flags.Silent, flags.Flags.size(),
                   [&](imapwire::Encoder& enc, size_t i) { enc.Flag(flags.Flags[i]); });
}

std::shared_ptr<FetchCommand> Client::StoreGmailLabels(const imap::NumSet& set,
                                                       const imap::StoreGmailLabels& labels,
                                                       const imap::StoreOptions* options) {
  const char* op = OpPrefix("labels", labels.Op);
  return StoreItem(
      set, options, op, "X-GM-LABELS", labels.Silent, labels.Labels.size(),
      [&](imapwire::Encoder& enc, size_t i) { WriteGmailLabel(enc, labels.Labels[i]); });
}

}  // namespace varlo::imapclient
