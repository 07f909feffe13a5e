// The IMAP wire encoder: writes one command line (the command grammar of
// RFC 3501 and RFC 9051) into the connection's buffered output, one element
// per call, each call returning the encoder so calls chain; CRLF ends the
// line and flushes it.
//
// The encoder chooses how text goes on the wire (quoted or literal) and, for
// a literal, whether the server's "+" must be awaited (a synchronizing
// literal, through a ContinuationRequest) or the data may follow at once
// (LITERAL+ / LITERAL-, RFC 7888).
//
// The first failure is kept: every later element is dropped and CRLF reports
// it without flushing, so a line that cannot be written never reaches the
// server in part (the caller then closes the connection, whose output buffer
// still holds the unfinished line).
//
// Thread-safety: used by one thread at a time, the one holding the
// connection's write lock. ContinuationRequest is shared between the writer
// and the connection's reader task and is thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/imap/internal/imapwire/bufio.h"
#include "internal/imap/internal/imapwire/decoder.h"
#include "internal/imap/names.h"
#include "internal/imap/numset.h"

namespace varlo::imapwire {

inline const base::Error ErrContinuationCancelled =
    base::Error::New("imapwire: continuation request cancelled");

// A one-shot hand-over between a writer waiting to send a synchronizing
// literal and the reader task that receives the server's "+". Finished
// exactly once, by Done or by Cancel.
class ContinuationRequest {
 public:
  // Blocks until finished; the continuation text, or the cancellation error.
  base::Result<std::string> Wait();
  void Done(std::string text);
  // Records `err`, or ErrContinuationCancelled when none is given.
  void Cancel(std::optional<base::Error> err = std::nullopt);

 private:
  void Finish(std::string text, std::optional<base::Error> err);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string text_;
  std::optional<base::Error> err_;
};

std::shared_ptr<ContinuationRequest> NewContinuationRequest();

// The sink for one literal's content.
class LiteralSink {
 public:
  virtual ~LiteralSink() = default;
  // All of `data`, or nothing and an error.
  virtual base::Status Write(std::string_view data) = 0;
  // Ends the literal; fails when bytes are still owed.
  virtual base::Status Close() = 0;
};

class Encoder;

// Writes the items of a list begun with Encoder::BeginList.
class ListEncoder {
 public:
  // Writes the separator before every item but the first; write the item
  // through the returned encoder.
  Encoder& Item();
  void End();

 private:
  friend class Encoder;
  explicit ListEncoder(Encoder* enc) : enc_(enc) {}
  Encoder* enc_;
  int n_ = 0;
};

class Encoder {
 public:
  // Quoted strings may hold UTF-8 and mailbox names go out as UTF-8
  // (IMAP4rev2 or UTF8=ACCEPT enabled).
  bool QuotedUTF8 = false;
  // Non-synchronizing literals up to 4096 bytes (LITERAL-, implied by
  // LITERAL+ and IMAP4rev2).
  bool LiteralMinus = false;
  // Non-synchronizing literals of any size (LITERAL+).
  bool LiteralPlus = false;
  // Supplies a request registered for the current command whenever a
  // synchronizing literal must be sent.
  std::function<std::shared_ptr<ContinuationRequest>()> NewContinuationRequest;
  // The form in which the server sent a mailbox name, when that differs
  // from the encoding Mailbox would write (a server that lists raw UTF-8
  // without UTF8=ACCEPT): the name is written as sent, so the command
  // addresses exactly the listed mailbox. Unset or nullopt: encoded.
  std::function<std::optional<std::string>(std::string_view name)> WireMailbox;

  // `w` must outlive the encoder.
  Encoder(BufWriter* w, ConnSide side);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  const std::optional<base::Error>& Err() const { return err_; }

  Encoder& Atom(std::string_view s);
  Encoder& Text(std::string_view s);
  Encoder& SP();
  Encoder& Special(char c);
  Encoder& NIL();
  Encoder& Number(uint32_t v);
  Encoder& UID(imap::UID uid);
  Encoder& Number64(int64_t v);
  Encoder& ModSeq(uint64_t v);
  // DQUOTE, the text with "\" before every DQUOTE and backslash, DQUOTE.
  Encoder& Quoted(std::string_view s);
  // Quoted when it may be (at most 4096 bytes, no NUL/CR/LF, ASCII unless
  // QuotedUTF8), else a literal.
  Encoder& String(std::string_view s);
  Encoder& Mailbox(std::string_view name);
  // An empty set (other than the search-result marker) is refused.
  Encoder& NumSet(const imap::NumSet& set);
  Encoder& Flag(const imap::Flag& flag);
  Encoder& MailboxAttr(const imap::MailboxAttr& attr);
  // "(", item(0) ... item(count-1) separated by spaces, ")".
  Encoder& List(size_t count, const std::function<void(size_t)>& item);
  ListEncoder BeginList();

  // A literal header and, once the server allows it, a sink owed exactly
  // `size` bytes. With `req` the line is flushed and the request awaited
  // first; a cancelled request gives a sink that fails every write.
  std::unique_ptr<LiteralSink> Literal(int64_t size,
                                       std::shared_ptr<ContinuationRequest> req = nullptr);

  // Ends the line. Returns the stored error without flushing, else the
  // flush's failure (returned, not stored).
  base::Status CRLF();

 private:
  friend class LiteralWriter;
  void Write(std::string_view s);
  void SetErr(const base::Error& err);
  void StringLiteral(std::string_view s);

  BufWriter* w_;
  ConnSide side_;
  std::optional<base::Error> err_;
  bool literal_ = false;
};

}  // namespace varlo::imapwire
