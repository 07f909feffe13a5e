/*
 * Runs the client side of one IMAP connection. Callers write commands through a CommandEncoder
 * while a single reader thread decodes what the server sends, hands untagged data to a matching
 * pending command or to the option callbacks, and completes a command when its tagged line
 * arrives. enc_mu_ keeps one command on the wire at a time, mu_ guards the protocol state and
 * pending lists, and ev_mu_ with ev_cv_ announces the greeting, the TLS switch and the reader's
 * end. The dialers at the end build the connection and tie it to a Context.
 */
#include "internal/imap/imapclient/client.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/imap/imapclient/auth.h"
#include "internal/imap/imapclient/extensions.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/imap/imapclient/readers.h"
#include "internal/imap/imapclient/search.h"
#include "internal/imap/imapclient/sort.h"
#include "internal/imap/internal/imapwire/decode_error.h"
#include "internal/imap/internal/readers.h"
#include "internal/imap/internal/utf7/utf7.h"
#include "internal/netconn/tcp.h"

namespace varlo::imapclient {

using base::Error;
using base::Errorf;
using imap::ConnState;
using namespace std::chrono_literals;

namespace {

// Bounds a response once it has begun. The wait for its first byte is governed by
// options_.ResponseTimeout instead.
constexpr auto kResponseTimeout = 30s;
constexpr auto kCommandTimeout = 30s;
// Applies while literal data is being sent. CommandEncoder::Literal sets it and the sink's Close
// goes back to kCommandTimeout.
constexpr auto kLiteralTimeout = 5min;
// How long Caps() waits for a running capability fetch before it answers with nothing.
constexpr auto kCapsTimeout = 30s;
// One response's line and the literals read into memory with it (mailbox
// names, header values); section values stream and are not counted.
constexpr int64_t kMaxResponseBytes = int64_t{8} << 20;

// A null pointer gives false too, since dynamic_cast passes null through.
template <class T>
bool Is(const Command* c) {
  return dynamic_cast<const T*>(c) != nullptr;
}

// The kind of pending command an untagged answer of `type` belongs to.
bool TakesAnswer(const Command* c, std::string_view type) {
  // RefuseResponse uses this mapping to choose which command must fail when an answer had to be
  // skipped, so a type missing here would blame a pending SELECT through the last line.
  if (type == "LIST" || type == "LSUB") return Is<ListCommand>(c);
  // A LIST can ask for the status of each mailbox along with its name (RFC 5819), so STATUS lines
  // may belong to it as well.
  if (type == "STATUS") return Is<StatusCommand>(c) || Is<ListCommand>(c);
  if (type == "FETCH") return Is<FetchCommand>(c);
  if (type == "SEARCH" || type == "ESEARCH") return Is<SearchCommand>(c);
  if (type == "SORT") return Is<SortCommand>(c);
  if (type == "THREAD") return Is<ThreadCommand>(c);
  if (type == "NAMESPACE") return Is<NamespaceCommand>(c);
  if (type == "CAPABILITY") return Is<CapabilityCommand>(c);
  if (type == "ENABLED") return Is<EnableCommand>(c);
  if (type == "ID") return Is<IDCommand>(c);
  if (type == "MYRIGHTS") return Is<MyRightsCommand>(c);
  if (type == "ACL") return Is<GetACLCommand>(c);
  if (type == "METADATA") return Is<GetMetadataCommand>(c);
  if (type == "QUOTA") return Is<GetQuotaCommand>(c) || Is<GetQuotaRootCommand>(c);
  if (type == "QUOTAROOT") return Is<GetQuotaRootCommand>(c);
  if (type == "EXPUNGE") return Is<ExpungeCommand>(c);
  return Is<SelectCommand>(c);  // FLAGS, EXISTS, status responses
}

}  // namespace

bool IsDecodeError(const base::Error& err) {
  return base::As<imapwire::DecodeError>(err) != nullptr;
}

// ---- Command ---------------------------------------------------------------

base::Status Command::Wait() {
  // Has to come before the wait: the reader can block while pushing into a command's queue (see
  // HandleExpunge), and a blocked reader never gets to the tagged line that sets done_.
  DropAnswers();
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return done_; });
  return outcome_;
}

// The first outcome wins and later calls change nothing, so what Wait returned stays true.
void Command::Finish(base::Status outcome) {
  std::lock_guard l(mu_);
  if (done_) return;
  outcome_ = std::move(outcome);
  done_ = true;
  cv_.notify_all();
}

void LoginCommand::OnComplete(Client& c, const base::Status& outcome) {
  if (outcome) c.SetState(ConnState::kAuthenticated);
}

void LogoutCommand::OnComplete(Client& c, const base::Status& outcome) {
  if (outcome) c.SetState(ConnState::kLogout);
}

void UnselectCommand::OnComplete(Client& c, const base::Status& outcome) {
  if (outcome) c.SetState(ConnState::kAuthenticated);
}

// Turns what the untagged answers left in data_ into the published snapshot. State and mailbox
// change under one lock, so that nobody can see kSelected together with the previous mailbox.
void SelectCommand::OnComplete(Client& c, const base::Status& outcome) {
  if (!outcome) return;
  auto snapshot = std::make_shared<SelectedMailbox>();
  snapshot->Name = mailbox_;
  snapshot->NumMessages = data_.NumMessages;
  snapshot->Flags = data_.Flags;
  snapshot->PermanentFlags = data_.PermanentFlags;
  std::lock_guard l(c.mu_);
  c.state_ = ConnState::kSelected;
  c.mailbox_ = std::move(snapshot);
}

// ---- STARTTLS command ------------------------------------------------------

class Client::StartTLSCommand final : public Command {
 public:
  // Carries the result of the TLS switch from the reader thread back to the caller in StartTLS.
  // The tagged OK alone is not enough for that caller, because the switch happens after it.
  explicit StartTLSCommand(netconn::TLSConfig config) : config(std::move(config)) {}
  netconn::TLSConfig config;
  // Set by the reader thread once it has switched to TLS (under ev_mu_).
  bool upgrade_done = false;
  std::optional<Error> upgrade_err;
  // Not owned: the client's tls_ keeps the connection alive.
  netconn::TLSConn* tls = nullptr;
};

// ---- Construction and life -------------------------------------------------

Client::Client(std::shared_ptr<netconn::Conn> conn, const Options* options)
    : conn_(std::move(conn)),
      options_(options ? *options : Options{}),
      br_(&source_),
      bw_(&sink_),
      dec_(&br_, imapwire::ConnSide::kClient) {
  // The buffers read and write through source_ and sink_, not through the connection itself, so
  // UpgradeToTLS can put TLS underneath by changing these pointers.
  source_.conn = conn_.get();
  sink_.conn = conn_.get();
  if (options_.DebugWriter) {
    // Points into options_, the client's own copy, so the callback lives as long as the client
    // whatever the caller does with its Options.
    source_.debug = &options_.DebugWriter;
    sink_.debug = &options_.DebugWriter;
  }
}

// Starts the reader at once. The thread holds a bare pointer, which stays valid because the
// destructor joins it before the members go away.
std::unique_ptr<Client> Client::New(std::shared_ptr<netconn::Conn> conn, const Options* options) {
  std::unique_ptr<Client> c(new Client(std::move(conn), options));
  c->reader_ = std::thread([raw = c.get()] { raw->ReaderMain(); });
  return c;
}

Client::~Client() {
  (void)Close();
  // The order matters. Close makes the reader leave its loop, the ending reader completes every
  // pending command, and only then can the background tasks, which wait on such commands, come to
  // an end.
  if (reader_.joinable()) reader_.join();
  tasks_.Wait();
  watch_.Stop();
}

void Client::StopWaits(const Error& cause) {
  {
    // The first cause is kept, and it is stored before the stop is requested, so whoever is woken
    // by the stop finds it in StopCause.
    std::lock_guard l(stop_->mu);
    if (!stop_->cause) stop_->cause = cause;
  }
  stop_->source.request_stop();
}

Error Client::StopCause() const {
  std::lock_guard l(stop_->mu);
  return stop_->cause.value_or(netconn::ErrClosed);
}

void Client::Watch(const base::Context& ctx) {
  // The callback may run after the client is gone: it holds the stop state,
  // not the client.
  watch_ = ctx.AfterFunc([stop = stop_, ctx] {
    {
      std::lock_guard l(stop->mu);
      // A cause already set, for example by Close, is not replaced by the Context's.
      if (!stop->cause) stop->cause = ctx.Cause().value_or(base::ErrCanceled);
    }
    stop->source.request_stop();
  });
}

base::Result<size_t> Client::Source::Read(std::span<char> buf) {
  auto n = conn->Read(buf);
  // After STARTTLS conn is the TLS connection, so the debug writer goes on seeing the decrypted
  // protocol text.
  if (n && *n > 0 && debug) (*debug)(std::string_view(buf.data(), *n));
  return n;
}

base::Status Client::Sink::Write(std::string_view data) {
  // Reported before the write, so the log also holds data whose write then fails.
  if (debug) (*debug)(data);
  return conn->Write(data);
}

ConnState Client::State() const {
  std::lock_guard l(mu_);
  return state_;
}

std::shared_ptr<const SelectedMailbox> Client::Mailbox() const {
  std::lock_guard l(mu_);
  return mailbox_;
}

bool Client::Closed() const {
  std::lock_guard l(ev_mu_);
  // True once the reader has finished, which is later than the call to Close: by then the pending
  // commands have been completed.
  return reader_done_;
}

void Client::WaitClosed() const {
  std::unique_lock l(ev_mu_);
  ev_cv_.wait(l, [&] { return reader_done_; });
}

// Closes the connection and waits for the reader to end, returning the reader's fatal error if
// there was one. It must not be called on the reader thread, for instance from an unilateral data
// callback, because it would then wait for itself.
base::Status Client::Close() {
  bool first;
  std::vector<std::shared_ptr<Command>> pending;
  {
    std::lock_guard l(mu_);
    first = !closed_;
    closed_ = true;
    pending.assign(pending_cmds_.begin(), pending_cmds_.end());
  }
  base::Status st = conn_->Close();
  // A repeated Close, or one that finds the connection closed already, still goes on to wait for
  // the reader.
  if (first && !st && !base::Is(st.error(), netconn::ErrClosed)) return st.error();
  // A reader waiting for a caller to drain a queue would never see the close.
  StopWaits(netconn::MakeOpError("close", conn_->LocalAddr(), conn_->RemoteAddr(),
                                 netconn::ErrClosed, false));
  WaitClosed();
  std::lock_guard l(ev_mu_);
  // Empty when the reader ended because of this very close, as ReaderMain does not count ErrClosed
  // as fatal.
  if (dec_err_) return *dec_err_;
  return base::Ok();
}

// ---- Engine operations -----------------------------------------------------

Client::CommandEncoder Client::BeginCommand(std::string_view name, std::shared_ptr<Command> cmd) {
  // Taken first and moved into the encoder, which holds it until End, so the lines of two commands
  // cannot mix. Where both locks are needed, enc_mu_ comes before mu_.
  std::unique_lock wl(enc_mu_);
  bool quoted_utf8, literal_minus, literal_plus;
  {
    std::lock_guard l(mu_);
    cmd_tag_++;
    cmd->tag_ = base::Sprintf("T%d", cmd_tag_);
    // Registered before the first byte is written, so even the fastest answer finds its command. A
    // counter of 7 gives the tag T7, which ReadResponseTagged looks up again.
    pending_cmds_.push_back(cmd);
    // Copied out under mu_ because the reader may replace caps_ at any moment. The encoder then
    // keeps one set of rules for the whole command.
    quoted_utf8 = imap::Has(caps_, "IMAP4rev2") || enabled_.Has("UTF8=ACCEPT");
    literal_minus = imap::Has(caps_, "LITERAL-");
    literal_plus = imap::Has(caps_, "LITERAL+");
  }
  SetWriteTimeout(kCommandTimeout);
  CommandEncoder ce(this, cmd, std::move(wl));
  ce.enc_ = std::make_unique<imapwire::Encoder>(&bw_, imapwire::ConnSide::kClient);
  ce.enc_->QuotedUTF8 = quoted_utf8;
  ce.enc_->LiteralMinus = literal_minus;
  ce.enc_->LiteralPlus = literal_plus;
  ce.enc_->WireMailbox = [this](std::string_view name) -> std::optional<std::string> {
    std::lock_guard l(mu_);
    // Sends a mailbox name the way the server spelled it when that differs from the encoding used
    // here (see RememberWireName). Without an entry the encoder falls back to its own encoding.
    auto it = wire_names_.find(name);
    if (it == wire_names_.end()) return std::nullopt;
    return it->second;
  };
  Command* raw = cmd.get();
  // A literal that needs the server's consent registers its request here, tied to this command so
  // that the request is cancelled when the command completes.
  ce.enc_->NewContinuationRequest = [this, raw] { return RegisterContReq(raw); };
  ce.enc_->Atom(cmd->tag_).SP().Atom(name);
  return ce;
}

void Client::CommandEncoder::Flush() {
  // A second call does nothing, so End can follow an explicit Flush without writing another CRLF.
  if (!enc_) return;
  base::Status st = enc_->CRLF();
  enc_.reset();
  if (!st) {
    // A line that could not be written whole leaves the stream unusable for later commands too, so
    // the whole client ends. That completes this command as well, with the write error.
    client_->CloseWithError(st.error());
    return;
  }
  // A command that stays quiet after its line is sent is not yet owed an answer. It is marked in
  // End, and until then the reader does not time out on its account.
  if (!cmd_->QuietAfterFlush()) client_->MarkSent(cmd_.get());
}

void Client::CommandEncoder::End() {
  // Without the lock the command has been ended already, so repeated calls have no effect.
  if (!lock_.owns_lock()) return;
  Flush();
  // Needed for the quiet commands that Flush left out; for the others it just sets the same flag
  // again.
  client_->MarkSent(cmd_.get());
  // Cleared while the lock is still held. Done after the unlock, it could wipe the deadline the
  // next command has just set.
  client_->SetWriteTimeout(std::chrono::steady_clock::duration::zero());
  lock_.unlock();
}

std::unique_ptr<imapwire::LiteralSink> Client::CommandEncoder::Literal(int64_t size) {
  bool non_sync;
  {
    std::lock_guard l(client_->mu_);
    non_sync = imap::Has(client_->caps_, "LITERAL-");
  }
  // Above 4 KiB the server must agree before the data goes out, even with
  // LITERAL+ (RFC 7888 advises it, and a refusal then costs nothing).
  std::shared_ptr<imapwire::ContinuationRequest> req;
  // With the capability, 4096 bytes go out without waiting and 4097 register a request. Without it
  // a literal of any size does.
  if (!(non_sync && size <= 4096)) req = client_->RegisterContReq(cmd_.get());
  // Large data may take longer than a command line is allowed, so the deadline grows for the
  // literal only.
  client_->SetWriteTimeout(kLiteralTimeout);
  // Wraps the encoder's sink just to bring back the shorter deadline on Close, since the rest of
  // the command line still has to be written after the data.
  struct Sink : imapwire::LiteralSink {
    std::unique_ptr<imapwire::LiteralSink> inner;
    Client* client;
    base::Status Write(std::string_view data) override { return inner->Write(data); }
    base::Status Close() override {
      client->SetWriteTimeout(kCommandTimeout);
      return inner->Close();
    }
  };
  auto sink = std::make_unique<Sink>();
  sink->inner = enc_->Literal(size, req);
  sink->client = client_;
  return sink;
}

std::shared_ptr<imapwire::ContinuationRequest> Client::RegisterContReq(Command* cmd) {
  auto req = imapwire::NewContinuationRequest();
  std::lock_guard l(mu_);
  // Kept in the order of sending, because a continuation line names no command and
  // ReadContinuation gives it to the oldest request.
  cont_reqs_.push_back({req, cmd});
  // The reader may already be waiting on an idle connection without a limit. The server now owes a
  // continuation, so the wait in progress is shortened too.
  if (between_responses_) SetReadTimeout(options_.ResponseTimeout);
  return req;
}

// Tells whether the server owes something: a continuation, or the tagged line of a command already
// sent. The caller holds mu_.
bool Client::AwaitingResponse() const {
  if (!cont_reqs_.empty()) return true;
  return std::any_of(pending_cmds_.begin(), pending_cmds_.end(),
                     [](const std::shared_ptr<Command>& c) { return c->sent_; });
}

void Client::MarkSent(Command* cmd) {
  std::lock_guard l(mu_);
  // The command may have been completed in the meantime. It is then no longer in pending_cmds_, so
  // the flag does not count in AwaitingResponse.
  cmd->sent_ = true;
  // Only a wait between responses is shortened: a literal being read has
  // its own, longer limit.
  if (between_responses_ && AwaitingResponse()) SetReadTimeout(options_.ResponseTimeout);
}

std::shared_ptr<Command> Client::DeletePendingCmdByTag(const std::string& tag) {
  std::lock_guard l(mu_);
  for (auto it = pending_cmds_.begin(); it != pending_cmds_.end(); ++it) {
    if ((*it)->tag_ == tag) {
      // Copied before the erase, which destroys the list's own pointer. Once erased, the command
      // no longer receives untagged answers.
      auto cmd = *it;
      pending_cmds_.erase(it);
      return cmd;
    }
  }
  return nullptr;
}

// Cancels the command's open continuation requests, applies its effect and wakes its waiters. Call
// it without mu_, because the OnComplete methods take that lock themselves. The command should
// have left pending_cmds_ by now.
void Client::CompleteCommand(const std::shared_ptr<Command>& cmd, base::Status outcome) {
  std::vector<std::shared_ptr<imapwire::ContinuationRequest>> cancelled;
  {
    std::lock_guard l(mu_);
    for (auto it = cont_reqs_.begin(); it != cont_reqs_.end();) {
      if (it->owner == cmd.get()) {
        cancelled.push_back(it->req);
        it = cont_reqs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& req : cancelled) {
    // The server may answer a command without having asked for its literal. A writer still waiting
    // for the go-ahead must be released then, with the command's error if it failed.
    if (outcome)
      req->Cancel();
    else
      req->Cancel(outcome.error());
  }
  // Effects first, so a caller that looks at the state right after Wait
  // sees the command's effect.
  cmd->OnComplete(*this, outcome);
  cmd->Finish(std::move(outcome));
}

// Ends the client for good and fails every pending command with err. Both the reader and a writer
// whose flush failed may call it.
void Client::CloseWithError(const Error& err) {
  (void)conn_->Close();
  StopWaits(err);
  std::deque<std::shared_ptr<Command>> pending;
  {
    std::lock_guard l(mu_);
    state_ = ConnState::kLogout;
    mailbox_.reset();
    // Swapping the list out under the lock lets only one caller complete each command: a second
    // call finds the list empty. The completing happens after the unlock, since CompleteCommand
    // locks mu_.
    pending.swap(pending_cmds_);
  }
  for (auto& cmd : pending) CompleteCommand(cmd, err);
}

void Client::SetState(ConnState state) {
  std::lock_guard l(mu_);
  state_ = state;
  // Keeps the rule that a mailbox is published only while the state is kSelected.
  if (state != ConnState::kSelected) mailbox_.reset();
}

// Stores a known list, or with nullopt forgets the old one and asks the server for a new one in
// the background.
void Client::SetCaps(std::optional<imap::CapSet> caps) {
  if (caps) {
    std::lock_guard l(mu_);
    caps_ = std::move(caps);
    pending_cap_.reset();
    return;
  }
  // Shared between pending_cap_, the task and any waiters in Caps(), because pending_cap_ is reset
  // as soon as a list arrives, before the task has set done.
  auto fetch = std::make_shared<CapFetch>();
  {
    std::lock_guard l(mu_);
    caps_.reset();
    pending_cap_ = fetch;
  }
  // This runs on the reader thread, which must go back to reading to receive the CAPABILITY
  // answer. Waiting here would block it for ever, so a task does the waiting.
  tasks_.Spawn([this, fetch] {
    (void)Capability()->Wait();
    {
      std::lock_guard l(ev_mu_);
      // Set whatever the outcome, so a failed fetch does not hold up Caps().
      fetch->done = true;
    }
    ev_cv_.notify_all();
  });
}

void Client::SetReadTimeout(std::chrono::steady_clock::duration d) {
  conn_->SetReadDeadline(netconn::DeadlineIn(d));
}

void Client::SetWriteTimeout(std::chrono::steady_clock::duration d) {
  conn_->SetWriteDeadline(netconn::DeadlineIn(d));
}

void Client::RememberWireName(const std::string& name, const std::string& wire) {
  // Bounded: a server listing more odd names than this gets the usual
  // encoding for the rest.
  constexpr size_t kMaxWireNames = 100000;
  if (wire.empty()) return;
  std::lock_guard l(mu_);
  bool utf8 = imap::Has(caps_, "IMAP4rev2") || enabled_.Has("UTF8=ACCEPT");
  // Only a spelling that the usual encoding would not reproduce is worth keeping. If the two
  // agree, an entry from an earlier listing is out of date and goes.
  if (wire == (utf8 ? utf7::Escape(name) : utf7::Encode(name))) {
    wire_names_.erase(name);
    return;
  }
  // At the limit new names are left out, but a name already stored can still be updated.
  if (wire_names_.size() < kMaxWireNames || wire_names_.count(name)) wire_names_[name] = wire;
}

void Client::PublishMailbox(const std::function<void(SelectedMailbox&)>& change) {
  // The caller holds mu_. With no mailbox selected the change is dropped.
  if (state_ != ConnState::kSelected || !mailbox_) return;
  // Published snapshots are never altered. A holder of the pointer from Mailbox() keeps a
  // consistent old view while the changed copy takes its place.
  auto copy = std::make_shared<SelectedMailbox>(*mailbox_);
  change(*copy);
  mailbox_ = std::move(copy);
}

std::pair<std::string, std::optional<Error>> Client::DecodeText(std::string_view text) const {
  auto decoded = options_.WordDecoder ? options_.WordDecoder(text) : DecodeEncodedWords(text);
  // On failure the caller gets the undecoded text together with the error, so nothing is lost.
  if (!decoded) return {std::string(text), decoded.error()};
  return {std::move(*decoded), std::nullopt};
}

// ---- Reader ----------------------------------------------------------------

void Client::ReaderMain() {
  // Stays empty when the connection ended without a failure, that is at end of stream, on our own
  // close or after a refused greeting.
  std::optional<Error> fatal;
  try {
    for (;;) {
      // An idle connection may stay quiet for ever; one that owes an answer
      // (the greeting, a command sent) must start it in time, or a server
      // that stopped talking would hold every waiter for good.
      bool greeted;
      {
        std::lock_guard l(ev_mu_);
        greeted = greeting_recv_;
      }
      {
        std::lock_guard l(mu_);
        // Set together with the deadline under mu_, so that MarkSent and RegisterContReq either
        // are seen by AwaitingResponse here or shorten the deadline themselves afterwards.
        between_responses_ = true;
        SetReadTimeout(!greeted || AwaitingResponse()
                           ? options_.ResponseTimeout
                           : std::chrono::steady_clock::duration::zero());
      }
      // The thread spends its idle time in this call, until the next response begins or the stream
      // ends.
      bool eof = dec_.IsEOF();
      {
        std::lock_guard l(mu_);
        between_responses_ = false;
      }
      if (eof) break;
      if (dec_.Err() && base::Is(*dec_.Err(), netconn::ErrClosed)) break;
      base::Status st = ReadResponse();
      if (!st) {
        // Once the waits were stopped (Close, the dialer's Context) that is
        // the cause, whatever the read in progress made of it.
        bool stopped = stop_->source.stop_requested();
        Error err = st.error();
        if (stopped && !(dec_.Err() && dec_.ErrFromInput())) err = StopCause();
        // Close() in the middle of a response is the caller's doing, not a
        // failure of the connection.
        if (!base::Is(err, netconn::ErrClosed))
          fatal = stopped ? err : imapwire::ClassifyResponseError(dec_, err);
        break;
      }
      std::lock_guard l(ev_mu_);
      // A server that refused in its greeting is not read any further. The refusal reaches callers
      // through greeting_err_, not as a fatal error.
      if (greeting_recv_ && greeting_err_) break;
    }
  } catch (const std::exception& e) {
    // The unilateral data callbacks run on this thread, so an exception thrown by one of them ends
    // the connection here as well.
    fatal = imapwire::MakeDecodeError(Error::New(
        base::Sprintf("imapclient: panic reading response: %v\n%s", e.what(), "(no stack)")));
  }
  // Commands cut off by a plain end of stream still need an error, and a BYE received earlier adds
  // the server's reason to it.
  Error ended =
      bye_ ? Errorf("%w (%v)", imapwire::ErrUnexpectedEOF, *bye_) : imapwire::ErrUnexpectedEOF;
  CloseWithError(fatal.value_or(ended));
  // This command was taken off the pending list when its tagged line arrived, so CloseWithError
  // could not complete it.
  if (orphan_) CompleteCommand(std::exchange(orphan_, nullptr), fatal.value_or(ended));
  {
    std::lock_guard l(ev_mu_);
    dec_err_ = fatal;
    // Set last, after the commands have completed and together with dec_err_, so whoever sees it
    // may read the final error under the same lock.
    reader_done_ = true;
    // The STARTTLS caller may have seen its OK and now wait for the switch. If the reader fails
    // between the two, this is what releases it.
    if (upgrade_ && !upgrade_->upgrade_done) {
      upgrade_->upgrade_err = fatal.value_or(imapwire::ErrUnexpectedEOF);
      upgrade_->upgrade_done = true;
    }
  }
  ev_cv_.notify_all();
}

base::Status Client::ReadResponse() {
  SetReadTimeout(kResponseTimeout);
  // Lifts the deadline on every way out, including the early error returns.
  struct Clear {
    Client* c;
    ~Clear() { c->SetReadTimeout(std::chrono::steady_clock::duration::zero()); }
  } clear{this};

  // ReadBytes counts the whole connection, so the limit moves along with it: after 1000000 bytes
  // read, this response may take the count up to 9388608.
  dec_.MaxSize = dec_.ReadBytes() + kMaxResponseBytes;
  if (dec_.Special('+')) return ReadContinuation();
  line_done_ = false;
  data_type_.clear();

  std::string tag, type;
  if (dec_.Special('*')) {
    tag = "*";
  } else if (!dec_.ExpectAtom(&tag)) {
    return Errorf("in response: cannot read tag: %w", dec_.Failure());
  }
  if (!dec_.ExpectSP()) return Errorf("in response: %w", dec_.Failure());
  if (!dec_.ExpectAtom(&type)) return Errorf("in response: cannot read type: %w", dec_.Failure());
  // Response types are not case sensitive, while the comparisons further on are exact.
  type = base::ToUpperAscii(type);

  if (tag != "*") {
    if (base::Status st = ReadResponseTagged(tag, type); !st) {
      // An oversized tagged line costs only its own command, which ReadResponseTagged parked in
      // orphan_. Without such a command, or with a damaged stream, the error ends the reader.
      if (!Refusable(st.error()) || !orphan_)
        return Errorf("in %v: %w", "response-tagged", st.error());
      if (!dec_.SkipResponse()) return dec_.Failure();
      // Skipping has consumed the line's end as well, so no CRLF may be expected below.
      line_done_ = true;
      CompleteCommand(std::exchange(orphan_, nullptr),
                      Errorf("imapclient: %s answer refused: %w", type, st.error()));
    }
  } else {
    if (base::Status st = ReadResponseData(type); !st) {
      if (!Refusable(st.error())) {
        Error err = Errorf("in %v: %w", "response-data", st.error());
        // A FETCH failure gets its own mark. data_type_ is used because type still holds the
        // message number of a line such as "* 12 FETCH".
        return data_type_ == "FETCH" ? MarkUnreadableFetch(err) : err;
      }
      TRY(RefuseResponse(data_type_.empty() ? type : data_type_, st.error()));
    }
  }
  if (!line_done_ && !dec_.ExpectCRLF()) {
    // A reader that stops at the first element it cannot read leaves a
    // limit to be found here.
    if (tag != "*" || !Refusable(dec_.Failure())) return Errorf("in response: %w", dec_.Failure());
    TRY(RefuseResponse(data_type_.empty() ? type : data_type_, dec_.Failure()));
  }
  // Placed after the CRLF of the OK line, the last thing the decoder may read in the clear.
  if (upgrade_) return UpgradeToTLS();
  return base::Ok();
}

// Tells whether the rest of a response can be skipped and the connection kept. Only the size limit
// qualifies, and not in the middle of an open literal or after an error that came from the input.
bool Client::Refusable(const Error& err) const {
  if (!base::Is(err, imapwire::ErrTooLarge) || dec_.LiteralOpen()) return false;
  return !(dec_.Err() && dec_.ErrFromInput());
}

base::Status Client::RefuseResponse(const std::string& type, const Error& err) {
  if (!dec_.SkipResponse()) return dec_.Failure();
  line_done_ = true;
  Error refused = Errorf("imapclient: %s answer refused: %w", type, err);
  std::lock_guard l(mu_);
  // The oldest pending command that takes such answers is charged with the loss, and its first
  // refusal is kept. ReadResponseTagged then turns the server's OK into that error, so missing
  // data is not taken for a complete result.
  for (const auto& cmd : pending_cmds_) {
    if (!TakesAnswer(cmd.get(), type)) continue;
    if (!cmd->answer_err_) cmd->answer_err_ = refused;
    break;
  }
  return base::Ok();
}

base::Status Client::ReadContinuation() {
  std::string text;
  // The space and the text are both optional, so neither result is checked.
  dec_.SP();
  dec_.Text(&text);
  if (!dec_.ExpectCRLF()) return Errorf("in continue-req: %w", dec_.Failure());
  std::shared_ptr<imapwire::ContinuationRequest> req;
  {
    std::lock_guard l(mu_);
    if (!cont_reqs_.empty()) {
      req = cont_reqs_.front().req;
      cont_reqs_.pop_front();
    }
  }
  // Nobody asked for consent, so client and server no longer agree on where they are in the
  // exchange. The error ends the reader.
  if (!req) return Errorf("in continue-req: %v", "received unmatched continuation request");
  req->Done(std::move(text));
  return base::Ok();
}

// Reads one response code and leaves the closing bracket to the caller. A null tagged means an
// untagged line; the mailbox codes count only there and are skipped like unknown ones in a tagged
// line.
base::Status Client::ReadRespCode(std::string* code, const std::shared_ptr<Command>& tagged) {
  if (!dec_.ExpectAtom(code)) return Errorf("in resp-text-code: %w", dec_.Failure());
  const std::string& c = *code;
  if (c == "CAPABILITY") {
    auto caps = ReadCapabilities();
    if (!caps) return Errorf("in capability-data: %w", caps.error());
    SetCaps(std::move(*caps));
  } else if (!tagged && (c == "UIDNEXT" || c == "UIDVALIDITY")) {
    uint32_t n = 0;
    if (!dec_.ExpectSP() || !dec_.ExpectNumber(&n)) return dec_.Failure();
    std::lock_guard l(mu_);
    // Without a pending SELECT the number is still read, to keep the decoder in step, and then
    // dropped.
    if (auto sel = FindPendingCmd<SelectCommand>()) {
      (c == "UIDNEXT" ? sel->data_.UIDNext : sel->data_.UIDValidity) = n;
    }
  } else if (!tagged && c == "HIGHESTMODSEQ") {
    uint64_t n = 0;
    if (!dec_.ExpectSP() || !dec_.ExpectModSeq(&n)) return dec_.Failure();
    std::lock_guard l(mu_);
    if (auto sel = FindPendingCmd<SelectCommand>()) sel->data_.HighestModSeq = n;
  } else if (!tagged && c == "PERMANENTFLAGS") {
    if (!dec_.ExpectSP()) return dec_.Failure();
    auto flags = imap::internal::ExpectFlagList(dec_);
    if (!flags) return flags.error();
    bool to_callback = false;
    {
      std::lock_guard l(mu_);
      PublishMailbox([&](SelectedMailbox& m) { m.PermanentFlags = *flags; });
      if (auto sel = FindPendingCmd<SelectCommand>()) {
        sel->data_.PermanentFlags = *flags;
      } else {
        to_callback = true;
      }
    }
    // Called after mu_ is released, so the callback may itself use State() or Mailbox().
    if (to_callback && options_.UnilateralDataHandler.Mailbox) {
      UnilateralDataMailbox data;
      data.PermanentFlags = std::move(*flags);
      options_.UnilateralDataHandler.Mailbox(data);
    }
  } else if (!tagged && c == "NOMODSEQ") {
    // nothing follows
  } else if (c == "COPYUID") {
    TRY(ReadCopyUID(tagged));
  } else if (c == "APPENDUID") {
    TRY(ReadAppendUID(tagged));
  } else {
    // The argument of an unknown code is passed over up to the bracket, so new codes do not break
    // the connection.
    if (dec_.SP()) dec_.DiscardUntilByte(']');
  }
  return base::Ok();
}

base::Status Client::ReadResponseTagged(const std::string& tag, const std::string& type) {
  auto cmd = DeletePendingCmdByTag(tag);
  // An unknown tag means the two sides have lost step, so it is fatal. It also covers a second
  // tagged line for a command already answered.
  if (!cmd) return Errorf("received tagged response with unknown tag %q", tag);
  // The command has left the pending list; it completes with the reader's
  // fatal error once that is known.
  auto fail = [&](Error err) -> base::Status {
    orphan_ = cmd;
    return err;
  };
  std::string code, text;
  if (dec_.SP()) {
    if (dec_.Special('[')) {
      if (base::Status st = ReadRespCode(&code, cmd); !st) return fail(st.error());
      if (!dec_.ExpectSpecial(']')) return fail(Errorf("in resp-text: %w", dec_.Failure()));
      if (dec_.SP()) dec_.Text(&text);
    } else {
      dec_.Text(&text);
    }
  }
  base::Status outcome = base::Ok();
  if (type == "NO" || type == "BAD") {
    outcome = imap::MakeError({type, code, text});
  } else if (type != "OK") {
    return fail(
        Errorf("in resp-cond-state: expected OK, NO or BAD status condition, but got %v", type));
  }
  {
    std::lock_guard l(mu_);
    // Only a success is overridden; a NO or BAD keeps the server's own reason.
    if (outcome && cmd->answer_err_) outcome = *cmd->answer_err_;
  }
  // LOGIN, AUTHENTICATE, STARTTLS and UNAUTHENTICATE change what the server
  // offers; forget the old list before the caller sees the outcome.
  bool is_starttls = dynamic_cast<StartTLSCommand*>(cmd.get()) != nullptr;
  if (outcome && is_starttls) {
    // The switch happens after this line's CRLF; the capability fetch goes
    // out over TLS once the STARTTLS caller releases the write lock.
    upgrade_ = std::static_pointer_cast<StartTLSCommand>(cmd);
  }
  // An OK that carried a CAPABILITY code had its list stored by ReadRespCode already, and
  // forgetting it here would cost a needless round trip.
  if (outcome && (is_starttls || cmd->ChangesCaps()) && code != "CAPABILITY") SetCaps(std::nullopt);
  CompleteCommand(cmd, std::move(outcome));
  return base::Ok();
}

base::Status Client::ReadStatusResponse(const std::string& type) {
  std::string code, text;
  if (dec_.SP()) {
    if (dec_.Special('[')) {
      TRY(ReadRespCode(&code, nullptr));
      if (!dec_.ExpectSpecial(']')) return Errorf("in resp-text: %w", dec_.Failure());
      if (dec_.SP()) dec_.Text(&text);
    } else {
      dec_.Text(&text);
    }
  }
  // The server has left the previous mailbox while opening another (RFC 7162), so its snapshot is
  // dropped before data for the new one comes in.
  if (code == "CLOSED") SetState(ConnState::kAuthenticated);

  bool greeting;
  {
    std::lock_guard l(ev_mu_);
    // The first status response of the connection is its greeting; whatever follows is ordinary
    // status.
    greeting = !greeting_recv_;
  }
  if (!greeting) {
    // The server is about to close: what waits then fails with its reason
    // rather than with a bare end of stream.
    // Not an imap::Error: a server going away is no refusal of the command
    // (a LOGIN cut short by BYE is no wrong password).
    if (type == "BYE") bye_ = Errorf("server said BYE %q", base::CutUtf8(text, 200));
    return base::Ok();
  }
  // A slow Dovecot says "* OK Waiting for authentication process to
  // respond.." before its real greeting. Taking that OK as the greeting is
  // right (the server does accept commands) and the real one that follows
  // is then an ordinary untagged OK whose CAPABILITY code is still learnt.
  std::optional<Error> refused;
  if (type == "OK") {
    SetState(ConnState::kNotAuthenticated);
  } else if (type == "PREAUTH") {
    SetState(ConnState::kAuthenticated);
  } else {
    SetState(ConnState::kLogout);
    refused = imap::MakeError({type, code, text});
  }
  // Done before the greeting is announced. Caps() waits for the greeting first, so it then finds
  // either the list or a fetch it can join.
  if (!refused && code != "CAPABILITY") SetCaps(std::nullopt);
  {
    std::lock_guard l(ev_mu_);
    greeting_recv_ = true;
    greeting_err_ = refused;
  }
  ev_cv_.notify_all();
  return base::Ok();
}

base::Status Client::ReadResponseData(std::string type) {
  std::optional<uint32_t> num;
  // A line such as "* 23 EXISTS" arrives here with 23 as its type. ReadNumberedType returns the 23
  // and replaces type with EXISTS.
  if (!type.empty() && std::isdigit(static_cast<unsigned char>(type[0]))) {
    num = TRY(ReadNumberedType(type));
  }
  data_type_ = type;
  if (type == "OK" || type == "NO" || type == "BAD" || type == "BYE" || type == "PREAUTH")
    return ReadStatusResponse(type);
  return ReadData(type, num);
}

base::Result<uint32_t> Client::ReadNumberedType(std::string& type) {
  uint64_t v = 0;
  for (char ch : type) {
    // The check runs after every digit, so v never exceeds 32 bits before the next multiplication
    // and the 64-bit sum cannot overflow. 4294967295 passes, 4294967296 and "12a" are rejected.
    if (!std::isdigit(static_cast<unsigned char>(ch)) || (v = v * 10 + (ch - '0')) > 0xFFFFFFFFu)
      return Errorf("invalid number %q before response type", type);
  }
  if (!dec_.ExpectSP()) return dec_.Failure();
  if (!dec_.ExpectAtom(&type)) return dec_.Failure();
  type = base::ToUpperAscii(type);
  return static_cast<uint32_t>(v);
}

base::Status Client::ReadData(const std::string& type, std::optional<uint32_t> num) {
  // The answers that follow a message number.
  if (type == "EXISTS" || type == "RECENT" || type == "EXPUNGE" || type == "FETCH") {
    if (!num) return Errorf("missing number before %s", type);
    if (type == "EXISTS") return HandleExists(*num);
    // The count is read and ignored, as no state here depends on it.
    if (type == "RECENT") return base::Ok();
    if (type == "EXPUNGE") return HandleExpunge(*num);
    if (!dec_.ExpectSP()) return dec_.Failure();
    return HandleFetch(*num);
  }
  // The others, and whether their data starts after a space or is read
  // whole by their reader.
  struct Reader {
    // The spaced flag says who consumes the space after the type. Capability lists and search
    // results may be empty, with no space at all, so their readers deal with it themselves.
    std::string_view type;
    base::Status (Client::*read)();
    bool spaced;
  };
  static constexpr Reader kReaders[] = {
      {"CAPABILITY", &Client::HandleCapability, false},
      {"ENABLED", &Client::HandleEnabled, false},
      {"FLAGS", &Client::HandleFlags, true},
      {"LIST", &Client::HandleList, true},
      {"NAMESPACE", &Client::HandleNamespace, true},
      {"STATUS", &Client::HandleStatus, true},
      {"SEARCH", &Client::HandleSearch, false},
      {"ESEARCH", &Client::HandleESearch, false},
      {"SORT", &Client::HandleSort, false},
      {"THREAD", &Client::HandleThread, false},
      {"ID", &Client::HandleID, true},
      {"MYRIGHTS", &Client::HandleMyRights, true},
      {"ACL", &Client::HandleACL, true},
      {"METADATA", &Client::HandleMetadata, true},
      {"QUOTA", &Client::HandleQuota, true},
      {"QUOTAROOT", &Client::HandleQuotaRoot, true},
  };
  for (const Reader& r : kReaders) {
    if (type != r.type) continue;
    if (r.spaced && !dec_.ExpectSP()) return dec_.Failure();
    return (this->*r.read)();
  }
  // What the client does not know (an extension's answer it did not ask
  // for, VANISHED without QRESYNC) is ignored, as RFC 3501 (7) asks.
  if (!dec_.SkipResponse()) return dec_.Failure();
  line_done_ = true;
  return base::Ok();
}

// Serves the CAPABILITY and ENABLED lines as well as the CAPABILITY code. The closing bracket or
// line end is left to the caller, and an empty list gives an empty set.
base::Result<imap::CapSet> Client::ReadCapabilities() {
  imap::CapSet caps;
  while (dec_.Special(' ')) {
    if (dec_.Special(' ')) continue;
    auto cap = imap::internal::ExpectCap(dec_);
    if (!cap) return Errorf("in capability-data: %w", cap.error());
    caps.Add(std::move(*cap));
  }
  return caps;
}

base::Status Client::HandleCapability() {
  imap::CapSet caps = TRY(ReadCapabilities());
  {
    std::lock_guard l(mu_);
    if (auto cmd = FindPendingCmd<CapabilityCommand>()) cmd->caps_ = caps;
  }
  // Runs for unrequested lists too, and outside the block above because SetCaps takes mu_ itself.
  SetCaps(std::move(caps));
  return base::Ok();
}

base::Status Client::HandleEnabled() {
  imap::CapSet caps = TRY(ReadCapabilities());
  std::lock_guard l(mu_);
  // enabled_ grows over the whole connection, while the command receives only what this answer
  // named. BeginCommand looks here for UTF8=ACCEPT.
  for (const auto& c : caps.names()) enabled_.Add(c);
  if (auto cmd = FindPendingCmd<EnableCommand>()) cmd->data_.Caps = std::move(caps);
  return base::Ok();
}

base::Status Client::HandleExists(uint32_t num) {
  bool to_callback = false;
  {
    std::lock_guard l(mu_);
    // While a SELECT is pending the count belongs to the mailbox being opened. It waits in data_
    // until OnComplete publishes it, and the callback is not told.
    if (auto sel = FindPendingCmd<SelectCommand>()) {
      sel->data_.NumMessages = num;
      return base::Ok();
    }
    if (state_ == ConnState::kSelected) {
      PublishMailbox([&](SelectedMailbox& m) { m.NumMessages = num; });
      to_callback = true;
    }
  }
  if (to_callback && options_.UnilateralDataHandler.Mailbox) {
    UnilateralDataMailbox data;
    data.NumMessages = num;
    options_.UnilateralDataHandler.Mailbox(data);
  }
  return base::Ok();
}

base::Status Client::HandleExpunge(uint32_t num) {
  std::shared_ptr<ExpungeCommand> cmd;
  {
    std::lock_guard l(mu_);
    PublishMailbox([&](SelectedMailbox& m) {
      // A server that reports more removals than there were messages leaves the count at 0.
      if (m.NumMessages > 0) m.NumMessages--;
    });
    cmd = FindPendingCmd<ExpungeCommand>();
  }
  if (cmd) {
    // Push may block until the caller takes numbers out, so it runs without mu_. A stop breaks the
    // wait and its cause becomes the reader's error.
    if (!cmd->seq_nums_.Push(num, StopToken())) return StopCause();
  } else if (options_.UnilateralDataHandler.Expunge) {
    options_.UnilateralDataHandler.Expunge(num);
  }
  return base::Ok();
}

base::Status Client::HandleFlags() {
  std::vector<imap::Flag> flags = TRY(imap::internal::ExpectFlagList(dec_));
  bool to_callback = false;
  {
    std::lock_guard l(mu_);
    PublishMailbox([&](SelectedMailbox& m) { m.Flags = flags; });
    if (auto sel = FindPendingCmd<SelectCommand>()) {
      sel->data_.Flags = flags;
    } else {
      to_callback = true;
    }
  }
  // With a SELECT pending, its data_ is the way these flags reach the caller, so the callback
  // stays silent.
  if (to_callback && options_.UnilateralDataHandler.Mailbox) {
    UnilateralDataMailbox data;
    data.Flags = std::move(flags);
    options_.UnilateralDataHandler.Mailbox(data);
  }
  return base::Ok();
}

// ---- STARTTLS ----------------------------------------------------------------

base::Status Client::UpgradeToTLS() {
  // Runs on the reader thread and puts TLS under the buffers. The member is emptied so that the
  // next response does not start a second switch.
  auto cmd = std::move(upgrade_);
  upgrade_.reset();
  // TLS can only be laid over a plain TCP connection; anything else fails the upgrade and ends the
  // reader.
  auto tcp = std::dynamic_pointer_cast<netconn::TCPConn>(conn_);
  std::optional<Error> err;
  if (!tcp) {
    err = Error::New("imapclient: STARTTLS needs a plain TCP connection");
  } else {
    // What the server sent after the OK line belongs to TLS.
    std::string replay(br_.BufferedView());
    // Taken out of the buffer, so the decoder cannot parse bytes received in the clear as if they
    // had come through TLS. They become the first input of the TLS layer.
    br_.Consume(replay.size());
    auto tls = netconn::TLSConn::Client(tcp, cmd->config, std::move(replay));
    if (!tls) {
      err = tls.error();
    } else {
      std::shared_ptr<netconn::TLSConn> conn = std::move(*tls);
      // Holds the ownership for the bare pointers in source_, sink_ and the command. conn_ stays
      // the TCP connection, so deadlines and Close keep acting on the socket below.
      tls_ = conn;
      source_.conn = conn.get();
      sink_.conn = conn.get();
      br_.Reset(&source_);
      bw_.Reset(&sink_);
      std::lock_guard l(ev_mu_);
      cmd->tls = conn.get();
    }
  }
  {
    std::lock_guard l(ev_mu_);
    cmd->upgrade_err = err;
    // Set on failure as well, since the caller in StartTLS waits for this flag and looks at the
    // error afterwards.
    cmd->upgrade_done = true;
  }
  ev_cv_.notify_all();
  if (err) return *err;
  return base::Ok();
}

base::Status Client::StartTLS(const netconn::TLSConfig& config, bool start_reader) {
  auto cmd = std::make_shared<StartTLSCommand>(config);
  CommandEncoder enc = BeginCommand("STARTTLS", cmd);
  // The write lock stays held through the handshake: nothing else may be
  // written in between, in the clear or in TLS.
  enc.Flush();
  // Started only now, the reader cannot handle the greeting (and start a
  // capability fetch) before STARTTLS is the first line on the wire.
  if (start_reader) reader_ = std::thread([this] { ReaderMain(); });
  // Two waits are needed: this one for the server's answer, the next for the reader to have put
  // TLS in place. The handshake then runs on the caller's thread.
  if (base::Status st = cmd->Wait(); !st) return st.error();
  netconn::TLSConn* tls = nullptr;
  {
    std::unique_lock l(ev_mu_);
    ev_cv_.wait(l, [&] { return cmd->upgrade_done; });
    if (cmd->upgrade_err) return *cmd->upgrade_err;
    tls = cmd->tls;
  }
  // The write deadline from BeginCommand bounds the whole handshake.
  return tls->Handshake();
}

// ---- Greeting and capabilities ----------------------------------------------

base::Status Client::WaitGreeting() {
  std::unique_lock l(ev_mu_);
  ev_cv_.wait(l, [&] { return greeting_recv_ || reader_done_; });
  // Checked before the reader's end, so a connection that broke after its greeting still reports
  // how the greeting went.
  if (greeting_recv_) {
    if (greeting_err_) return *greeting_err_;
    return base::Ok();
  }
  if (dec_err_) return Errorf("got error before greeting: %w", *dec_err_);
  return Error::New("connection closed before greeting");
}

// Returns the known list, or joins or starts a fetch and waits for it. The result is empty if the
// greeting failed, the wait ran out or the fetch brought no list.
std::optional<imap::CapSet> Client::Caps() {
  if (!WaitGreeting()) return std::nullopt;
  std::shared_ptr<CapFetch> fetch;
  {
    std::lock_guard l(mu_);
    if (caps_) return caps_;
    fetch = pending_cap_;
  }
  if (!fetch) {
    fetch = std::make_shared<CapFetch>();
    {
      std::lock_guard l(mu_);
      pending_cap_ = fetch;
    }
    auto cmd = Capability();
    // The wait is left to a task so that this call can give up after its time limit while the
    // command itself runs on.
    tasks_.Spawn([this, cmd, fetch] {
      (void)cmd->Wait();
      {
        std::lock_guard l(ev_mu_);
        fetch->done = true;
      }
      ev_cv_.notify_all();
    });
  }
  {
    std::unique_lock l(ev_mu_);
    if (!ev_cv_.wait_for(l, kCapsTimeout, [&] { return fetch->done; })) return std::nullopt;
  }
  std::lock_guard l(mu_);
  return caps_;
}

// ---- Dialers ------------------------------------------------------------------

base::Result<std::unique_ptr<Client>> DialInsecure(const base::Context& ctx,
                                                   std::string_view address,
                                                   const Options* options) {
  // A local copy stands in for a null options pointer. The client copies it again, so passing its
  // address on is fine.
  Options opts = options ? *options : Options{};
  std::shared_ptr<netconn::TCPConn> conn = TRY(netconn::DialTCP(ctx, address, opts.DialTimeout));
  conn->Watch(ctx);
  auto client = Client::New(conn, &opts);
  // Besides the connection, the client watches the Context as well, because a reader blocked on a
  // full queue is not reading and would not notice the connection closing.
  client->Watch(ctx);
  return client;
}

base::Result<std::unique_ptr<Client>> DialTLS(const base::Context& ctx, std::string_view address,
                                              const Options* options) {
  Options opts = options ? *options : Options{};
  netconn::TLSConfig config = opts.TLSConfig.value_or(netconn::TLSConfig{});
  // Offers the "imap" protocol name (ALPN) unless the caller chose its own list.
  if (config.alpn.empty()) config.alpn = {"imap"};
  std::shared_ptr<netconn::TLSConn> conn =
      TRY(netconn::DialTLS(ctx, address, std::move(config), opts.DialTimeout));
  conn->Watch(ctx);
  auto client = Client::New(conn, &opts);
  client->Watch(ctx);
  return client;
}

base::Result<std::unique_ptr<Client>> DialStartTLS(const base::Context& ctx,
                                                   std::string_view address,
                                                   const Options* options) {
  // Split before dialing, so a malformed address fails without any network traffic.
  auto [host, port] = TRY(netconn::SplitHostPort(address));
  Options opts = options ? *options : Options{};
  std::shared_ptr<netconn::TCPConn> conn = TRY(netconn::DialTCP(ctx, address, opts.DialTimeout));
  conn->Watch(ctx);
  netconn::TLSConfig config = opts.TLSConfig.value_or(netconn::TLSConfig{});
  // The name has to be filled in here, from the host without its port: NewStartTLS receives only a
  // connection and cannot know it.
  if (config.server_name.empty()) config.server_name = host;
  opts.TLSConfig = std::move(config);
  auto client = TRY(NewStartTLS(std::move(conn), &opts));
  client->Watch(ctx);
  return client;
}

base::Result<std::unique_ptr<Client>> NewStartTLS(std::shared_ptr<netconn::TCPConn> conn,
                                                  const Options* options) {
  Options opts = options ? *options : Options{};
  netconn::TLSConfig config = opts.TLSConfig.value_or(netconn::TLSConfig{});
  // Built directly and not through New, which would start the reader at once. StartTLS starts it
  // after its own line has been written.
  std::unique_ptr<Client> client(new Client(std::move(conn), &opts));
  if (base::Status st = client->StartTLS(config, /*start_reader=*/true); !st) {
    (void)client->Close();
    return st.error();
  }
  // A PREAUTH greeting leaves the state at kAuthenticated. That session was set up before
  // encryption, so it is closed and not handed to the caller.
  if (client->State() != ConnState::kNotAuthenticated) {
    (void)client->Close();
    return Error::New("imapclient: server sent PREAUTH on unencrypted connection");
  }
  return client;
}

}  // namespace varlo::imapclient
