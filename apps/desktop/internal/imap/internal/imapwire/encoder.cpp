/*
 * Turns command elements into bytes in the buffered output. The element methods all pass through
 * Encoder::Write, which drops them once an error is stored and refuses them while a literal is
 * open. A literal takes another path: Literal writes the header, waits for the reader task when a
 * request is given, and hands out a sink that writes straight to the buffer until Close reopens
 * the encoder. For a synchronizing literal the writing thread therefore blocks until another
 * thread calls Done or Cancel.
 */
#include "internal/imap/internal/imapwire/encoder.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/bug.h"
#include "internal/imap/internal/utf7/utf7.h"

namespace varlo::imapwire {

// ---- ContinuationRequest ----

std::shared_ptr<ContinuationRequest> NewContinuationRequest() {
  return std::make_shared<ContinuationRequest>();
}

base::Result<std::string> ContinuationRequest::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers a request finished before Wait is called as well as spurious wakeups.
  cv_.wait(lock, [this] { return done_; });
  if (err_) return *err_;
  return text_;
}

void ContinuationRequest::Finish(std::string text, std::optional<base::Error> err) {
  {
    std::lock_guard lock(mu_);
    // The check is made under the lock, so of two racing calls one is sure to see the other's
    // result.
    if (done_) imap::Bug("imapwire: continuation request finished twice");
    text_ = std::move(text);
    err_ = std::move(err);
    done_ = true;
  }
  // Notifying after the lock is released lets the woken writer take it at once.
  cv_.notify_all();
}

void ContinuationRequest::Done(std::string text) { Finish(std::move(text), std::nullopt); }

// An error is stored even when the caller gives none; otherwise Wait would report success with
// empty text.
void ContinuationRequest::Cancel(std::optional<base::Error> err) {
  Finish({}, err ? std::move(err) : std::optional<base::Error>(ErrContinuationCancelled));
}

// ---- literal sinks ----

namespace {

// Stands in for a sink when the header could not be sent, so callers get a usable object and meet
// the error on their first Write or Close.
class ErrorWriter : public LiteralSink {
 public:
  explicit ErrorWriter(base::Error err) : err_(std::move(err)) {}
  base::Status Write(std::string_view) override { return err_; }
  base::Status Close() override { return err_; }

 private:
  base::Error err_;
};

}  // namespace

// Counts down the bytes still owed. It writes to the buffer directly because Encoder::Write
// refuses while literal_ is set.
class LiteralWriter : public LiteralSink {
 public:
  LiteralWriter(Encoder* enc, int64_t n) : enc_(enc), n_(n) {}

  base::Status Write(std::string_view data) override {
    // Checked before anything is written, so data that is too long adds no bytes. With 3 bytes
    // owed, a write of 4 fails and still leaves 3 owed.
    if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(n_)) {
      return base::Error::New("wrote too many bytes in literal");
    }
    if (base::Status st = enc_->w_->Write(data); !st) return st;
    n_ -= static_cast<int64_t>(data.size());
    return base::Ok();
  }

  base::Status Close() override {
    // Other elements are accepted again from here, even when the literal was short; that error
    // goes to the caller and is not stored here.
    enc_->literal_ = false;
    if (n_ > 0) return base::Errorf("wrote too few bytes in literal (%v remaining)", n_);
    return base::Ok();
  }

 private:
  Encoder* enc_;
  int64_t n_;
};

// ---- ListEncoder ----

Encoder& ListEncoder::Item() {
  if (n_ > 0) enc_->SP();
  ++n_;
  return *enc_;
}

void ListEncoder::End() {
  // A second End does nothing. Item must not be called after End, since the encoder pointer is
  // gone.
  if (enc_ == nullptr) return;
  enc_->Special(')');
  enc_ = nullptr;
}

// ---- Encoder ----

Encoder::Encoder(BufWriter* w, ConnSide side) : w_(w), side_(side) {}

void Encoder::SetErr(const base::Error& err) {
  // Later errors are mostly consequences of the first, so the first one stays.
  if (!err_) err_ = err;
}

void Encoder::Write(std::string_view s) {
  if (err_) return;
  if (literal_) {
    SetErr(base::Error::New("imapwire: cannot encode while a literal is open"));
    return;
  }
  if (base::Status st = w_->Write(s); !st) SetErr(st.error());
}

Encoder& Encoder::Atom(std::string_view s) {
  Write(s);
  return *this;
}

Encoder& Encoder::Text(std::string_view s) {
  Write(s);
  return *this;
}

Encoder& Encoder::SP() {
  Write(" ");
  return *this;
}

Encoder& Encoder::Special(char c) {
  Write(std::string_view(&c, 1));
  return *this;
}

Encoder& Encoder::NIL() {
  Write("NIL");
  return *this;
}

namespace {
template <class T>
std::string_view ToChars(char (&buf)[24], T v) {
  // 24 bytes hold the longest results, 20 characters for UINT64_MAX or INT64_MIN. The view points
  // into the caller's buffer and must not outlive it.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, res.ptr - buf);
}
}  // namespace

Encoder& Encoder::Number(uint32_t v) {
  char buf[24];
  Write(ToChars(buf, v));
  return *this;
}

Encoder& Encoder::UID(imap::UID uid) { return Number(uid); }

Encoder& Encoder::Number64(int64_t v) {
  char buf[24];
  Write(ToChars(buf, v));
  return *this;
}

Encoder& Encoder::ModSeq(uint64_t v) {
  char buf[24];
  Write(ToChars(buf, v));
  return *this;
}

Encoder& Encoder::Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  Write(q);
  return *this;
}

Encoder& Encoder::String(std::string_view s) {
  bool quotable = s.size() <= 4096;
  for (size_t i = 0; quotable && i < s.size(); ++i) {
    unsigned char c = s[i];
    // The test goes byte by byte, so a single accented letter in UTF-8 makes the whole string a
    // literal unless QuotedUTF8 is set.
    if (c == 0 || c == '\r' || c == '\n' || (c >= 0x80 && !QuotedUTF8)) quotable = false;
  }
  if (quotable) return Quoted(s);
  StringLiteral(s);
  return *this;
}

void Encoder::StringLiteral(std::string_view s) {
  std::shared_ptr<ContinuationRequest> req;
  // A client with only LiteralMinus sends 4096 bytes at once but must wait for the server with
  // 4097. A server never waits.
  bool sync = side_ == ConnSide::kClient && !LiteralPlus && (!LiteralMinus || s.size() > 4096);
  if (sync) {
    if (NewContinuationRequest) req = NewContinuationRequest();
    // Literal takes a missing request to mean that no waiting is needed and would write "+", which
    // this server has not allowed.
    if (!req) {
      SetErr(base::Error::New("imapwire: cannot send synchronizing literal"));
      return;
    }
  }
  std::unique_ptr<LiteralSink> sink = Literal(static_cast<int64_t>(s.size()), std::move(req));
  // A failed flush of the header is only returned through the sink, so it is stored here to stop
  // the rest of the command.
  if (base::Status st = sink->Write(s); !st) {
    SetErr(st.error());
    return;
  }
  if (base::Status st = sink->Close(); !st) SetErr(st.error());
}

Encoder& Encoder::Mailbox(std::string_view name) {
  // INBOX is settled first, so the WireMailbox lookup is never asked for it.
  if (base::EqualFoldAscii(name, "INBOX")) {
    return Atom("INBOX");
  }
  if (WireMailbox) {
    if (std::optional<std::string> wire = WireMailbox(name)) return String(*wire);
  }
  return String(QuotedUTF8 ? utf7::Escape(name) : utf7::Encode(name));
}

Encoder& Encoder::NumSet(const imap::NumSet& set) {
  std::string s = set.String();
  // An empty set would write nothing and leave a gap between two separators.
  if (s.empty()) {
    SetErr(base::Error::New("imapwire: cannot encode empty sequence set"));
    return *this;
  }
  Write(s);
  return *this;
}

namespace {
bool ValidFlag(std::string_view f) {
  if (f.empty()) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    unsigned char c = f[i];
    // A backslash is accepted in the first position only: "\Seen" passes and "a\b" does not.
    if (i == 0 && c == '\\') continue;
    if (!IsAtomChar(c)) return false;
  }
  return true;
}
}  // namespace

Encoder& Encoder::Flag(const imap::Flag& flag) {
  // "\*" needs its own exception because "*" is no atom character.
  if (flag != "\\*" && !ValidFlag(flag)) {
    SetErr(base::Errorf("imapwire: invalid flag %q", flag));
    return *this;
  }
  Write(flag);
  return *this;
}

Encoder& Encoder::MailboxAttr(const imap::MailboxAttr& attr) {
  if (attr.empty() || attr[0] != '\\' || !ValidFlag(attr)) {
    SetErr(base::Errorf("imapwire: invalid mailbox attribute %q", attr));
    return *this;
  }
  Write(attr);
  return *this;
}

Encoder& Encoder::List(size_t count, const std::function<void(size_t)>& item) {
  Special('(');
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) SP();
    item(i);
  }
  Special(')');
  return *this;
}

ListEncoder Encoder::BeginList() {
  Special('(');
  return ListEncoder(this);
}

std::unique_ptr<LiteralSink> Encoder::Literal(int64_t size,
                                              std::shared_ptr<ContinuationRequest> req) {
  if (side_ == ConnSide::kServer && req) {
    imap::Bug("imapwire: sync must be nil on a server-side Encoder.Literal");
  }
  Special('{');
  Number64(size);
  // Five bytes are announced as {5+} by a client that does not wait, and as {5} by a server or by
  // a client that does.
  if (!req && side_ == ConnSide::kClient) Special('+');
  Special('}');
  // Nothing of the content may go out behind a line that already failed.
  if (err_) return std::make_unique<ErrorWriter>(*err_);
  if (req) {
    // The server must see the header before it can answer "+".
    if (base::Status st = CRLF(); !st) return std::make_unique<ErrorWriter>(st.error());
    // CRLF has flushed the header by now. Waiting with it still in the buffer would never end, as
    // the server would have nothing to answer.
    base::Result<std::string> text = req->Wait();
    if (!text) {
      SetErr(text.error());
      return std::make_unique<ErrorWriter>(text.error());
    }
  } else {
    // No flush is needed here, so header and content can leave together.
    Write("\r\n");
    if (err_) return std::make_unique<ErrorWriter>(*err_);
  }
  // Set only after the header is written, since Write would refuse the header itself otherwise.
  literal_ = true;
  return std::make_unique<LiteralWriter>(this, size);
}

base::Status Encoder::CRLF() {
  Write("\r\n");
  if (err_) return *err_;
  return w_->Flush();
}

}  // namespace varlo::imapwire
