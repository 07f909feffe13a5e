/*
 * Sends the commands that change mailboxes and returns an object for each, through which the
 * caller later collects the outcome. An operation writes its line through a CommandEncoder and
 * returns without waiting for the answer, except that Move blocks for unknown capabilities and for
 * its fallback COPY. ReadCopyUID and ReadAppendUID store response-code data in the command object,
 * and the Wait overloads copy it out once the base Wait has returned. An AppendCommand keeps its
 * encoder, so its line stays open until Close.
 */
#include "internal/imap/imapclient/mutate.h"

#include "internal/base/format.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/types/search.h"

namespace varlo::imapclient {

using base::Errorf;

// ---- Command objects ---------------------------------------------------------

base::Status CopyCommand::Wait(CopyData* data) {
  base::Status st = Command::Wait();
  if (data) *data = data_;
  return st;
}

uint32_t ExpungeCommand::Next() { return seq_nums_.Pop().value_or(0); }

base::Status ExpungeCommand::Close() {
  // Drained before the wait because Push blocks on a full queue, and a backlog could keep the
  // tagged answer from being read. Next gives 0, which is no valid sequence number, once
  // OnComplete has closed the queue and it is empty.
  while (Next() != 0) {
  }
  return Command::Wait();
}

base::Status ExpungeCommand::Collect(std::vector<uint32_t>* out) {
  while (uint32_t n = Next()) out->push_back(n);
  return Command::Wait();
}

base::Status MoveCommand::Wait(MoveData* data) {
  // The first failing step ends the wait and leaves *data untouched. store_ and expunge_ are null
  // after a native MOVE.
  TRY(Command::Wait());
  if (store_) TRY(store_->Close());
  if (expunge_) TRY(expunge_->Close());
  if (data) *data = data_;
  return base::Ok();
}

AppendCommand::~AppendCommand() { (void)Close(); }

base::Status AppendCommand::Write(std::string_view data) {
  if (!wc_) return base::Error::New("imapclient: APPEND already closed");
  return wc_->Write(data);
}

base::Status AppendCommand::Close() {
  // enc_ marks the line as open, so a second Close, or the destructor's after an explicit one,
  // does nothing.
  if (!enc_) return base::Ok();
  base::Status st = wc_->Close();
  if (!st && !enc_->enc().Err()) {
    // The server still counts the missing bytes as message data; nothing
    // more may go out on this connection.
    client_->CloseWithError(st.error());
  }
  enc_->End();
  enc_.reset();
  return st;
}

base::Status AppendCommand::Wait(AppendData* data) {
  base::Status st = Command::Wait();
  if (data) *data = data_;
  return st;
}

// ---- Operations -----------------------------------------------------------------

std::shared_ptr<Command> Client::Create(std::string_view mailbox, const CreateOptions* options) {
  auto cmd = std::make_shared<Command>();
  CommandEncoder ce = BeginCommand("CREATE", cmd);
  imapwire::Encoder& enc = ce.enc();
  enc.SP().Mailbox(mailbox);
  if (options && !options->SpecialUse.empty()) {
    // For the attribute \Archive this appends (USE (\Archive)) to the line.
    enc.SP().Special('(').Atom("USE").SP();
    enc.List(options->SpecialUse.size(),
             [&](size_t i) { enc.MailboxAttr(options->SpecialUse[i]); });
    enc.Special(')');
  }
  ce.End();
  return cmd;
}

namespace {

bool IsUID(const imap::NumSet& set) { return imapwire::NumSetKind(set) == imapwire::NumKind::kUID; }

}  // namespace

std::shared_ptr<CopyCommand> Client::Copy(const imap::NumSet& set, std::string_view mailbox) {
  auto cmd = std::make_shared<CopyCommand>();
  CommandEncoder ce = BeginCommand(IsUID(set) ? "UID COPY" : "COPY", cmd);
  ce.enc().SP().NumSet(set).SP().Mailbox(mailbox);
  ce.End();
  return cmd;
}

std::shared_ptr<MoveCommand> Client::Move(const imap::NumSet& set, std::string_view mailbox) {
  auto cmd = std::make_shared<MoveCommand>();
  bool uid = IsUID(set);
  // The path depends on what the server offers; guessing would risk a
  // plain EXPUNGE that removes other messages marked \Deleted.
  std::optional<imap::CapSet> caps = Caps();
  if (!caps) {
    auto cap = Capability();
    base::Status st = cap->Wait();
    caps = Caps();
    if (!caps) {
      // No line was written for cmd, so no answer will complete it; Finish does, and the caller's
      // Wait returns this error.
      cmd->Finish(st ? Errorf("imapclient: cannot move: the server's capabilities are unknown")
                     : Errorf("imapclient: cannot move: %w", st.error()));
      return cmd;
    }
  }
  if (caps->Has("MOVE")) {
    CommandEncoder ce = BeginCommand(uid ? "UID MOVE" : "MOVE", cmd);
    ce.enc().SP().NumSet(set).SP().Mailbox(mailbox);
    ce.End();
    return cmd;
  }
  {
    // The COPY runs under cmd itself, so ReadCopyUID puts its COPYUID into the MoveData.
    CommandEncoder ce = BeginCommand(uid ? "UID COPY" : "COPY", cmd);
    ce.enc().SP().NumSet(set).SP().Mailbox(mailbox);
    ce.End();
  }
  // Marking messages \Deleted after a failed COPY could remove them without a copy. The call is
  // qualified because Wait(MoveData*) hides the base overload.
  if (!cmd->Command::Wait()) return cmd;
  imap::StoreFlags deleted{imap::StoreFlagsOp::kAdd, true, {"\\Deleted"}};
  cmd->store_ = Store(set, deleted);
  // UID EXPUNGE needs both UIDPLUS and a UID set, so sequence numbers get a plain EXPUNGE even
  // with UIDPLUS. The cast relies on uid having been derived from the set's kind.
  if (uid && caps->Has("UIDPLUS")) {
    cmd->expunge_ = UIDExpunge(static_cast<const imap::UIDSet&>(set));
  } else {
    cmd->expunge_ = Expunge();
  }
  return cmd;
}

std::shared_ptr<ExpungeCommand> Client::Expunge() {
  auto cmd = std::make_shared<ExpungeCommand>();
  BeginCommand("EXPUNGE", cmd).End();
  return cmd;
}

std::shared_ptr<ExpungeCommand> Client::UIDExpunge(const imap::UIDSet& set) {
  auto cmd = std::make_shared<ExpungeCommand>();
  CommandEncoder ce = BeginCommand("UID EXPUNGE", cmd);
  ce.enc().SP().NumSet(set);
  ce.End();
  return cmd;
}

std::shared_ptr<AppendCommand> Client::Append(std::string_view mailbox, int64_t size,
                                              const AppendOptions* options) {
  auto cmd = std::make_shared<AppendCommand>();
  cmd->client_ = this;
  CommandEncoder ce = BeginCommand("APPEND", cmd);
  imapwire::Encoder& enc = ce.enc();
  enc.SP().Mailbox(mailbox).SP();
  if (options && !options->Flags.empty()) {
    enc.List(options->Flags.size(), [&](size_t i) { enc.Flag(options->Flags[i]); });
    enc.SP();
  }
  if (options && !base::IsZeroTime(options->Time.time)) {
    enc.Quoted(base::FormatIMAPDateTime(options->Time)).SP();
  }
  cmd->wc_ = ce.Literal(size);
  // Moving the encoder into cmd keeps the line open after this function returns.
  cmd->enc_.emplace(std::move(ce));
  return cmd;
}

// ---- Response codes ----------------------------------------------------------------

base::Status Client::ReadCopyUID(const std::shared_ptr<Command>& tagged) {
  // Reads, for example, " 9 4:5 10:11" as UIDVALIDITY 9, source UIDs 4:5 and destination UIDs
  // 10:11.
  auto read = [&]() -> base::Result<CopyData> {
    CopyData d;
    if (!dec_.ExpectSP() || !dec_.ExpectNumber(&d.UIDValidity) || !dec_.ExpectSP() ||
        !dec_.ExpectUIDSet(&d.SourceUIDs) || !dec_.ExpectSP() || !dec_.ExpectUIDSet(&d.DestUIDs))
      return dec_.Failure();
    // A set such as 1:* names no definite UIDs, so sources could not be paired with their copies.
    if (d.SourceUIDs.Dynamic() || d.DestUIDs.Dynamic())
      return base::Error::New("imapclient: server returned dynamic number set in COPYUID response");
    return d;
  };
  auto data = read();
  if (!data) return Errorf("in resp-code-copy: %w", data.error());
  // Taken after parsing, so mu_ is not held by this function while the decoder reads.
  std::lock_guard l(mu_);
  // A code on a tagged line belongs to that command. Without one, a pending MOVE gets the data, as
  // servers may send COPYUID in an untagged OK before the MOVE completes.
  if (tagged) {
    if (auto c = std::dynamic_pointer_cast<CopyCommand>(tagged)) c->data_ = std::move(*data);
    if (auto m = std::dynamic_pointer_cast<MoveCommand>(tagged)) m->data_ = std::move(*data);
  } else if (auto m = FindPendingCmd<MoveCommand>()) {
    m->data_ = std::move(*data);
  }
  return base::Ok();
}

base::Status Client::ReadAppendUID(const std::shared_ptr<Command>& tagged) {
  AppendData d;
  if (!dec_.ExpectSP() || !dec_.ExpectNumber(&d.UIDValidity) || !dec_.ExpectSP() ||
      !dec_.ExpectUID(&d.UID))
    return Errorf("in resp-code-apnd: %w", dec_.Failure());
  // For a null tagged the cast gives null too: the code is consumed but not stored.
  if (auto a = std::dynamic_pointer_cast<AppendCommand>(tagged)) {
    std::lock_guard l(mu_);
    a->data_ = d;
  }
  return base::Ok();
}

}  // namespace varlo::imapclient
