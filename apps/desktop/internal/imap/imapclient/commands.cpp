// The basic commands and the mailbox commands: CAPABILITY, LOGIN, LOGOUT,
// NOOP, DELETE, RENAME, (UN)SUBSCRIBE, LIST, NAMESPACE, SELECT/EXAMINE,
// UNSELECT, CLOSE and STATUS, with the readers of their untagged answers.
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/bug.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/readers.h"
#include "internal/imap/internal/readers.h"

namespace varlo::imapclient {

using base::Error;
using base::Errorf;

namespace {

// Writes the wanted items as a parenthesised list in a fixed order; with nothing set the result is
// "()". NumRecent has no item here: Status() refuses it and List() clears it beforehand.
void WriteStatusItems(imapwire::Encoder& enc, const imap::StatusOptions& o) {
  std::vector<std::string_view> items;
  if (o.NumMessages) items.push_back("MESSAGES");
  if (o.UIDNext) items.push_back("UIDNEXT");
  if (o.UIDValidity) items.push_back("UIDVALIDITY");
  if (o.NumUnseen) items.push_back("UNSEEN");
  if (o.NumDeleted) items.push_back("DELETED");
  if (o.Size) items.push_back("SIZE");
  if (o.AppendLimit) items.push_back("APPENDLIMIT");
  if (o.DeletedStorage) items.push_back("DELETED-STORAGE");
  if (o.HighestModSeq) items.push_back("HIGHESTMODSEQ");
  enc.List(items.size(), [&](size_t i) { enc.Atom(items[i]); });
}

}  // namespace

// ---- Basic commands --------------------------------------------------------

std::shared_ptr<CapabilityCommand> Client::Capability() {
  // The pattern of the commands here: BeginCommand writes the tag and the name and ties the line
  // to `cmd`, and End() finishes the line. The method returns without waiting for the server, so a
  // caller may send several commands and then wait for each.
  auto cmd = std::make_shared<CapabilityCommand>();
  BeginCommand("CAPABILITY", cmd).End();
  return cmd;
}

std::shared_ptr<Command> Client::Login(std::string_view username, std::string_view password) {
  auto cmd = std::make_shared<LoginCommand>();
  CommandEncoder enc = BeginCommand("LOGIN", cmd);
  // String() picks the form on the wire: quoted where possible, otherwise a literal, as for a
  // password with a line feed. Without LITERAL+ such a literal has to wait for the server's "+".
  enc.enc().SP().String(username).SP().String(password);
  enc.End();
  return cmd;
}

std::shared_ptr<Command> Client::Logout() {
  auto cmd = std::make_shared<LogoutCommand>();
  BeginCommand("LOGOUT", cmd).End();
  return cmd;
}

std::shared_ptr<Command> Client::Noop() {
  // A plain Command carries nothing but the final status. Untagged updates the server sends along,
  // such as EXISTS or EXPUNGE, go to the mailbox state and the handlers instead.
  auto cmd = std::make_shared<Command>();
  BeginCommand("NOOP", cmd).End();
  return cmd;
}

std::shared_ptr<Command> Client::Delete(std::string_view mailbox) {
  auto cmd = std::make_shared<Command>();
  CommandEncoder enc = BeginCommand("DELETE", cmd);
  // Mailbox() encodes the readable name for the wire; a name the server has listed is written in
  // the form it was listed in.
  enc.enc().SP().Mailbox(mailbox);
  enc.End();
  return cmd;
}

// The options are accepted but have no effect on the command sent.
std::shared_ptr<Command> Client::Rename(std::string_view mailbox, std::string_view new_name,
                                        const RenameOptions*) {
  auto cmd = std::make_shared<Command>();
  CommandEncoder enc = BeginCommand("RENAME", cmd);
  enc.enc().SP().Mailbox(mailbox).SP().Mailbox(new_name);
  enc.End();
  return cmd;
}

std::shared_ptr<Command> Client::Subscribe(std::string_view mailbox) {
  auto cmd = std::make_shared<Command>();
  CommandEncoder enc = BeginCommand("SUBSCRIBE", cmd);
  enc.enc().SP().Mailbox(mailbox);
  enc.End();
  return cmd;
}

std::shared_ptr<Command> Client::Unsubscribe(std::string_view mailbox) {
  auto cmd = std::make_shared<Command>();
  CommandEncoder enc = BeginCommand("UNSUBSCRIBE", cmd);
  enc.enc().SP().Mailbox(mailbox);
  enc.End();
  return cmd;
}

// ---- SELECT, EXAMINE, UNSELECT, CLOSE, STATUS --------------------------------

std::shared_ptr<SelectCommand> Client::Select(std::string_view mailbox,
                                              const imap::SelectOptions* options) {
  auto cmd = std::make_shared<SelectCommand>();
  // Set before BeginCommand, because HandleList compares it with the names of incoming LIST
  // entries as soon as the command is pending.
  cmd->mailbox_ = std::string(mailbox);
  CommandEncoder enc = BeginCommand(options && options->ReadOnly ? "EXAMINE" : "SELECT", cmd);
  enc.enc().SP().Mailbox(mailbox);
  // Gives, for example, EXAMINE INBOX (CONDSTORE) when ReadOnly is set as well.
  if (options && options->CondStore) enc.enc().SP().Special('(').Atom("CONDSTORE").Special(')');
  enc.End();
  return cmd;
}

std::shared_ptr<Command> Client::Unselect() {
  // UNSELECT and CLOSE share this command type, since both leave the selected mailbox. They differ
  // at the server: CLOSE also removes the messages marked \Deleted, UNSELECT keeps them.
  auto cmd = std::make_shared<UnselectCommand>();
  BeginCommand("UNSELECT", cmd).End();
  return cmd;
}

std::shared_ptr<Command> Client::UnselectAndExpunge() {
  auto cmd = std::make_shared<UnselectCommand>();
  BeginCommand("CLOSE", cmd).End();
  return cmd;
}

std::shared_ptr<StatusCommand> Client::Status(std::string_view mailbox,
                                              const imap::StatusOptions* options) {
  // Without options no item is asked for, and the command ends in an empty list "()".
  imap::StatusOptions opts = options ? *options : imap::StatusOptions{};
  if (opts.NumRecent) {
    // A caller's mistake that no server data can cause.
    imap::Bug("StatusOptions.NumRecent is not supported in imapclient");
  }
  auto cmd = std::make_shared<StatusCommand>();
  // The key by which HandleStatus finds this command. It holds the caller's readable name, which
  // is compared with the decoded name in the answer.
  cmd->mailbox_ = std::string(mailbox);
  CommandEncoder enc = BeginCommand("STATUS", cmd);
  enc.enc().SP().Mailbox(mailbox).SP();
  WriteStatusItems(enc.enc(), opts);
  enc.End();
  return cmd;
}

namespace {

// Reads one pair such as "MESSAGES 4" into the matching field. An unknown name has its value
// skipped, so RECENT 1 sets nothing and the pairs after it are still read. A failure here fails
// the whole STATUS answer.
base::Status ReadStatusAttVal(imapwire::Decoder& dec, imap::StatusData* data) {
  std::string name;
  if (!dec.ExpectAtom(&name) || !dec.ExpectSP()) return dec.Failure();
  // Item names are case-insensitive, so the comparisons below need one spelling.
  name = base::ToUpperAscii(name);
  uint32_t n32 = 0;
  int64_t n64 = 0;
  if (name == "MESSAGES" || name == "UIDNEXT" || name == "UIDVALIDITY" || name == "UNSEEN" ||
      name == "DELETED") {
    if (!dec.ExpectNumber(&n32)) return dec.Failure();
    if (name == "MESSAGES") data->NumMessages = n32;
    if (name == "UIDNEXT") data->UIDNext = n32;
    if (name == "UIDVALIDITY") data->UIDValidity = n32;
    if (name == "UNSEEN") data->NumUnseen = n32;
    if (name == "DELETED") data->NumDeleted = n32;
  } else if (name == "SIZE" || name == "DELETED-STORAGE") {
    // These are byte totals and may exceed 32 bits: 9000000000 is valid here but would be refused
    // by ExpectNumber.
    if (!dec.ExpectNumber64(&n64)) return dec.Failure();
    (name == "SIZE" ? data->Size : data->DeletedStorage) = n64;
  } else if (name == "APPENDLIMIT") {
    // Number() merely tries, so a value that is not a number can still be read as NIL, which means
    // no limit. Anything else is a failure.
    if (dec.Number(&n32)) {
      data->AppendLimit = n32;
    } else if (dec.ExpectNIL()) {
      data->AppendLimit = imap::kNoAppendLimit;
    } else {
      return dec.Failure();
    }
  } else if (name == "HIGHESTMODSEQ") {
    if (!dec.ExpectModSeq(&data->HighestModSeq)) return dec.Failure();
  } else {
    if (!dec.DiscardValue()) return dec.Failure();
  }
  return base::Ok();
}

// Reads the mailbox name and the list of pairs. Each level adds its own context, so a bad number
// ends up as "in status: in status-att-val: ...".
base::Result<imap::StatusData> ReadStatus(imapwire::Decoder& dec) {
  imap::StatusData data;
  if (!dec.ExpectMailbox(&data.Mailbox) || !dec.ExpectSP())
    return Errorf("in status: %w", dec.Failure());
  base::Status st = dec.ExpectList([&]() -> base::Status {
    if (base::Status s = ReadStatusAttVal(dec, &data); !s)
      return Errorf("in status-att-val: %w", s.error());
    return base::Ok();
  });
  if (!st) return Errorf("in status: %w", st.error());
  return data;
}

}  // namespace

// Gives the answer to the first pending command it fits: a STATUS for that mailbox, or a LIST
// holding back an entry of that name until its status comes. An answer that fits neither is
// dropped without an error; one that cannot be parsed returns the error to the caller.
base::Status Client::HandleStatus() {
  imap::StatusData data = TRY(ReadStatus(dec_));
  std::shared_ptr<ListCommand> list;
  std::optional<imap::ListData> entry;
  {
    // The lock ends before the Push below. Push can block on a full queue, and holding mu_
    // meanwhile would block whoever else needs it, including those who could end the wait.
    std::lock_guard l(mu_);
    for (const auto& cmd : pending_cmds_) {
      if (auto st = std::dynamic_pointer_cast<StatusCommand>(cmd);
          st && st->mailbox_ == data.Mailbox) {
        st->data_ = std::move(data);
        return base::Ok();
      }
      if (auto lc = std::dynamic_pointer_cast<ListCommand>(cmd);
          lc && lc->return_status_ && lc->pending_data_ &&
          lc->pending_data_->Mailbox == data.Mailbox) {
        entry = std::move(lc->pending_data_);
        // A moved-from optional still counts as set. Without the reset the emptied entry would be
        // delivered a second time by the next LIST line or by OnComplete.
        lc->pending_data_.reset();
        entry->Status = std::move(data);
        list = lc;
        break;
      }
    }
  }
  // Push gives up when the client is stopping; returning the cause lets the reader end with the
  // actual reason.
  if (list && !list->entries_.Push(std::move(*entry), StopToken())) return StopCause();
  return base::Ok();
}

// ---- LIST and NAMESPACE --------------------------------------------------------

std::shared_ptr<ListCommand> Client::List(std::string_view ref, std::string_view pattern,
                                          const imap::ListOptions* options) {
  auto cmd = std::make_shared<ListCommand>();
  // Set before the command goes out, since HandleList and HandleStatus decide by it whether an
  // entry waits for its status.
  cmd->return_status_ = options && options->ReturnStatus.has_value();
  CommandEncoder ce = BeginCommand("LIST", cmd);
  imapwire::Encoder& enc = ce.enc();
  if (options) {
    // Selection options stand before the reference name and return options after the pattern. With
    // both used the line reads LIST (SPECIAL-USE) "" "%" RETURN (STATUS (MESSAGES UIDNEXT)
    // SPECIAL-USE). An empty group is left out entirely.
    std::vector<std::string_view> sel;
    if (options->SelectSubscribed) sel.push_back("SUBSCRIBED");
    if (options->SelectRemote) sel.push_back("REMOTE");
    if (options->SelectRecursiveMatch) sel.push_back("RECURSIVEMATCH");
    if (options->SelectSpecialUse) sel.push_back("SPECIAL-USE");
    if (!sel.empty()) {
      enc.SP();
      enc.List(sel.size(), [&](size_t i) { enc.Atom(sel[i]); });
    }
  }
  enc.SP().Mailbox(ref).SP().Mailbox(pattern);
  if (options) {
    std::vector<std::string_view> ret;
    if (options->ReturnSubscribed) ret.push_back("SUBSCRIBED");
    if (options->ReturnChildren) ret.push_back("CHILDREN");
    if (options->ReturnStatus) ret.push_back("STATUS");
    if (options->ReturnSpecialUse) ret.push_back("SPECIAL-USE");
    if (!ret.empty()) {
      enc.SP().Atom("RETURN").SP();
      enc.List(ret.size(), [&](size_t i) {
        enc.Atom(ret[i]);
        if (ret[i] == "STATUS") {
          // A copy, so that the caller's options stay as they are. NumRecent is silently cleared
          // here, whereas Status() treats it as a programming error.
          imap::StatusOptions items = *options->ReturnStatus;
          items.NumRecent = false;
          enc.SP();
          WriteStatusItems(enc, items);
        }
      });
    }
  }
  ce.End();
  return cmd;
}

namespace {

// Reads the attributes, the delimiter and the name, then extended data if a further space follows.
// The name is kept decoded and as sent. Unknown extended items are skipped, so they do not cost
// the entry.
base::Result<imap::ListData> ReadList(imapwire::Decoder& dec) {
  imap::ListData data;
  auto attrs = imap::internal::ExpectMailboxAttrList(dec);
  if (!attrs) return Errorf("in mbx-list-flags: %w", attrs.error());
  data.Attrs = std::move(*attrs);
  if (!dec.ExpectSP()) return dec.Failure();
  data.Delim = TRY(ExpectDelim(dec));
  if (!dec.ExpectSP() || !dec.ExpectMailbox(&data.Mailbox, &data.MailboxWire)) return dec.Failure();
  if (dec.SP()) {
    base::Status st = dec.ExpectList([&]() -> base::Status {
      std::string name;
      if (!dec.ExpectAString(&name) || !dec.ExpectSP()) return dec.Failure();
      name = base::ToUpperAscii(name);
      if (name == "CHILDINFO") {
        // Created as soon as the item appears, so an empty or unknown CHILDINFO list gives a set
        // ChildInfo with Subscribed still false.
        data.ChildInfo = imap::ListDataChildInfo{};
        base::Status s = dec.ExpectList([&]() -> base::Status {
          std::string opt;
          if (!dec.ExpectAString(&opt)) return dec.Failure();
          opt = base::ToUpperAscii(opt);
          if (opt == "SUBSCRIBED") data.ChildInfo->Subscribed = true;
          return base::Ok();
        });
        if (!s) return Errorf("in childinfo-extended-item: %w", s.error());
      } else if (name == "OLDNAME") {
        base::Status s = dec.ExpectList([&]() -> base::Status {
          if (!dec.ExpectMailbox(&data.OldName)) return dec.Failure();
          return base::Ok();
        });
        if (!s) return Errorf("in oldname-extended-item: %w", s.error());
      } else if (!dec.DiscardValue()) {
        return Errorf("in tagged-ext-val: %w", dec.Failure());
      }
      return base::Ok();
    });
    if (!st) return Errorf("in mbox-list-extended: %w", st.error());
  }
  return data;
}

}  // namespace

base::Status Client::HandleList() {
  // A failed entry ends the connection only if the input itself failed or a literal is still open,
  // as the position in the stream is then lost. Other failures leave a place from which the rest
  // of the response can be skipped.
  auto parsed = ReadList(dec_);
  if (!parsed) {
    // One entry the client cannot read costs that entry, not the whole list
    // nor the connection.
    if ((dec_.Err() && dec_.ErrFromInput()) || dec_.LiteralOpen())
      return Errorf("in LIST: %w", parsed.error());
    Error err = Errorf("imapclient: LIST entry skipped: %w", parsed.error());
    if (!dec_.SkipResponse()) return dec_.Failure();
    // SkipResponse has already read the response to its end, so the caller must not look for the
    // end of the line again.
    line_done_ = true;
    std::lock_guard l(mu_);
    if (auto lc = FindPendingCmd<ListCommand>()) {
      // Taken inside mu_, so the order is mu_ first and then skipped_mu_. Skipped() takes the
      // second lock alone.
      std::lock_guard sl(lc->skipped_mu_);
      lc->skipped_.push_back(std::move(err));
    }
    return base::Ok();
  }
  imap::ListData data = std::move(*parsed);
  // Done before the entry is handed over, so that a command the receiver sends for this mailbox
  // already uses the listed form. It also has to come before `data` is moved from.
  RememberWireName(data.Mailbox, data.MailboxWire);
  std::shared_ptr<ListCommand> list;
  std::optional<imap::ListData> release;
  {
    std::lock_guard l(mu_);
    // The first pending LIST takes the entry. A pending SELECT of the same mailbox that stands
    // before it takes the entry instead, if it has none yet. With no taker the entry is dropped.
    for (const auto& cmd : pending_cmds_) {
      if (auto lc = std::dynamic_pointer_cast<ListCommand>(cmd)) {
        list = lc;
        if (lc->return_status_) {
          // Held until its STATUS answer, the next entry or the completion.
          release = std::move(lc->pending_data_);
          // Replaces the held entry, if there was one. That one goes out through `release` without
          // a status, as its STATUS answer did not come before this line.
          lc->pending_data_ = std::move(data);
        } else {
          release = std::move(data);
        }
        break;
      }
      if (auto sel = std::dynamic_pointer_cast<SelectCommand>(cmd);
          sel && sel->mailbox_ == data.Mailbox && !sel->data_.List) {
        sel->data_.List = std::move(data);
        return base::Ok();
      }
    }
  }
  // Pushed without mu_ held, as in HandleStatus, because a full queue makes the reader wait here.
  if (list && release && !list->entries_.Push(std::move(*release), StopToken())) return StopCause();
  return base::Ok();
}

// Releases the last held entry, without a status if none came, and then closes the queue so that
// Next() can report the end. A Push that fails because the client is stopping is ignored, since
// the queue must be closed either way.
void ListCommand::OnComplete(Client& c, const base::Status& outcome) {
  std::optional<imap::ListData> held;
  {
    std::lock_guard l(c.mu_);
    held = std::move(pending_data_);
    pending_data_.reset();
  }
  if (held) (void)entries_.Push(std::move(*held), c.StopToken());
  entries_.Close();
}

// Waits for an entry if none is queued; nullopt means that the queue is closed and empty. It does
// not tell success from failure, for which Wait() or Close() is needed.
std::optional<imap::ListData> ListCommand::Next() { return entries_.Pop(); }

std::vector<base::Error> ListCommand::Skipped() const {
  // The reader may still be adding errors, so a copy is returned under the lock. It is complete
  // once the command has ended.
  std::lock_guard l(skipped_mu_);
  return skipped_;
}

base::Status ListCommand::Close() {
  // Empties the queue until it is closed, so that the reader is not left waiting for room while
  // this thread waits for the completion.
  while (entries_.Pop()) {
  }
  return Wait();
}

// Appends the entries as they arrive and then returns the final status. If the command fails, the
// entries received until then stay in `out`.
base::Status ListCommand::Collect(std::vector<imap::ListData>* out) {
  while (auto entry = entries_.Pop()) out->push_back(std::move(*entry));
  return Wait();
}

std::shared_ptr<NamespaceCommand> Client::Namespace() {
  auto cmd = std::make_shared<NamespaceCommand>();
  BeginCommand("NAMESPACE", cmd).End();
  return cmd;
}

namespace {

// Reads one class of namespaces: NIL for none, otherwise a list with at least one descriptor. For
// (("" "/")("Other/" "/" "X-EXT" ("a"))) it gives two descriptors.
base::Result<std::vector<imap::NamespaceDescriptor>> ReadNamespaceClass(imapwire::Decoder& dec) {
  std::vector<imap::NamespaceDescriptor> out;
  std::string atom;
  if (dec.Atom(&atom)) {
    if (atom != "NIL") {
      // Records a failure in the decoder, so that Failure() has an error naming what was expected.
      dec.Expect(false, "NIL");
      return dec.Failure();
    }
    return out;
  }
  if (!dec.ExpectSpecial('(')) return dec.Failure();
  // Descriptors follow one another directly (RFC 2342) or with a space.
  do {
    imap::NamespaceDescriptor d;
    auto descr = [&]() -> base::Status {
      if (!dec.ExpectSpecial('(') || !dec.ExpectString(&d.Prefix) || !dec.ExpectSP())
        return dec.Failure();
      d.Delim = TRY(ExpectDelim(dec));
      // Extension data is a run of values, each after a space: for "X-EXT" ("a") the loop runs
      // twice and drops both.
      while (dec.SP()) {
        if (!dec.DiscardValue()) return dec.Failure();
      }
      if (!dec.ExpectSpecial(')')) return dec.Failure();
      return base::Ok();
    };
    if (base::Status st = descr(); !st) return Errorf("in namespace-descr: %w", st.error());
    out.push_back(std::move(d));
    // The result is ignored on purpose: the space is optional, and the loop condition decides
    // whether another descriptor follows.
    dec.Special(' ');
  } while (!dec.Special(')'));
  return out;
}

base::Result<imap::NamespaceData> ReadNamespace(imapwire::Decoder& dec) {
  imap::NamespaceData data;
  // The classes are told apart by position alone: personal, other users', shared. A server without
  // one of them still has to send NIL in its place.
  data.Personal = TRY(ReadNamespaceClass(dec));
  if (!dec.ExpectSP()) return dec.Failure();
  data.Other = TRY(ReadNamespaceClass(dec));
  if (!dec.ExpectSP()) return dec.Failure();
  data.Shared = TRY(ReadNamespaceClass(dec));
  return data;
}

}  // namespace

base::Status Client::HandleNamespace() {
  auto data = ReadNamespace(dec_);
  if (!data) return Errorf("in namespace-response: %w", data.error());
  // Taken after parsing, so that the lock covers just the search and the handover. If no NAMESPACE
  // command is pending, the answer is dropped.
  std::lock_guard l(mu_);
  if (auto cmd = FindPendingCmd<NamespaceCommand>()) cmd->data_ = std::move(*data);
  return base::Ok();
}

}  // namespace varlo::imapclient
