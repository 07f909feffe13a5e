/*
 * Decodes the elements of IMAP responses from a BufReader: atoms, strings, literals, numbers,
 * number sets and mailbox names. Plain methods return false when an element is not there, while
 * the Expect forms also store an error; the first stored error stays and stops further reads.
 * Single bytes go through ReadByte, and longer runs are taken from the buffered view, with
 * read_bytes_ kept in step for the size limit. A literal blocks the decoder until its reader has
 * reported the end or is detached. After a syntax error SkipResponse can clear the failure and
 * move to the next response.
 */
#include "internal/imap/internal/imapwire/decoder.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/bug.h"
#include "internal/imap/internal/utf7/utf7.h"

namespace varlo::imapwire {

namespace wire_internal {
namespace {
// Precomputes one flag per byte value for each character class. For example, ']' ends an atom but
// may appear in an astring, and '*' is accepted only in number sets. Bytes from 0xA0 up count as
// atom characters, so unencoded 8-bit text is not cut there.
CharTables MakeTables() {
  CharTables t;
  for (int c = 0; c < 256; ++c) {
    bool atom = true;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) atom = false;
    switch (c) {
      case '(':
      case ')':
      case '{':
      case ' ':
      case '%':
      case '*':
      case '"':
      case '\\':
      case ']':
        atom = false;
        break;
      default:
        break;
    }
    t.atom[c] = atom;
    t.astring[c] = atom || c == ']';
    t.numset[c] = atom || c == '*';
    t.digit[c] = c >= '0' && c <= '9';
  }
  return t;
}
}  // namespace
const CharTables kChars = MakeTables();
}  // namespace wire_internal

namespace {

using wire_internal::kChars;

const base::Error ErrMaxSize = base::Error::Wrap("imapwire: max size exceeded", {ErrTooLarge});
const base::Error ErrLiteralOpen =
    base::Error::New("imapwire: cannot decode while a literal is open");
const base::Error ErrLiteralOrphaned =
    base::Error::New("imapwire: literal read after its connection was closed");

// The text is built first because the message is then moved into the typed value.
// ClassifyResponseError relies on both the type and the "imapwire:" prefix.
base::Error ExpectError(std::string message) {
  std::string text = "imapwire: " + message;
  return base::Error::Typed(std::move(text), DecoderExpectError{std::move(message)});
}

}  // namespace

NumKind NumSetKind(const imap::NumSet& set) {
  if (dynamic_cast<const imap::SeqSet*>(&set)) return NumKind::kSeq;
  if (dynamic_cast<const imap::UIDSet*>(&set)) return NumKind::kUID;
  imap::Bug("imap: invalid NumSet type");
}

// ---- LiteralReader ----

LiteralReader::LiteralReader(std::string text)
    : size_(static_cast<int64_t>(text.size())),
      remaining_(static_cast<int64_t>(text.size())),
      text_(std::move(text)) {}

LiteralReader::~LiteralReader() {
  // The literal stays open (the decoder refuses to read on) but the decoder
  // must not point at a reader that is gone.
  if (dec_ != nullptr && dec_->open_literal_ == this) dec_->open_literal_ = nullptr;
}

// Lets the decoder read again. Content still unread is not skipped here; when Literal refuses a
// size it notes that size in refused_literal_ so that SkipResponse can drop the bytes.
void LiteralReader::Detach() {
  if (dec_ != nullptr) {
    dec_->literal_ = false;
    if (dec_->open_literal_ == this) dec_->open_literal_ = nullptr;
    dec_ = nullptr;
  }
}

// The decoder is released by the read that returns 0, not by the one that delivers the last byte.
// For a 3-byte literal the first call may give 3, but only the next call clears literal_, so
// callers must read until 0.
base::Result<size_t> LiteralReader::Read(std::span<char> buf) {
  if (failed_) return *failed_;
  if (remaining_ <= 0) {
    Detach();
    return size_t{0};
  }
  if (buf.empty()) return size_t{0};
  // Without this cut a large buffer would also take the bytes after the literal, which belong to
  // the decoder.
  if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(remaining_)) {
    buf = buf.first(static_cast<size_t>(remaining_));
  }
  // Checked after remaining_, so a literal that was read completely still ends normally once its
  // decoder is gone.
  if (orphaned_) return ErrLiteralOrphaned;
  if (dec_ == nullptr) {
    if (text_pos_ >= text_.size()) return size_t{0};  // detached early
    size_t n = std::min(buf.size(), text_.size() - text_pos_);
    std::copy_n(text_.data() + text_pos_, n, buf.data());
    text_pos_ += n;
    remaining_ -= static_cast<int64_t>(n);
    return n;
  }
  base::Result<size_t> n = dec_->r_->Read(buf);
  if (!n || *n == 0) {
    // A failed or ended connection inside the literal: the reader of the
    // value and the decoder both get the real cause, and a short value never
    // looks complete.
    base::Error err = n ? ErrUnexpectedEOF : n.error();
    // Must come before Detach, which clears dec_.
    dec_->SetInputErr(err);
    remaining_ = 0;
    Detach();
    failed_ = err;
    return err;
  }
  remaining_ -= static_cast<int64_t>(*n);
  return *n;
}

// ---- Decoder ----

Decoder::Decoder(BufReader* r, ConnSide side) : r_(r), side_(side) {}

Decoder::~Decoder() {
  // A reader handed out for a literal may outlive its connection; it then
  // fails instead of reading through a decoder that is gone.
  if (open_literal_ != nullptr) {
    open_literal_->dec_ = nullptr;
    open_literal_->orphaned_ = true;
  }
}

// A plain method such as Atom can return false without storing anything; the general message
// covers that case.
base::Error Decoder::Failure() const {
  if (err_) return *err_;
  return ExpectError("malformed input");
}

// The first error wins because later ones are usually its consequences. The input mark belongs to
// that first error, and SkipResponse and ClassifyResponseError depend on it.
void Decoder::SetErr(const base::Error& err, bool from_input) {
  if (err_) return;
  err_ = err;
  err_from_input_ = from_input;
}

// An end of input in the middle of an element means the data was cut off, so the clean ErrEOF must
// not reach the caller.
void Decoder::SetInputErr(const base::Error& err) {
  SetErr(base::Is(err, ErrEOF) ? ErrUnexpectedEOF : err, true);
}

bool Decoder::ReadByte(unsigned char* c) {
  // Once a failure is stored nothing more is consumed: every element after
  // it fails, so no reader can mistake the rest of a broken response for
  // valid data.
  if (err_) return false;
  if (OverSize()) {
    SetErr(ErrMaxSize);
    return false;
  }
  // Marks that the decoder is no longer just behind a line end; CRLF sets the flag again, and
  // DiscardLine uses it.
  crlf_ = false;
  if (literal_) {
    SetErr(ErrLiteralOpen);
    return false;
  }
  base::Result<unsigned char> b = r_->ReadByte();
  if (!b) {
    SetInputErr(b.error());
    return false;
  }
  ++read_bytes_;
  *c = *b;
  return true;
}

// Allowed only directly after a successful ReadByte. The count is taken back too, so a byte that
// is read twice counts once towards the limit.
void Decoder::UnreadByte() {
  if (!r_->UnreadByte()) {
    imap::Bug("imapwire: failed to unread byte: no byte to unread");
  }
  --read_bytes_;
}

bool Decoder::PeekByte(unsigned char* c) {
  if (Fast() && r_->Buffered() > 0) {
    crlf_ = false;  // as a read and an unread would
    *c = static_cast<unsigned char>(r_->BufferedView()[0]);
    return true;
  }
  if (!ReadByte(c)) return false;
  UnreadByte();
  return true;
}

// Asks the buffer directly instead of using PeekByte, so a clean end between responses is not
// stored as a failure. Other errors also give false, so the caller has to look at the stored error
// to tell them from more input.
bool Decoder::IsEOF() {
  if (err_) return false;
  if (literal_) {
    SetErr(ErrLiteralOpen);
    return false;
  }
  base::Result<unsigned char> b = r_->PeekByte();
  if (!b) {
    if (base::Is(b.error(), ErrEOF)) return true;
    SetErr(b.error(), true);
  }
  return false;
}

bool Decoder::ExpectFailed(std::string_view name) {
  std::string msg = "expected ";
  msg += name;
  // Only a byte that is already buffered is quoted, as in: expected number, got "x". Reading more
  // just for the message could block, and with an open literal the next byte would be content.
  if (r_->Buffered() > 0 && !literal_) {
    msg += ", got ";
    msg += base::Quote(r_->BufferedView().substr(0, 1));
  }
  SetErr(ExpectError(std::move(msg)));
  return false;
}

bool Decoder::SpecialSlow(char b) {
  unsigned char c;
  if (!ReadByte(&c)) return false;
  if (c != static_cast<unsigned char>(b)) {
    UnreadByte();
    return false;
  }
  return true;
}

bool Decoder::ExpectSpecial(char b) {
  if (Special(b)) return true;
  const char name[] = {'\'', b, '\''};
  return Expect(false, std::string_view(name, 3));
}

// A space directly before a line end is consumed but does not count as a separator. Without a
// space, a following '(' is accepted and left unread, so a list may directly follow a name.
bool Decoder::SPSlow() {
  if (Special(' ')) {
    unsigned char next;
    if (!PeekByte(&next)) return false;
    return next != '\r' && next != '\n';
  }
  unsigned char next;
  return PeekByte(&next) && next == '(';
}

// Accepts an optional space and an optional CR before the required LF, so both " \r\n" and "\n"
// pass. A space or CR already taken is not put back when the LF is missing.
bool Decoder::CRLF() {
  Special(' ');
  Special('\r');
  if (!Special('\n')) return false;
  crlf_ = true;
  return true;
}

bool Decoder::ExpectCRLF() { return Expect(CRLF(), "CRLF"); }

// A run ends only when a byte outside the class is seen, and that byte is pushed back. If the
// input ends first, the run fails, since "12" could be the start of "123". On failure out stays
// untouched.
bool Decoder::ScanSlow(std::string* out, bool (*test)(unsigned char)) {
  std::string s;
  while (true) {
    unsigned char c;
    if (!ReadByte(&c)) return false;
    if (!test(c)) {
      UnreadByte();
      break;
    }
    s += static_cast<char>(c);
  }
  if (s.empty()) return false;
  *out = std::move(s);
  return true;
}

// The common path of Func: runs through the buffered bytes at once instead
// of a call per byte. Same outcome as ScanSlow.
bool Decoder::Scan(std::string* out, const std::array<bool, 256>& table) {
  // ScanSlow takes a plain function pointer, so the table is recognised by its address and
  // replaced by a lambda without captures. A new table needs its own branch here, or it would be
  // scanned as digits.
  if (!Fast()) {
    const std::array<bool, 256>* t = &table;
    if (t == &kChars.atom) return ScanSlow(out, [](unsigned char c) { return kChars.atom[c]; });
    if (t == &kChars.astring)
      return ScanSlow(out, [](unsigned char c) { return kChars.astring[c]; });
    if (t == &kChars.numset) return ScanSlow(out, [](unsigned char c) { return kChars.numset[c]; });
    return ScanSlow(out, [](unsigned char c) { return kChars.digit[c]; });
  }
  crlf_ = false;
  {
    // Most runs end inside the buffer: no temporary at all.
    std::string_view view = r_->BufferedView();
    size_t n = 0;
    while (n < view.size() && table[static_cast<unsigned char>(view[n])]) ++n;
    // Some byte in the buffer ends the run. If all of them match, the run may go on after a refill
    // and is collected by the loop below.
    if (n < view.size()) {
      if (n == 0) return false;
      out->assign(view.data(), n);
      r_->Consume(n);
      read_bytes_ += static_cast<int64_t>(n);
      return true;
    }
  }
  std::string s;
  while (true) {
    std::string_view view = r_->BufferedView();
    size_t n = 0;
    while (n < view.size() && table[static_cast<unsigned char>(view[n])]) ++n;
    s.append(view.data(), n);
    r_->Consume(n);
    read_bytes_ += static_cast<int64_t>(n);
    if (n < view.size()) break;
    if (OverSize()) {
      SetErr(ErrMaxSize);
      return false;
    }
    if (base::Status st = r_->Fill(); !st) {
      SetInputErr(st.error());
      return false;
    }
  }
  if (s.empty()) return false;
  *out = std::move(s);
  return true;
}

bool Decoder::Func(std::string* out, bool (*test)(unsigned char)) { return ScanSlow(out, test); }

bool Decoder::Atom(std::string* out) { return Scan(out, kChars.atom); }

bool Decoder::ExpectAtom(std::string* out) { return Expect(Atom(out), "atom"); }

bool Decoder::ExpectNIL() {
  std::string atom;
  return ExpectAtom(&atom) && Expect(atom == "NIL", "NIL");
}

// Stops before CR or LF and leaves it for CRLF. An empty line gives false without storing an
// error.
bool Decoder::Text(std::string* out) {
  std::string s;
  while (true) {
    unsigned char c;
    if (!ReadByte(&c)) return false;
    if (c == '\r' || c == '\n') {
      UnreadByte();
      break;
    }
    s += static_cast<char>(c);
  }
  if (s.empty()) return false;
  *out = std::move(s);
  return true;
}

bool Decoder::ExpectText(std::string* out) { return Expect(Text(out), "text"); }

// The wanted byte itself stays unread. A read failure also ends the search, and is visible only in
// the stored error.
void Decoder::DiscardUntilByte(char b) {
  while (true) {
    unsigned char c;
    if (!ReadByte(&c)) return;
    if (c == static_cast<unsigned char>(b)) {
      UnreadByte();
      return;
    }
  }
}

void Decoder::DiscardLine() {
  // The line end is already behind the decoder; reading on would throw away the next response.
  if (crlf_) return;
  std::string ignored;
  Text(&ignored);
  CRLF();
}

// Drops the rest of a response after a syntax or limit error so that the next one can be read. It
// works on the buffer directly, since ReadByte would stop at the size limit. A failed connection
// cannot be skipped, so an error from input is kept.
bool Decoder::SkipResponse() {
  if (err_ && err_from_input_) return false;
  if (literal_) return false;  // a streamed value is still someone's to read
  err_.reset();
  auto skip = [&](int64_t n) {
    char buf[16384];
    while (n > 0) {
      base::Result<size_t> got =
          r_->Read(std::span<char>(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf))));
      if (!got || *got == 0) {
        SetInputErr(got ? ErrUnexpectedEOF : got.error());
        return false;
      }
      n -= static_cast<int64_t>(*got);
    }
    return true;
  };
  // The content of a refused literal comes next on the wire and may hold line ends, so it must go
  // before lines are scanned. The exchange sets the size to 0, so it is dropped only once.
  if (refused_literal_ > 0 && !skip(std::exchange(refused_literal_, 0))) return false;
  // A literal's announcement ("{123}" or "{123+}" at a line end) makes its
  // content part of the response, whatever bytes it holds.
  enum { kText, kDigits, kPlus, kClose, kCR } state = kText;
  int64_t size = 0;
  for (;;) {
    base::Result<unsigned char> b = r_->ReadByte();
    if (!b) {
      SetInputErr(b.error());
      return false;
    }
    unsigned char c = *b;
    bool again = true;
    while (again) {
      again = false;
      switch (state) {
        case kText:
          if (c == '\n') {
            crlf_ = true;
            return true;
          }
          if (c == '{') {
            state = kDigits;
            // -1 means no digit so far, which keeps "{}" from being taken for a literal.
            size = -1;
          }
          break;
        case kDigits:
          // The bound keeps size * 10 far below the int64_t maximum. For "{123}" the size goes
          // from -1 to 1, 12 and 123.
          if (c >= '0' && c <= '9' && size < (int64_t{1} << 50)) {
            size = (size < 0 ? 0 : size * 10) + (c - '0');
          } else if (size >= 0 && (c == '}' || c == '+')) {
            state = c == '}' ? kClose : kPlus;
          } else {
            state = kText;
            // The same byte is examined again as text, because it may end the response or open a
            // new announcement. In "{12{3}" the second '{' abandons 12 and starts the size 3.
            again = true;
          }
          break;
        case kPlus:
          state = c == '}' ? kClose : kText;
          again = state == kText;
          break;
        case kClose:
        case kCR:
          if (c == '\r' && state == kClose) {
            state = kCR;
          } else if (c == '\n') {
            // The response continues after the literal's content, so scanning resumes and only a
            // line end outside an announcement finishes it.
            if (!skip(size)) return false;
            state = kText;
          } else {
            state = kText;
            again = true;
          }
          break;
      }
    }
  }
}

// Reading until 0 is also what releases the decoder for the next element.
bool Decoder::DrainLiteral(imapwire::LiteralReader* lit) {
  char buf[8192];
  while (true) {
    base::Result<size_t> n = lit->Read(buf);
    if (!n) {
      SetErr(n.error(), true);
      return false;
    }
    if (*n == 0) return true;
  }
}

// Tries the value kinds in turn, which works because each is told by its first byte. Lists recurse
// through this method for each element.
bool Decoder::DiscardValue() {
  std::string s;
  if (Quoted(&s)) return true;
  std::unique_ptr<imapwire::LiteralReader> lit;
  bool non_sync = false;
  if (LiteralReader(&lit, &non_sync)) return DrainLiteral(lit.get());
  // A false from LiteralReader can mean another kind of value or a broken announcement; only the
  // latter leaves an error.
  if (err_) return false;
  base::Result<bool> is_list = List([this]() -> base::Status {
    if (!DiscardValue()) return Failure();
    return base::Ok();
  });
  if (!is_list) {
    // The depth limit is only returned by List; keep it, since this
    // function's caller gets no more than false.
    SetErr(is_list.error());
    return false;
  }
  if (*is_list) return true;
  if (Atom(&s)) return true;
  Expect(false, "value");
  return false;
}

namespace {
// Fails on overflow as well as on leftover characters, and writes out only on success.
template <class T>
bool ParseDigits(const std::string& digits, T* out) {
  T v{};
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
  *out = v;
  return true;
}
}  // namespace

bool Decoder::Number(uint32_t* out) {
  std::string digits;
  if (Fast()) {
    // Digits that end inside the buffer are parsed in place.
    std::string_view view = r_->BufferedView();
    size_t n = 0;
    uint64_t v = 0;
    // Eleven digits fit easily in 64 bits, so v cannot overflow. A run of eleven or more digits,
    // or one that reaches the end of the buffer, goes to Scan below.
    while (n < view.size() && n < 11 && kChars.digit[static_cast<unsigned char>(view[n])]) {
      v = v * 10 + static_cast<unsigned>(view[n] - '0');
      ++n;
    }
    if (n < view.size() && n < 11) {
      crlf_ = false;
      if (n == 0) return false;
      r_->Consume(n);
      read_bytes_ += static_cast<int64_t>(n);
      // 4294967296 has ten digits and gets this far. Its digits are already consumed, and
      // ExpectNumber turns the false into an error.
      if (v > UINT32_MAX) return false;
      *out = static_cast<uint32_t>(v);
      return true;
    }
  }
  return Scan(&digits, kChars.digit) && ParseDigits(digits, out);
}

bool Decoder::ExpectNumber(uint32_t* out) { return Expect(Number(out), "number"); }

bool Decoder::Number64(int64_t* out) {
  std::string digits;
  return Scan(&digits, kChars.digit) && ParseDigits(digits, out);
}

bool Decoder::ExpectNumber64(int64_t* out) { return Expect(Number64(out), "number64"); }

bool Decoder::ModSeq(uint64_t* out) {
  std::string digits;
  return Scan(&digits, kChars.digit) && ParseDigits(digits, out);
}

bool Decoder::ExpectModSeq(uint64_t* out) { return Expect(ModSeq(out), "mod-sequence-value"); }

// Accepts "-1" for a size and reports it as 0, since the result is unsigned.
bool Decoder::ExpectBodyFldOctets(uint32_t* out) {
  if (Special('-')) {
    if (!Expect(Special('1'), "-1 (body-fld-octets workaround)")) return false;
    *out = 0;
    return true;
  }
  return ExpectNumber(out);
}

bool Decoder::Quoted(std::string* out) {
  if (!Special('"')) return false;
  std::string s;
  if (!Fast()) {
    while (true) {
      unsigned char c;
      if (!ReadByte(&c)) return false;
      if (c == '"') break;
      // The byte after a backslash is taken as it is, so an escaped quote does not close the
      // string.
      if (c == '\\' && !ReadByte(&c)) return false;
      s += static_cast<char>(c);
    }
    *out = std::move(s);
    return true;
  }
  // Fast path over the buffered bytes; same outcome as the loop above.
  crlf_ = false;
  {
    // A string without escapes that ends inside the buffer: one copy.
    std::string_view view = r_->BufferedView();
    const char* p = view.data();
    const void* quote = std::memchr(p, '"', view.size());
    if (quote != nullptr) {
      size_t n = static_cast<const char*>(quote) - p;
      // With a backslash before it, the quote found may be an escaped one, as in "a\"b". Such
      // strings go to the loop below.
      if (std::memchr(p, '\\', n) == nullptr) {
        out->assign(p, n);
        r_->Consume(n + 1);
        read_bytes_ += static_cast<int64_t>(n + 1);
        return true;
      }
    }
  }
  bool escaped = false;
  while (true) {
    std::string_view view = r_->BufferedView();
    const char* p = view.data();
    const char* end = p + view.size();
    bool closed = false;
    // The backslash was the last byte of the previous buffer, so this first byte is plain content
    // even if it is a quote.
    if (escaped && p < end) {
      s += *p++;
      escaped = false;
    }
    while (p < end) {
      const char* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
      const char* stop = quote ? quote : end;
      // Searches only up to the next quote. When there is no backslash before it, that quote
      // closes the string.
      const char* bs = static_cast<const char*>(std::memchr(p, '\\', stop - p));
      if (bs == nullptr) {
        s.append(p, stop);
        p = stop;
        if (quote != nullptr) {
          ++p;
          closed = true;
        }
        break;
      }
      s.append(p, bs);
      p = bs + 1;
      if (p == end) {
        escaped = true;
        break;
      }
      s += *p++;
    }
    size_t used = p - view.data();
    // Fill does nothing while unread bytes remain, so the used part has to be consumed first.
    // After a closing quote the rest stays for the next element.
    r_->Consume(used);
    read_bytes_ += static_cast<int64_t>(used);
    if (closed) break;
    if (OverSize()) {
      SetErr(ErrMaxSize);
      return false;
    }
    if (base::Status st = r_->Fill(); !st) {
      SetInputErr(st.error());
      return false;
    }
  }
  *out = std::move(s);
  return true;
}

// Reads the announcement, such as "{123}" and a line end, and leaves the content to the returned
// reader. A '+' after the size is accepted only on the server side. Once '{' is taken, a malformed
// rest stores an error.
bool Decoder::LiteralReader(std::unique_ptr<imapwire::LiteralReader>* out, bool* non_sync) {
  if (!Special('{')) return false;
  int64_t size = 0;
  if (!ExpectNumber64(&size)) return false;
  bool ns = false;
  if (side_ == ConnSide::kServer) ns = Special('+');
  if (!ExpectSpecial('}') || !ExpectCRLF()) return false;
  literal_ = true;
  out->reset(new imapwire::LiteralReader(this, size));
  // Reader and decoder point at each other without owning, so whichever is destroyed first can
  // clear the other's pointer.
  open_literal_ = out->get();
  if (non_sync != nullptr) *non_sync = ns;
  return true;
}

base::Result<std::unique_ptr<imapwire::LiteralReader>> Decoder::ExpectLiteralReader(
    bool* non_sync) {
  std::unique_ptr<imapwire::LiteralReader> lit;
  if (!LiteralReader(&lit, non_sync)) {
    Expect(false, "literal");
    return Failure();
  }
  return lit;
}

bool Decoder::Literal(std::string* out) {
  std::unique_ptr<imapwire::LiteralReader> lit;
  bool non_sync = false;
  if (!LiteralReader(&lit, &non_sync)) return false;
  // The announced size is compared with what is left of the limit before any content is read. With
  // MaxSize 1000 and 200 bytes read, a literal of 900 is refused. A MaxSize of 0 sets no limit.
  if (MaxSize > 0 && lit->Size() > MaxSize - read_bytes_) {
    refused_literal_ = lit->Size();
    lit->Detach();
    SetErr(base::Error::Wrap(
        base::Sprintf("imapwire: literal of %d bytes is over the limit", lit->Size()),
        {ErrTooLarge}));
    return false;
  }
  if (CheckBufferedLiteralFunc) {
    if (base::Status st = CheckBufferedLiteralFunc(lit->Size(), non_sync); !st) {
      lit->Detach();
      return false;
    }
  }
  // Grows with the bytes that arrive; the announced size is the server's
  // claim and is never used to size anything.
  std::string s;
  char buf[16384];
  while (true) {
    base::Result<size_t> n = lit->Read(buf);
    if (!n) {
      SetErr(n.error(), true);
      return false;
    }
    if (*n == 0) break;
    s.append(buf, *n);
    // Literal content does not pass through ReadByte, so it is counted here and leaves less room
    // for later values of the response.
    read_bytes_ += static_cast<int64_t>(*n);
  }
  *out = std::move(s);
  return true;
}

// A quoted string that breaks off has stored an error, so Literal cannot then succeed on what
// follows.
bool Decoder::String(std::string* out) { return Quoted(out) || Literal(out); }

bool Decoder::ExpectString(std::string* out) { return Expect(String(out), "string"); }

bool Decoder::ExpectAString(std::string* out) {
  if (Quoted(out) || Literal(out)) return true;
  return Expect(Scan(out, kChars.astring), "ASTRING-CHAR");
}

// NIL and "" both give an empty string here; ExpectNStringReader keeps them apart. Trying the atom
// first is harmless, because neither '"' nor '{' is an atom character.
bool Decoder::ExpectNString(std::string* out) {
  std::string atom;
  if (Atom(&atom)) {
    if (!Expect(atom == "NIL", "nstring")) return false;
    out->clear();
    return true;
  }
  return ExpectString(out);
}

// NIL gives a null reader. A quoted string is already read in full and gets a reader over its own
// copy, so the decoder can go on at once. A literal's reader must be read to its end first.
bool Decoder::ExpectNStringReader(std::unique_ptr<imapwire::LiteralReader>* out, bool* non_sync) {
  std::string s;
  if (Atom(&s)) {
    if (!Expect(s == "NIL", "nstring")) return false;
    out->reset();
    if (non_sync != nullptr) *non_sync = true;
    return true;
  }
  if (Quoted(&s)) {
    out->reset(new imapwire::LiteralReader(std::move(s)));
    if (non_sync != nullptr) *non_sync = true;
    return true;
  }
  if (LiteralReader(out, non_sync)) return true;
  return Expect(false, "nstring");
}

base::Error Decoder::MaxDepthErr() { return base::Error::New("imapwire: exceeded max depth"); }

// INBOX is matched in any case and returned in capitals; other names are decoded from UTF-7. If
// wire is given, it receives the name as it was sent, before either step.
bool Decoder::ExpectMailbox(std::string* out, std::string* wire) {
  std::string name;
  if (!ExpectAString(&name)) return false;
  if (wire != nullptr) *wire = name;
  if (base::EqualFoldAscii(name, "INBOX")) {
    *out = "INBOX";
    return true;
  }
  base::Result<std::string> decoded = utf7::Decode(name);
  if (!decoded) {
    // Stored without the input mark, so a bad name counts as malformed data and not as a lost
    // connection.
    SetErr(decoded.error());
    return false;
  }
  *out = std::move(*decoded);
  return true;
}

bool Decoder::ExpectNumSet(NumKind kind, std::variant<imap::SeqSet, imap::UIDSet>* out) {
  // For "$" the kind is not consulted; the alternative stored is the one SearchRes returns.
  if (Special('$')) {
    *out = imap::SearchRes();
    return true;
  }
  std::string s;
  // The class is wider than a valid set, so "1:x" is scanned whole and ParseSet can name the full
  // bad piece in its error.
  if (!Expect(Scan(&s, kChars.numset), "sequence-set")) return false;
  base::Result<imapnum::Set> set = imapnum::ParseSet(s);
  if (!set) {
    SetErr(set.error());
    return false;
  }
  if (kind == NumKind::kSeq) {
    *out = imap::SeqSet(std::move(*set));
  } else {
    *out = imap::UIDSet(std::move(*set));
  }
  return true;
}

bool Decoder::ExpectUIDSet(imap::UIDSet* out) {
  std::variant<imap::SeqSet, imap::UIDSet> v;
  if (!ExpectNumSet(NumKind::kUID, &v)) return false;
  *out = std::get<imap::UIDSet>(std::move(v));
  return true;
}

}  // namespace varlo::imapwire
