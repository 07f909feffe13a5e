// FETCH and UID FETCH (Client::Fetch), and the stream in which their
// answers arrive; STORE and UID STORE answer through the same FetchCommand.
//
// Answers stream while they are still arriving: FetchCommand::Next gives one
// FetchMessageData per untagged FETCH answer, and FetchMessageData::Next its
// items one by one. A body section's bytes are not buffered: its Literal
// reads them straight from the connection, and the connection's reader waits
// until the caller has read (or discarded) them. So a caller that takes a
// message must go on taking its items; Next does that for the previous
// message and item, and Close drains everything. Collect gathers the stream
// into FetchMessageBuffer values for callers that want everything at once.
//
// Memory stays bounded whatever the mailbox size: at most 128 messages wait
// per command and 32 items per message, and section bytes stay on the wire
// until read. A message whose UID comes after a section value in a UID FETCH
// answer is the one exception: its values are held in memory until the UID
// tells which command it belongs to.
//
// Thread-safety: one thread consumes a FetchCommand (and the messages it
// gives) at a time; the connection's reader thread fills them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/queue.h"
#include "internal/imap/literal.h"
#include "internal/imap/numset.h"
#include "internal/imap/types/fetch.h"
#include "internal/imap/types/search.h"

namespace varlo::imapclient {

namespace fetch_internal {
struct LiteralRelease;
}  // namespace fetch_internal

struct FetchItemDataBodySection {
  imap::FetchItemBodySection Section;  // as the answer named it
  // The section's bytes; null when the server sent NIL.
  std::shared_ptr<imap::LiteralReader> Literal;

  // Reads and drops whatever of the value is still unread.
  base::Status Discard();
  // This answer is the one `request` asked for (FindBodySection's rule).
  bool MatchCommand(const imap::FetchItemBodySection& request) const;
};

struct FetchItemDataBinarySection {
  imap::FetchItemBinarySection Section;  // only Part is set
  std::shared_ptr<imap::LiteralReader> Literal;

  base::Status Discard();
  bool MatchCommand(const imap::FetchItemBinarySection& request) const;
};

struct FetchItemDataBinarySectionSize {
  std::vector<int> Part;
  uint32_t Size = 0;

  bool MatchCommand(const imap::FetchItemBinarySectionSize& request) const;
};

struct FetchItemDataFlags {
  std::vector<imap::Flag> Flags;
};
struct FetchItemDataEnvelope {
  imap::Envelope Envelope;
};
struct FetchItemDataInternalDate {
  base::ZonedTime Time;
};
struct FetchItemDataRFC822Size {
  int64_t Size = 0;
};
struct FetchItemDataUID {
  imap::UID UID = 0;
};
struct FetchItemDataBodyStructure {
  std::shared_ptr<const imap::BodyStructure> BodyStructure;
  bool IsExtended = false;  // BODYSTRUCTURE rather than BODY
};
struct FetchItemDataModSeq {
  uint64_t ModSeq = 0;
};
struct FetchItemDataGmailMsgID {
  uint64_t MsgID = 0;
};
struct FetchItemDataGmailThrID {
  uint64_t ThrID = 0;
};
struct FetchItemDataGmailLabels {
  std::vector<std::string> Labels;
};

// One answer item; exactly these kinds exist.
using FetchItemData =
    std::variant<FetchItemDataBodySection, FetchItemDataBinarySection,
                 FetchItemDataBinarySectionSize, FetchItemDataFlags, FetchItemDataEnvelope,
                 FetchItemDataInternalDate, FetchItemDataRFC822Size, FetchItemDataUID,
                 FetchItemDataBodyStructure, FetchItemDataModSeq, FetchItemDataGmailMsgID,
                 FetchItemDataGmailThrID, FetchItemDataGmailLabels>;

struct FetchBodySectionBuffer {
  imap::FetchItemBodySection Section;
  std::string Bytes;  // empty for NIL
};

struct FetchBinarySectionBuffer {
  imap::FetchItemBinarySection Section;
  std::string Bytes;
};

// One message with every item collected; what the server did not send keeps
// its zero value.
struct FetchMessageBuffer {
  uint32_t SeqNum = 0;
  std::vector<imap::Flag> Flags;
  std::optional<imap::Envelope> Envelope;
  base::ZonedTime InternalDate;
  int64_t RFC822Size = 0;
  imap::UID UID = 0;
  std::shared_ptr<const imap::BodyStructure> BodyStructure;
  std::vector<FetchBodySectionBuffer> BodySection;
  std::vector<FetchBinarySectionBuffer> BinarySection;
  std::vector<FetchItemDataBinarySectionSize> BinarySectionSize;
  uint64_t ModSeq = 0;
  uint64_t GmailMsgID = 0;
  uint64_t GmailThrID = 0;
  std::vector<std::string> GmailLabels;

  // The bytes of the first answer matching the request, or null.
  const std::string* FindBodySection(const imap::FetchItemBodySection& section) const;
  const std::string* FindBinarySection(const imap::FetchItemBinarySection& section) const;
  // (size, true), or (0, false) when no answer has that part path.
  std::pair<uint32_t, bool> FindBinarySectionSize(const std::vector<int>& part) const;
};

// One untagged FETCH answer, streamed item by item.
class FetchMessageData {
 public:
  static constexpr size_t kQueueSize = 32;
  explicit FetchMessageData(uint32_t seq_num) : SeqNum(seq_num), items_(kQueueSize) {}

  const uint32_t SeqNum;

  // The next item, or null at the end of the message. The item stays valid
  // until the next call; its fields may be moved out. A section value left
  // unread by then is discarded.
  FetchItemData* Next();
  // Every remaining item into `out` (which gets this message's SeqNum). On
  // a failed read of a value the remaining items are dropped and the error
  // returned with what was collected.
  base::Status Collect(FetchMessageBuffer* out);
  // Takes and drops every remaining item.
  void Drain();

 private:
  friend class Client;

  BoundedQueue<FetchItemData> items_;
  std::optional<FetchItemData> prev_;
};

// A connection's fatal error came from a FETCH answer the client could not
// read (one message's data), not from any other malformed answer: fetching
// the other messages again can succeed.
bool IsUnreadableFetch(const base::Error& err);
base::Error MarkUnreadableFetch(const base::Error& err);

// The numbers a FETCH-family command takes answers for: its set, or every
// UID for the saved search result "$", whose members the client cannot know.
imapnum::Set MatchSet(const imap::NumSet& set);

class FetchCommand final : public Command {
 public:
  static constexpr size_t kQueueSize = 128;
  FetchCommand() : msgs_(kQueueSize) {}

  // The next message, or null once the command has completed and every
  // message has been taken. Drains the message returned before.
  std::shared_ptr<FetchMessageData> Next();
  // Drains every remaining message and gives the command's outcome (the
  // same on later calls). Wait does the same.
  base::Status Close();
  // Collects every remaining message. On a message whose value cannot be
  // read, the command is drained and the messages before it come with that
  // error; otherwise every message comes with the command's outcome (also a
  // NO or BAD after some messages).
  base::Status Collect(std::vector<FetchMessageBuffer>* out);

 protected:
  void OnComplete(Client& client, const base::Status& outcome) override { msgs_.Close(); }
  void DropAnswers() override {
    while (Next()) {
    }
  }

 private:
  friend class Client;
  bool uid_ = false;  // the requested set holds UIDs
  imapnum::Set num_set_;
  imapnum::Set recv_seq_set_;  // state lock
  imapnum::Set recv_uid_set_;  // state lock
  BoundedQueue<std::shared_ptr<FetchMessageData>> msgs_;
  std::shared_ptr<FetchMessageData> prev_;
};

}  // namespace varlo::imapclient
