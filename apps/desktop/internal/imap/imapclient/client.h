// One IMAP connection on the client side (IMAP4rev1, RFC 3501; IMAP4rev2,
// RFC 9051).
//
// A Client writes tagged command lines and runs one reader thread that reads
// every server response and routes it: a continuation request ("+") to the
// command waiting to send a literal, a tagged status to the command with that
// tag, untagged data to the oldest pending command that asked for it, or to
// the UnilateralDataHandler callbacks when none did. From what it reads it
// keeps the connection state, the server's capabilities and a snapshot of the
// selected mailbox current.
//
// Commands are pipelined: every command operation writes its line and returns
// a command object at once; Wait() on it blocks until the tagged status and
// gives the outcome (a NO or BAD answer as an error carrying imap::Error, see
// imap/types/status.h). Commands with data expose it through Data() (or, for
// streaming commands such as LIST, through Next/Collect) once Wait returns.
// Results that stream come through bounded queues that the caller must
// drain before waiting for a later command: the reader waits while such a
// queue is full. Wait() on a streaming command itself drops what the caller
// has not taken, so waiting for one alone never stalls the connection; every
// wait of the reader on a caller also ends on Close and when the dialer's
// Context ends.
//
// Failures: a NO/BAD completes only its command. Anything that stops the
// reader (a network error, a passed deadline, server data that cannot be
// parsed, a command line that cannot be written) is fatal: the connection
// closes, the state becomes logout and every pending command completes with
// that error. IsDecodeError tells the errors that came from unparseable
// server data from those of the network.
//
// Time limits: a response must arrive within 30 seconds of its first byte, a
// command line must be written within 30 seconds (a literal's data within 5
// minutes), and the greeting must begin within 30 seconds. The dialers also
// tie the connection to a Context: when it ends the connection closes, which
// ends every wait at once.
//
// Writing a command (for the files of this package that add commands):
//   auto cmd = std::make_shared<Command>();     // or a subclass with data
//   CommandEncoder enc = BeginCommand("NOOP", cmd);  // write lock held
//   enc.enc().SP().Mailbox(name);                // arguments, each after SP
//   enc.End();                                   // CRLF, flush, unlock
//   return cmd;
// Untagged answers reach the handlers in the dispatch table of
// ReadResponseData (client.cpp), which find their command with
// FindPendingCmd<T>() and fill it under the state lock; a handler that hands
// items over a BoundedQueue pushes outside the state lock. Response codes
// are read in ReadRespCode, which also gets the tagged command (for codes
// such as COPYUID and APPENDUID that belong to it). A command kind with an
// effect on the connection overrides Command::OnComplete (runs before any
// waiter wakes), one with a queue overrides DropAnswers, and one whose
// success changes the server's capabilities overrides ChangesCaps. Commands
// that must keep the write lock after their line (IDLE, AUTHENTICATE) call
// CommandEncoder::Flush and later End; a literal whose data the caller
// streams comes from CommandEncoder::Literal.
//
// Thread-safety: every public operation may be called from any thread. A
// command object is waited on by one thread. Callbacks of
// UnilateralDataHandler run on the reader thread and must not wait for a
// command of the same connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tasks.h"
#include "internal/imap/imapclient/queue.h"
#include "internal/imap/internal/imapwire/bufio.h"
#include "internal/imap/internal/imapwire/decoder.h"
#include "internal/imap/internal/imapwire/encoder.h"
#include "internal/imap/names.h"
#include "internal/imap/types/capset.h"
#include "internal/imap/types/mailbox.h"
#include "internal/imap/types/status.h"
#include "internal/netconn/conn.h"
#include "internal/netconn/tls.h"

namespace varlo::imap {
struct FetchOptions;
struct SearchCriteria;
struct SearchOptions;
struct StoreFlags;
struct StoreGmailLabels;
struct StoreOptions;
}  // namespace varlo::imap

namespace varlo::imapclient {

// The connection ended on server data the client could not parse (the next
// connection may well read other messages), not on the network, a time-out
// or a close.
bool IsDecodeError(const base::Error& err);

class Client;
namespace fetch_internal {
struct LiteralRelease;
}  // namespace fetch_internal

// Commands declared in the files that implement them (fetch.h, mutate.h,
// search.h, sort.h, auth.h, idle.h, extensions.h).
class FetchCommand;
class FetchMessageData;
struct CreateOptions;
class CopyCommand;
class MoveCommand;
class ExpungeCommand;
struct AppendOptions;
class AppendCommand;
class SearchCommand;
struct SortOptions;
class SortCommand;
struct ThreadOptions;
class ThreadCommand;
class SASLClient;
class AuthenticateCommand;
class UnauthenticateCommand;
class EnableCommand;
class IdleCommand;
class IdleLine;
struct IDData;
class IDCommand;
class RightSet;
using RightsIdentifier = std::string;
using RightModification = char;  // 0: replace; '+' add; '-' remove
class MyRightsCommand;
class GetACLCommand;
struct GetMetadataOptions;
class GetMetadataCommand;
class GetQuotaCommand;
class GetQuotaRootCommand;

// A change of the selected mailbox outside SELECT/EXAMINE; exactly one field
// is set.
struct UnilateralDataMailbox {
  std::optional<uint32_t> NumMessages;
  std::optional<std::vector<imap::Flag>> Flags;
  std::optional<std::vector<imap::Flag>> PermanentFlags;
};

// Callbacks for data that no pending command asked for. Unset callbacks drop
// the data. They run on the reader thread, one at a time, in the order the
// server sent the data.
struct UnilateralDataHandler {
  std::function<void(uint32_t seq_num)> Expunge;
  std::function<void(const UnilateralDataMailbox&)> Mailbox;
  std::function<void(const std::string& mailbox, const std::vector<std::string>& entries)> Metadata;
  // A FETCH answer no command took (flag changes pushed by the server),
  // read whole before the call; what it leaves of the message is dropped
  // after it returns.
  std::function<void(const std::shared_ptr<FetchMessageData>&)> Fetch;
};

struct Options {
  // TLS settings for the dialers and STARTTLS; the server name defaults to
  // the dialled host and the peer is always verified.
  std::optional<netconn::TLSConfig> TLSConfig;
  // Receives a copy of the bytes read and written, in order (decrypted
  // after STARTTLS). Called from the reader and the writing threads.
  std::function<void(std::string_view)> DebugWriter;
  ::varlo::imapclient::UnilateralDataHandler UnilateralDataHandler;
  // Decoder of RFC 2047 encoded words for DecodeText; unset: the client's
  // own, which knows UTF-8, ISO-8859-1 and US-ASCII.
  std::function<base::Result<std::string>(std::string_view)> WordDecoder;
  // The dialers' connect (and TLS handshake) time-out.
  std::chrono::steady_clock::duration DialTimeout = std::chrono::seconds(30);
  // How long an answer the server owes (the greeting, the response to a
  // command sent, a continuation) may take to begin. When it runs out the
  // connection ends and every pending command fails. A connection that owes
  // nothing (idle, or in IDLE) may stay quiet for ever.
  std::chrono::steady_clock::duration ResponseTimeout = std::chrono::seconds(30);
  // An open IDLE is ended and begun again this often (idle.h).
  std::chrono::steady_clock::duration IdleRestartInterval = std::chrono::minutes(28);
  // The largest section value held in memory rather than streamed: one that
  // arrives before the UID that names its command, or in an unsolicited
  // FETCH. A longer one fails its command (the connection goes on).
  int64_t MaxHeldBodySize = int64_t{64} << 20;
};

// The snapshot of the selected mailbox. A published snapshot never changes;
// every change publishes a new one.
struct SelectedMailbox {
  std::string Name;
  uint32_t NumMessages = 0;
  std::vector<imap::Flag> Flags;
  std::vector<imap::Flag> PermanentFlags;
};

// Every command object. Wait() blocks until the command's tagged status (or
// the end of the connection) and gives the outcome; later calls give the
// same outcome at once.
class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  virtual ~Command() = default;

  base::Status Wait();
  // "T1", "T2", ...
  const std::string& Tag() const { return tag_; }

 protected:
  // The command's effect on the connection, applied by the thread that
  // completes it (the reader, or the one that closes the connection) before
  // any waiter wakes.
  virtual void OnComplete(Client& client, const base::Status& outcome) {}
  // Takes and drops the answers a streaming command still holds (Wait runs
  // it first, so a reader waiting on a full queue goes on).
  virtual void DropAnswers() {}
  // Success changes the server's capabilities (LOGIN, AUTHENTICATE,
  // UNAUTHENTICATE): the client forgets them unless the OK lists new ones.
  virtual bool ChangesCaps() const { return false; }
  // The server may stay silent for long after the line (IDLE, until DONE):
  // its answer is awaited without a time limit until End.
  virtual bool QuietAfterFlush() const { return false; }

 private:
  friend class Client;
  void Finish(base::Status outcome);

  std::string tag_;
  // Its line has gone out whole, so an answer is due within the response
  // time limit. State lock.
  bool sent_ = false;
  // An answer to this command was refused (over a size limit): the command
  // fails with this even when the server says OK. State lock.
  std::optional<base::Error> answer_err_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Status outcome_;
};

class LoginCommand final : public Command {
 protected:
  bool ChangesCaps() const override { return true; }
  void OnComplete(Client& client, const base::Status& outcome) override;
};

class LogoutCommand final : public Command {
 protected:
  void OnComplete(Client& client, const base::Status& outcome) override;
};

// UNSELECT and CLOSE.
class UnselectCommand final : public Command {
 protected:
  void OnComplete(Client& client, const base::Status& outcome) override;
};

class CapabilityCommand final : public Command {
 public:
  // The set the untagged CAPABILITY answer gave (after Wait); absent when
  // the server sent none.
  const std::optional<imap::CapSet>& Data() const { return caps_; }

 private:
  friend class Client;
  std::optional<imap::CapSet> caps_;
};

class SelectCommand final : public Command {
 public:
  // What arrived for the selection (also after a NO, whatever came first).
  const imap::SelectData& Data() const { return data_; }

 protected:
  void OnComplete(Client& client, const base::Status& outcome) override;

 private:
  friend class Client;
  std::string mailbox_;
  imap::SelectData data_;
};

class StatusCommand final : public Command {
 public:
  const imap::StatusData& Data() const { return data_; }

 private:
  friend class Client;
  std::string mailbox_;
  imap::StatusData data_;
};

class NamespaceCommand final : public Command {
 public:
  const imap::NamespaceData& Data() const { return data_; }

 private:
  friend class Client;
  imap::NamespaceData data_;
};

// LIST entries stream through a queue of 64: drain them (Next to the end,
// Collect or Close) before waiting for any later command. Wait drops the
// entries not yet taken.
class ListCommand final : public Command {
 public:
  static constexpr size_t kQueueSize = 64;
  ListCommand() : entries_(kQueueSize) {}

  // The next entry; nullopt once the command has completed and every entry
  // has been taken.
  std::optional<imap::ListData> Next();
  // Drops the remaining entries and gives the command's outcome.
  base::Status Close();
  // Every remaining entry in arrival order, and the command's outcome.
  base::Status Collect(std::vector<imap::ListData>* out);
  // The entries that could not be read (a name that does not decode, a
  // malformed or oversized answer): skipped, each with its error, while the
  // others came through. Complete once the command is.
  std::vector<base::Error> Skipped() const;

 protected:
  void OnComplete(Client& client, const base::Status& outcome) override;
  void DropAnswers() override {
    while (entries_.Pop()) {
    }
  }

 private:
  friend class Client;
  BoundedQueue<imap::ListData> entries_;
  bool return_status_ = false;
  std::optional<imap::ListData> pending_data_;  // held for its STATUS answer; state lock
  mutable std::mutex skipped_mu_;
  std::vector<base::Error> skipped_;
};

// The only option RENAME has today.
struct RenameOptions {};

class Client {
 public:
  // Starts the reader on an open connection; writes nothing. A command may
  // be started before the greeting arrives.
  static std::unique_ptr<Client> New(std::shared_ptr<netconn::Conn> conn,
                                     const Options* options = nullptr);
  // Closes the connection and joins every thread the client started.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  imap::ConnState State() const;
  // The selected mailbox, or null outside the selected state.
  std::shared_ptr<const SelectedMailbox> Mailbox() const;
  // True once the reader has ended (the connection is gone); never blocks.
  bool Closed() const;
  // Blocks until the reader has ended.
  void WaitClosed() const;
  // Closes the connection and waits for the reader: the reader's fatal
  // error if there was one, otherwise Ok (also on later calls). Safe from
  // any thread while commands wait: they fail at once.
  base::Status Close();

  // Ok when the greeting was OK or PREAUTH; the greeting's imap::Error, or
  // "got error before greeting: ..." / "connection closed before greeting".
  base::Status WaitGreeting();
  // The server's capabilities, fetching them when unknown (at most 30
  // seconds); absent on any failure. Never sends while they are known.
  std::optional<imap::CapSet> Caps();

  std::shared_ptr<CapabilityCommand> Capability();
  // User name and password go out as quoted strings, or as literals when
  // they cannot be quoted.
  std::shared_ptr<Command> Login(std::string_view username, std::string_view password);
  std::shared_ptr<Command> Logout();
  std::shared_ptr<Command> Noop();
  std::shared_ptr<Command> Delete(std::string_view mailbox);
  std::shared_ptr<Command> Rename(std::string_view mailbox, std::string_view new_name,
                                  const RenameOptions* options = nullptr);
  std::shared_ptr<Command> Subscribe(std::string_view mailbox);
  std::shared_ptr<Command> Unsubscribe(std::string_view mailbox);

  std::shared_ptr<ListCommand> List(std::string_view ref, std::string_view pattern,
                                    const imap::ListOptions* options = nullptr);
  std::shared_ptr<NamespaceCommand> Namespace();

  // SELECT, or EXAMINE with options->ReadOnly; " (CONDSTORE)" with
  // options->CondStore.
  std::shared_ptr<SelectCommand> Select(std::string_view mailbox,
                                        const imap::SelectOptions* options = nullptr);
  std::shared_ptr<Command> Unselect();
  // CLOSE: leaves the mailbox and expunges its \Deleted messages.
  std::shared_ptr<Command> UnselectAndExpunge();
  // Aborts (programming error) when options->NumRecent is set.
  std::shared_ptr<StatusCommand> Status(std::string_view mailbox,
                                        const imap::StatusOptions* options = nullptr);

  // RFC 2047 encoded words decoded with Options::WordDecoder or the
  // built-in decoder; on failure the input unchanged and the error.
  std::pair<std::string, std::optional<base::Error>> DecodeText(std::string_view text) const;

  // FETCH / UID FETCH (by the kind of `set`), STORE of flags or Gmail
  // labels (fetch.h, store.cpp).
  std::shared_ptr<FetchCommand> Fetch(const imap::NumSet& set,
                                      const imap::FetchOptions* options = nullptr);
  std::shared_ptr<FetchCommand> Store(const imap::NumSet& set, const imap::StoreFlags& flags,
                                      const imap::StoreOptions* options = nullptr);
  std::shared_ptr<FetchCommand> StoreGmailLabels(const imap::NumSet& set,
                                                 const imap::StoreGmailLabels& labels,
                                                 const imap::StoreOptions* options = nullptr);

  // Commands that change what the server stores (mutate.h).
  std::shared_ptr<Command> Create(std::string_view mailbox, const CreateOptions* options = nullptr);
  std::shared_ptr<CopyCommand> Copy(const imap::NumSet& set, std::string_view mailbox);
  std::shared_ptr<MoveCommand> Move(const imap::NumSet& set, std::string_view mailbox);
  std::shared_ptr<ExpungeCommand> Expunge();
  std::shared_ptr<ExpungeCommand> UIDExpunge(const imap::UIDSet& set);
  std::shared_ptr<AppendCommand> Append(std::string_view mailbox, int64_t size,
                                        const AppendOptions* options = nullptr);

  // SEARCH, SORT and THREAD (search.h, sort.h).
  std::shared_ptr<SearchCommand> Search(const imap::SearchCriteria& criteria,
                                        const imap::SearchOptions* options = nullptr);
  std::shared_ptr<SearchCommand> UIDSearch(const imap::SearchCriteria& criteria,
                                           const imap::SearchOptions* options = nullptr);
  std::shared_ptr<SortCommand> Sort(const SortOptions& options);
  std::shared_ptr<SortCommand> UIDSort(const SortOptions& options);
  std::shared_ptr<ThreadCommand> Thread(const ThreadOptions& options);
  std::shared_ptr<ThreadCommand> UIDThread(const ThreadOptions& options);

  // AUTHENTICATE, UNAUTHENTICATE, ENABLE and IDLE (auth.h, idle.h).
  base::Status Authenticate(SASLClient& sasl);
  std::shared_ptr<Command> Unauthenticate();
  std::shared_ptr<EnableCommand> Enable(const std::vector<imap::Cap>& caps);
  base::Result<std::shared_ptr<IdleCommand>> Idle();

  // ID, ACL, METADATA and QUOTA (extensions.h).
  std::shared_ptr<IDCommand> ID(const IDData* data = nullptr);
  std::shared_ptr<MyRightsCommand> MyRights(std::string_view mailbox);
  std::shared_ptr<GetACLCommand> GetACL(std::string_view mailbox);
  std::shared_ptr<Command> SetACL(std::string_view mailbox, const RightsIdentifier& ri,
                                  RightModification mod, const RightSet& rights);
  std::shared_ptr<GetMetadataCommand> GetMetadata(std::string_view mailbox,
                                                  const std::vector<std::string>& entries,
                                                  const GetMetadataOptions* options = nullptr);
  std::shared_ptr<Command> SetMetadata(
      std::string_view mailbox, const std::map<std::string, std::optional<std::string>>& entries);
  std::shared_ptr<GetQuotaCommand> GetQuota(std::string_view root);
  std::shared_ptr<GetQuotaRootCommand> GetQuotaRoot(std::string_view mailbox);
  std::shared_ptr<Command> SetQuota(std::string_view root,
                                    const std::map<std::string, int64_t>& limits);

 private:
  friend class LoginCommand;
  friend class LogoutCommand;
  friend class UnselectCommand;
  friend class SelectCommand;
  friend class ListCommand;
  friend class AuthenticateCommand;
  friend class UnauthenticateCommand;
  friend class AppendCommand;
  friend class IdleCommand;
  friend class IdleLine;
  friend base::Result<std::unique_ptr<Client>> NewStartTLS(std::shared_ptr<netconn::TCPConn>,
                                                           const Options*);

  // The write side of one command line; holds the write lock until End.
  class CommandEncoder {
   public:
    CommandEncoder(CommandEncoder&&) = default;
    ~CommandEncoder() { End(); }
    imapwire::Encoder& enc() { return *enc_; }
    // A literal of `size` bytes whose data the caller writes and closes
    // (non-synchronizing when allowed and at most 4096 bytes).
    std::unique_ptr<imapwire::LiteralSink> Literal(int64_t size);
    // Ends the line and flushes it, keeping the write lock (STARTTLS).
    void Flush();
    // Flushes when not yet done, clears the write deadline, unlocks.
    void End();

   private:
    friend class Client;
    CommandEncoder(Client* c, std::shared_ptr<Command> cmd, std::unique_lock<std::mutex> lock)
        : client_(c), cmd_(std::move(cmd)), lock_(std::move(lock)) {}
    Client* client_;
    std::shared_ptr<Command> cmd_;
    std::unique_lock<std::mutex> lock_;
    std::unique_ptr<imapwire::Encoder> enc_;
  };

  // Reads from, and writes to, whichever connection is current (plain, then
  // TLS after STARTTLS), copying to the debug writer.
  struct Source : imapwire::ByteSource {
    netconn::Conn* conn = nullptr;
    const std::function<void(std::string_view)>* debug = nullptr;
    base::Result<size_t> Read(std::span<char> buf) override;
  };
  struct Sink : imapwire::ByteSink {
    netconn::Conn* conn = nullptr;
    const std::function<void(std::string_view)>* debug = nullptr;
    base::Status Write(std::string_view data) override;
  };

  class StartTLSCommand;

  Client(std::shared_ptr<netconn::Conn> conn, const Options* options);

  // Engine operations for commands.
  CommandEncoder BeginCommand(std::string_view name, std::shared_ptr<Command> cmd);
  std::shared_ptr<imapwire::ContinuationRequest> RegisterContReq(Command* cmd);
  // Starts "[UID ]<name> <set> " for a command answered with FETCH data,
  // marking `cmd` with the kind of numbers and the messages it covers.
  CommandEncoder BeginFetchCommand(std::string_view name, const imap::NumSet& set,
                                   const std::shared_ptr<FetchCommand>& cmd);
  // A STORE of `item` (with the +/- prefix `op`): `write_entry` writes the
  // i-th of the `count` values in its list.
  std::shared_ptr<FetchCommand> StoreItem(
      const imap::NumSet& set, const imap::StoreOptions* options, const char* op,
      std::string_view item, bool silent, size_t count,
      const std::function<void(imapwire::Encoder&, size_t)>& write_entry);
  template <class T>
  std::shared_ptr<T> FindPendingCmd();  // oldest pending command of kind T; state lock held
  std::shared_ptr<Command> DeletePendingCmdByTag(const std::string& tag);
  void CompleteCommand(const std::shared_ptr<Command>& cmd, base::Status outcome);
  void CloseWithError(const base::Error& err);
  void SetState(imap::ConnState state);
  void SetCaps(std::optional<imap::CapSet> caps);
  void SetReadTimeout(std::chrono::steady_clock::duration d);
  void SetWriteTimeout(std::chrono::steady_clock::duration d);
  // A command has been sent whole (or waits for a continuation) and has no
  // answer yet: the server owes a response. State lock held.
  bool AwaitingResponse() const;
  // Marks `cmd` sent and, when the reader waits between responses, gives
  // that wait the response time limit.
  void MarkSent(Command* cmd);
  base::Status StartTLS(const netconn::TLSConfig& config, bool start_reader);

  // The reader thread.
  void ReaderMain();
  base::Status ReadResponse();
  base::Status ReadContinuation();
  base::Status ReadResponseTagged(const std::string& tag, const std::string& type);
  base::Status ReadResponseData(std::string type);
  // The type after a message number ("* 3 EXISTS"), upper-cased into
  // `type`, which holds the number on entry; the number.
  base::Result<uint32_t> ReadNumberedType(std::string& type);
  // An untagged answer other than a status response, by its type.
  base::Status ReadData(const std::string& type, std::optional<uint32_t> num);
  // A response refused for its size: dropped to its end, and its command
  // (the oldest pending one that takes answers of `type`) fails with `err`.
  base::Status RefuseResponse(const std::string& type, const base::Error& err);
  // The failure is the server's answer being over a limit, and the
  // connection can go on after it.
  bool Refusable(const base::Error& err) const;
  base::Status ReadStatusResponse(const std::string& type);
  base::Status ReadRespCode(std::string* code, const std::shared_ptr<Command>& tagged);
  base::Result<imap::CapSet> ReadCapabilities();
  base::Status HandleCapability();
  base::Status HandleExists(uint32_t num);
  // To the oldest pending EXPUNGE / UID EXPUNGE, else the Expunge callback.
  base::Status HandleExpunge(uint32_t num);
  base::Status HandleFlags();
  base::Status HandleList();
  base::Status HandleNamespace();
  base::Status HandleStatus();
  base::Status HandleEnabled();
  // FETCH (fetch_reader.cpp) and the other answers of the commands above.
  base::Status HandleFetch(uint32_t seq_num);
  // Where a BODY[...] or BINARY[...] item's value is read from: memory for
  // a quoted string or an answer not yet handed over (read whole, within
  // the held-body cap), else the wire, with the release the reader waits on.
  struct FetchValue {
    std::shared_ptr<imap::LiteralReader> literal;
    std::shared_ptr<fetch_internal::LiteralRelease> release;
  };
  base::Result<FetchValue> OpenFetchValue(std::unique_ptr<imapwire::LiteralReader> wire,
                                          bool streaming);
  // Waits until the caller of a streamed value read or dropped it (what it
  // dropped is consumed here), then puts back the response time limit.
  base::Status AwaitFetchValue(fetch_internal::LiteralRelease& release);
  bool PendingUIDFetch();
  // Hands the message to the FETCH or STORE it answers: false when none
  // asked for it, an error when the client stopped first.
  base::Result<bool> DeliverFetch(const std::shared_ptr<FetchMessageData>& msg, uint32_t uid);
  std::shared_ptr<SearchCommand> SearchImpl(bool uid, const imap::SearchCriteria& criteria,
                                            const imap::SearchOptions* options);
  base::Status HandleSearch();
  base::Status HandleESearch();
  std::shared_ptr<SortCommand> SortImpl(bool uid, const SortOptions& options);
  std::shared_ptr<ThreadCommand> ThreadImpl(bool uid, const ThreadOptions& options);
  base::Status HandleSort();
  base::Status HandleThread();
  base::Status HandleID();
  base::Status HandleMyRights();
  base::Status HandleACL();
  base::Status HandleMetadata();
  base::Status HandleQuota();
  base::Status HandleQuotaRoot();
  base::Status ReadCopyUID(const std::shared_ptr<Command>& tagged);
  base::Status ReadAppendUID(const std::shared_ptr<Command>& tagged);
  base::Status UpgradeToTLS();
  void PublishMailbox(const std::function<void(SelectedMailbox&)>& change);  // state lock held
  // Keeps a listed name's wire form when it is not the one the encoder
  // would write (see imapwire::Encoder::WireMailbox).
  void RememberWireName(const std::string& name, const std::string& wire);
  // Ends every wait of the reader on a caller (full queues, unread values),
  // now and later, and records `cause` for the reader to report.
  void StopWaits(const base::Error& cause);
  std::stop_token StopToken() const { return stop_->source.get_token(); }
  // Why the waits were stopped (the reader's error when a push fails).
  base::Error StopCause() const;
  // Stops the waits when `ctx` ends (the dialers tie the connection to it).
  void Watch(const base::Context& ctx);

  // Connection and codec.
  std::shared_ptr<netconn::Conn> conn_;  // deadlines and Close act on it
  std::shared_ptr<netconn::Conn> tls_;   // after STARTTLS
  Options options_;
  Source source_;
  Sink sink_;
  imapwire::BufReader br_;
  imapwire::BufWriter bw_;
  imapwire::Decoder dec_;

  std::mutex enc_mu_;  // the write lock: one command line at a time

  // Events (greeting handled, reader ended, STARTTLS switched).
  mutable std::mutex ev_mu_;
  mutable std::condition_variable ev_cv_;
  bool greeting_recv_ = false;
  std::optional<base::Error> greeting_err_;
  bool reader_done_ = false;
  std::optional<base::Error> dec_err_;
  std::shared_ptr<StartTLSCommand> upgrade_;  // reader thread only
  std::shared_ptr<Command> orphan_;           // tagged, failed to parse; reader only
  std::optional<base::Error> bye_;            // the server said BYE; reader only
  std::string data_type_;   // the type of the untagged response being read; reader only
  bool line_done_ = false;  // the response was skipped to its line end; reader only
  // The reader waits for the first byte of the next response (state lock).
  bool between_responses_ = false;

  // State lock; never held across input or output. Taken after enc_mu_.
  mutable std::mutex mu_;
  imap::ConnState state_ = imap::ConnState::kNone;
  std::optional<imap::CapSet> caps_;
  imap::CapSet enabled_;
  struct CapFetch {
    bool done = false;
  };
  std::shared_ptr<CapFetch> pending_cap_;  // guarded by mu_; waits use ev_cv_
  std::shared_ptr<const SelectedMailbox> mailbox_;
  uint64_t cmd_tag_ = 0;
  std::deque<std::shared_ptr<Command>> pending_cmds_;
  std::map<std::string, std::string, std::less<>> wire_names_;
  struct ContReq {
    std::shared_ptr<imapwire::ContinuationRequest> req;
    Command* owner;
  };
  std::deque<ContReq> cont_reqs_;
  bool closed_ = false;

  struct StopState {
    std::stop_source source;
    std::mutex mu;
    std::optional<base::Error> cause;
  };
  std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
  base::Context::AfterFuncHandle watch_;
  base::TaskSet tasks_;  // capability fetches
  std::thread reader_;

  friend base::Result<std::unique_ptr<Client>> DialStartTLS(const base::Context&, std::string_view,
                                                            const Options*);
  friend base::Result<std::unique_ptr<Client>> DialInsecure(const base::Context&, std::string_view,
                                                            const Options*);
  friend base::Result<std::unique_ptr<Client>> DialTLS(const base::Context&, std::string_view,
                                                       const Options*);
};

template <class T>
std::shared_ptr<T> Client::FindPendingCmd() {
  for (const auto& cmd : pending_cmds_)
    if (auto t = std::dynamic_pointer_cast<T>(cmd)) return t;
  return nullptr;
}

// The dialers. `ctx` bounds the connect and TLS handshake (together with
// Options::DialTimeout) and stays tied to the connection: when it ends, the
// connection closes. The TLS peer is verified (Options::TLSConfig; the
// server name defaults to the host of `address`).
//
// Plain TCP: only for tests and explicit settings.
base::Result<std::unique_ptr<Client>> DialInsecure(const base::Context& ctx,
                                                   std::string_view address,
                                                   const Options* options = nullptr);
// TLS from the first byte (RFC 8314), ALPN "imap" unless the settings list
// protocols.
base::Result<std::unique_ptr<Client>> DialTLS(const base::Context& ctx, std::string_view address,
                                              const Options* options = nullptr);
// TCP, then STARTTLS. An address without a port fails before connecting.
base::Result<std::unique_ptr<Client>> DialStartTLS(const base::Context& ctx,
                                                   std::string_view address,
                                                   const Options* options = nullptr);
// STARTTLS on an open TCP connection. A server that greets with PREAUTH is
// refused ("imapclient: server sent PREAUTH on unencrypted connection").
base::Result<std::unique_ptr<Client>> NewStartTLS(std::shared_ptr<netconn::TCPConn> conn,
                                                  const Options* options);

}  // namespace varlo::imapclient
