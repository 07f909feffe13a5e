// Commands that change what the server stores: CREATE (with RFC 6154's
// special-use attributes), COPY with UIDPLUS's COPYUID, MOVE (RFC 6851) with
// its COPY + STORE + EXPUNGE fallback, EXPUNGE and UID EXPUNGE with the
// stream of expunged sequence numbers, and APPEND with APPENDUID.
//
// Thread-safety: every operation may be called from any thread except the
// reader's (Move waits inside for a fallback COPY and for the
// capabilities); each command object is consumed by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/time.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/queue.h"
#include "internal/imap/internal/imapwire/encoder.h"
#include "internal/imap/names.h"
#include "internal/imap/numset.h"

namespace varlo::imapclient {

struct CreateOptions {
  std::vector<imap::MailboxAttr> SpecialUse;  // "\Drafts", "\Archive", ...
};

// The COPYUID answer; zero and empty when the server sent none.
struct CopyData {
  uint32_t UIDValidity = 0;
  imap::UIDSet SourceUIDs;
  imap::UIDSet DestUIDs;
};

class CopyCommand final : public Command {
 public:
  // The data comes with the error as well.
  base::Status Wait(CopyData* data);

 private:
  friend class Client;
  CopyData data_;
};

// The COPYUID answer of a MOVE (or of the fallback's COPY).
using MoveData = CopyData;

class ExpungeCommand final : public Command {
 public:
  static constexpr size_t kQueueSize = 128;
  ExpungeCommand() : seq_nums_(kQueueSize) {}

  // The next expunged sequence number as received, or 0 at the end.
  uint32_t Next();
  // Drops the remaining numbers; the command's outcome.
  base::Status Close();
  // The remaining numbers (also when the outcome is an error).
  base::Status Collect(std::vector<uint32_t>* out);

 protected:
  void OnComplete(Client& client, const base::Status& outcome) override { seq_nums_.Close(); }
  void DropAnswers() override {
    while (Next() != 0) {
    }
  }

 private:
  friend class Client;
  BoundedQueue<uint32_t> seq_nums_;
};

class MoveCommand final : public Command {
 public:
  // The COPYUID data when the move (with every fallback step) succeeded.
  base::Status Wait(MoveData* data);

 private:
  friend class Client;
  MoveData data_;
  std::shared_ptr<FetchCommand> store_;      // fallback only
  std::shared_ptr<ExpungeCommand> expunge_;  // fallback only
};

struct AppendOptions {
  std::vector<imap::Flag> Flags;
  base::ZonedTime Time;  // zero: no date
};

// The APPENDUID answer; zero when the server sent none.
struct AppendData {
  uint32_t UID = 0;
  uint32_t UIDValidity = 0;
};

// An APPEND whose message the caller writes: Write the declared number of
// bytes, then Close (always, also after a failed Write: until then no other
// command can be written), then Wait.
class AppendCommand final : public Command {
 public:
  ~AppendCommand() override;
  // All of `data` or nothing ("wrote too many bytes in literal").
  base::Status Write(std::string_view data);
  // Ends the literal and the command line (once). Bytes still owed give
  // "wrote too few bytes in literal (%v remaining)" and close the
  // connection: the server would read the next command as message data.
  base::Status Close();
  base::Status Wait(AppendData* data);

 private:
  friend class Client;
  Client* client_ = nullptr;
  std::optional<Client::CommandEncoder> enc_;
  std::unique_ptr<imapwire::LiteralSink> wc_;
  AppendData data_;
};

}  // namespace varlo::imapclient
