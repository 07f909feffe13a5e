// The IMAP wire decoder: a pull parser over the server's byte stream (the
// response grammar of RFC 3501 and RFC 9051 with the extensions the client
// understands). The reader task and the response readers call one operation
// per grammar element and branch on the results; there is no tokenizer and no
// look-ahead beyond one pushed-back byte.
//
// Most elements have two forms. The optional form (SP, Atom, Number, Quoted,
// List, ...) returns false when the element is not there, normally consuming
// nothing and recording nothing. The Expect form requires the element and
// records a syntax error (a DecoderExpectError, "imapwire: expected ...") when
// it is missing. The first error is kept (Err); once one is kept every later
// read fails too, so a caller that gets false from an Expect operation just
// abandons the response and reports Err.
//
// Literals: Literal reads a literal's content into memory, growing with the
// bytes that actually arrive (never sized from the announced length).
// LiteralReader hands the content out as a stream read straight from the
// connection into the caller's buffer; while it is open the decoder refuses
// to read, so it must be read (or drained) to its end first.
//
// Thread-safety: a decoder belongs to one connection's reader task. The one
// exception is a streamed literal: another thread may read it while the
// reader task waits for it to end, and must not touch the decoder otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/imap/internal/imapwire/bufio.h"
#include "internal/imap/literal.h"
#include "internal/imap/numset.h"

namespace varlo::imapwire {

enum class ConnSide { kClient = 1, kServer = 2 };

// The kind of number set a response carries.
enum class NumKind { kSeq = 1, kUID = 2 };
NumKind NumSetKind(const imap::NumSet& set);

// The payload of a syntax error: something other than what the grammar
// expects. The error's text is "imapwire: " followed by Message.
struct DecoderExpectError {
  std::string Message;
};

// The limit of MaxSize: what the server sent is refused, the connection
// itself is fine (SkipResponse goes on after it).
inline const base::Error ErrTooLarge = base::Error::New("imapwire: response too large");

namespace wire_internal {
struct CharTables {
  std::array<bool, 256> atom{}, astring{}, numset{}, digit{};
};
extern const CharTables kChars;
}  // namespace wire_internal

// Every byte except ( ) { SP % * DQUOTE \ ] and the C0/C1 controls and DEL
// (0x00-0x1F, 0x7F-0x9F).
inline bool IsAtomChar(unsigned char c) { return wire_internal::kChars.atom[c]; }

class Decoder;

// One literal's content, read from the connection (or, for a quoted string
// handed out as a stream, from memory). Size() is the announced length; Read
// gives 0 once the content has ended, and that read releases the decoder. A
// connection that fails or ends inside the content fails the read (and every
// later one) with that cause, ErrUnexpectedEOF for an early end. A reader may outlive its decoder;
// it then fails every read.
class LiteralReader final : public imap::LiteralReader {
 public:
  // A reader over an in-memory text, belonging to no decoder.
  explicit LiteralReader(std::string text);
  ~LiteralReader() override;

  int64_t Size() const override { return size_; }
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  friend class Decoder;
  LiteralReader(Decoder* dec, int64_t size) : dec_(dec), size_(size), remaining_(size) {}
  void Detach();

  Decoder* dec_ = nullptr;
  bool orphaned_ = false;  // the decoder went away with the literal open
  std::optional<base::Error> failed_;
  int64_t size_ = 0;
  int64_t remaining_ = 0;
  std::string text_;
  size_t text_pos_ = 0;
};

class Decoder {
 public:
  // Asked before Literal reads a literal into memory; an error refuses it
  // (the content stays unread, nothing is stored).
  std::function<base::Status(int64_t size, bool non_sync)> CheckBufferedLiteralFunc;
  // When positive, reading fails with "imapwire: max size exceeded" once more
  // bytes than this have been consumed (ReadBytes), and Literal refuses a
  // literal announced beyond it before reading any of it (SkipResponse then
  // drops its content). Both errors wrap ErrTooLarge. 0: no limit.
  int64_t MaxSize = 0;

  // `r` must outlive the decoder.
  Decoder(BufReader* r, ConnSide side);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The stored (first) error.
  const std::optional<base::Error>& Err() const { return err_; }
  // The stored error, for callers that got false from an Expect operation;
  // a generic syntax error when (by a caller's mistake) none is stored.
  base::Error Failure() const;
  // The stored error came from the byte source (the network, its time-outs,
  // its end) rather than from what the bytes said.
  bool ErrFromInput() const { return err_from_input_; }
  // A streamed literal is still open.
  bool LiteralOpen() const { return literal_; }
  // The last element read was a line end.
  bool AtLineEnd() const { return crlf_; }
  // Bytes consumed through the decoder, with the content of literals read
  // into memory (Literal); streamed literal contents are not counted.
  int64_t ReadBytes() const { return read_bytes_; }

  // True when the input ends cleanly here (between responses).
  bool IsEOF();
  // Records "expected <name>[, got <next byte>]" when ok is false.
  bool Expect(bool ok, std::string_view name) { return ok || ExpectFailed(name); }

  bool Special(char b) {
    // The common case inline: the byte is buffered and nothing is amiss.
    if (Fast() && r_->Buffered() > 0) {
      crlf_ = false;
      if (r_->BufferedView()[0] != b) return false;
      r_->Consume(1);
      ++read_bytes_;
      return true;
    }
    return SpecialSlow(b);
  }
  bool ExpectSpecial(char b);
  // A separator; also true (consuming nothing) before "(", false for a
  // space that ends a line.
  bool SP() {
    if (Fast() && r_->Buffered() > 1) {
      std::string_view v = r_->BufferedView();
      crlf_ = false;
      if (v[0] == ' ') {
        r_->Consume(1);
        ++read_bytes_;
        return v[1] != '\r' && v[1] != '\n';
      }
      return v[0] == '(';
    }
    return SPSlow();
  }
  bool ExpectSP() { return SP() || Expect(false, "SP"); }
  // [SP] [CR] LF.
  bool CRLF();
  bool ExpectCRLF();

  // The longest non-empty run of bytes passing `test`.
  bool Func(std::string* out, bool (*test)(unsigned char));
  bool Atom(std::string* out);
  bool ExpectAtom(std::string* out);
  bool ExpectNIL();
  // Every byte up to the next CR or LF; false when that is empty.
  bool Text(std::string* out);
  bool ExpectText(std::string* out);
  void DiscardUntilByte(char b);
  // Skips the rest of the line and its end, unless a line end was just read.
  void DiscardLine();
  // Drops the rest of the current response, up to and including its line
  // end, with the content of every literal on the way (held nowhere), and
  // clears a failure that came from what the bytes said (a syntax error, a
  // limit), so that reading goes on with the next response. False when the
  // input itself failed (that failure stays).
  bool SkipResponse();
  // Skips one string, list or atom.
  bool DiscardValue();

  bool Number(uint32_t* out);
  bool ExpectNumber(uint32_t* out);
  bool Number64(int64_t* out);
  bool ExpectNumber64(int64_t* out);
  bool ModSeq(uint64_t* out);
  bool ExpectModSeq(uint64_t* out);
  bool ExpectUID(imap::UID* out) { return ExpectNumber(out); }
  // A number, or -1 (sent by some servers) read as 0.
  bool ExpectBodyFldOctets(uint32_t* out);

  bool Quoted(std::string* out);
  bool Literal(std::string* out);
  bool String(std::string* out);
  bool ExpectString(std::string* out);
  bool ExpectAString(std::string* out);
  // NIL gives "".
  bool ExpectNString(std::string* out);
  // NIL gives a null reader; a quoted string a reader over its text.
  bool ExpectNStringReader(std::unique_ptr<imapwire::LiteralReader>* out, bool* non_sync);
  // A literal header; the content is left for the returned reader. False
  // without consuming anything when no "{" is next.
  bool LiteralReader(std::unique_ptr<imapwire::LiteralReader>* out, bool* non_sync);
  base::Result<std::unique_ptr<imapwire::LiteralReader>> ExpectLiteralReader(
      bool* non_sync = nullptr);

  // A parenthesised list, calling `item` (returning base::Status) once per
  // item. false (and no error) when no "(" is next. Lists nest at most 999
  // deep ("imapwire: exceeded max depth", returned, not stored).
  template <class F>
  base::Result<bool> List(F&& item);
  template <class F>
  base::Status ExpectList(F&& item);
  // NIL (an absent list) or a list.
  template <class F>
  base::Status ExpectNList(F&& item);

  // An astring; "INBOX" in any case gives "INBOX", any other name is
  // decoded from modified UTF-7. `wire` (when not null) gets the name as
  // sent.
  bool ExpectMailbox(std::string* out, std::string* wire = nullptr);
  // "$" gives the search-result marker whatever the kind.
  bool ExpectNumSet(NumKind kind, std::variant<imap::SeqSet, imap::UIDSet>* out);
  bool ExpectUIDSet(imap::UIDSet* out);

 private:
  friend class imapwire::LiteralReader;
  static constexpr int kMaxListDepth = 1000;

  // No failure stored, no limit, no literal open: elements may be read
  // straight from the buffered bytes.
  bool Fast() const { return !err_ && !literal_ && !OverSize(); }
  bool OverSize() const { return MaxSize > 0 && read_bytes_ > MaxSize; }
  bool ReadByte(unsigned char* c);
  bool SpecialSlow(char b);
  bool ExpectFailed(std::string_view name);
  bool SPSlow();
  void UnreadByte();
  bool PeekByte(unsigned char* c);
  bool Scan(std::string* out, const std::array<bool, 256>& table);
  bool ScanSlow(std::string* out, bool (*test)(unsigned char));
  void SetErr(const base::Error& err, bool from_input = false);
  void SetInputErr(const base::Error& err);
  base::Error MaxDepthErr();
  bool DrainLiteral(imapwire::LiteralReader* lit);

  BufReader* r_;
  imapwire::LiteralReader* open_literal_ = nullptr;
  ConnSide side_;
  std::optional<base::Error> err_;
  bool err_from_input_ = false;
  bool literal_ = false;
  bool crlf_ = false;
  int64_t refused_literal_ = 0;  // content of a refused literal, still unread
  int list_depth_ = 0;
  int64_t read_bytes_ = 0;
};

template <class F>
base::Result<bool> Decoder::List(F&& item) {
  if (!Special('(')) return false;
  if (Special(')')) return true;
  ++list_depth_;
  struct Leave {
    int* depth;
    ~Leave() { --*depth; }
  } leave{&list_depth_};
  if (list_depth_ >= kMaxListDepth) return MaxDepthErr();
  while (true) {
    base::Status st = item();
    if (!st) return st.error();
    if (Special(')')) return true;
    if (!ExpectSP()) return Failure();
  }
}

template <class F>
base::Status Decoder::ExpectList(F&& item) {
  base::Result<bool> is_list = List(std::forward<F>(item));
  if (!is_list) return is_list.error();
  if (!*is_list) {
    Expect(false, "(");
    return Failure();
  }
  return base::Ok();
}

template <class F>
base::Status Decoder::ExpectNList(F&& item) {
  std::string atom;
  if (Atom(&atom)) {
    if (!Expect(atom == "NIL", "NIL")) return Failure();
    return base::Ok();
  }
  return ExpectList(std::forward<F>(item));
}

}  // namespace varlo::imapwire
