// Reading untagged FETCH answers on the connection's reader thread: the
// message attributes with their envelopes, body structures and body
// sections, Gmail's items, and the hand-over of each message to the
// command it answers.
#include <cctype>
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/imapclient/fetch_internal.h"
#include "internal/imap/imapclient/fetch_reader.h"
#include "internal/imap/internal/readers.h"
#include "internal/imap/internal/utf7/utf7.h"

namespace varlo::imapclient {

using base::Errorf;
using namespace std::chrono_literals;

namespace {

// Replaces the response timeout while a streamed section value is in the caller's hands: the bytes
// then leave the connection at the caller's pace. AwaitFetchValue puts the shorter one back.
constexpr auto kLiteralReadTimeout = 300s;
constexpr auto kResponseReadTimeout = 30s;

// '[' ends a name even where it would pass as an atom character, so "BODY[TEXT]" gives "BODY" and
// leaves the bracket for ReadItem to test.
bool IsMsgAttNameChar(unsigned char c) { return imapwire::IsAtomChar(c) && c != '['; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- Message identifiers ---------------------------------------------------------

namespace {

// Skips white space and (nested) comments.
void SkipCFWS(std::string_view s, size_t& i) {
  // Each round takes one white space character or one whole comment, so "(a) (b) <" stops at '<'.
  // An unterminated comment runs to the end of the string.
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '(') {
      int depth = 0;
      while (i < s.size()) {
        // A backslash hides the next character, so "\)" does not close the comment. With a
        // backslash as the last character i ends one past s.size(), which is why the callers test
        // with < or >= and not for equality.
        if (s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s[i] == '(') depth++;
        // The depth drops only on ')': "(a(b)c)" goes 1, 2, 1, 0, and the 0 ends the comment just
        // past its last parenthesis.
        if (s[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
        ++i;
      }
    } else {
      return;
    }
  }
}

// One "<left@right>" at s[i]; nullopt when malformed.
std::optional<std::string> ParseMsgID(std::string_view s, size_t& i) {
  // For "<a@b> x", end is 4, id is "a@b", and i stops at 'x' so that ParseMsgIDList can go on from
  // there. The result comes without its angle brackets.
  SkipCFWS(s, i);
  if (i >= s.size() || s[i] != '<') return std::nullopt;
  size_t end = s.find('>', i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view id = s.substr(i + 1, end - i - 1);
  size_t at = id.rfind('@');
  // The last '@' divides the two sides, and neither may be empty: "@b", "a@" and "ab" are all
  // refused.
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return std::nullopt;
  for (char c : id)
    if (c == ' ' || c == '\t' || c == '<' || static_cast<unsigned char>(c) < 0x20)
      return std::nullopt;
  i = end + 1;
  SkipCFWS(s, i);
  return std::string(id);
}

}  // namespace

// Stops at the first malformed identifier and keeps those before it: "<a@b> junk <c@d>" gives just
// "a@b". Each success moves i past a '>', so the loop ends.
std::vector<std::string> ParseMsgIDList(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  SkipCFWS(s, i);
  while (i < s.size()) {
    std::optional<std::string> id = ParseMsgID(s, i);
    if (!id) break;
    out.push_back(std::move(*id));
  }
  return out;
}

// Empty when the string is empty or does not begin with a well-formed identifier; text after the
// first one is ignored.
std::string ParseMsgIDFirst(std::string_view s) {
  size_t i = 0;
  return ParseMsgID(s, i).value_or("");
}

// ---- Readers -----------------------------------------------------------------------

FetchReader::FetchReader(imapwire::Decoder& dec, TextDecoder decode)
    : dec_(dec), decode_(std::move(decode)) {}

// To be called right after a decoder call has failed: it returns the failure the decoder holds, so
// the readers need no messages of their own for syntax errors.
base::Status FetchReader::Fail() { return dec_.Failure(); }

// Reads the numeric path at the start of a section: "1.2]" gives {1, 2} with the flag false,
// "1.2.HEADER" gives {1, 2} with the flag true. The dot is consumed by then, so the flag is the
// caller's sign that a specifier must follow.
base::Result<std::vector<int>> FetchReader::ReadSectionPart(bool* ends_with_dot) {
  std::vector<int> part;
  *ends_with_dot = false;
  uint32_t n = 0;
  // No leading number is no error: "[]" and "[TEXT]" have an empty path.
  if (!dec_.Number(&n)) return part;
  part.push_back(static_cast<int>(n));
  while (dec_.Special('.')) {
    if (!dec_.Number(&n)) {
      *ends_with_dot = true;
      return part;
    }
    part.push_back(static_cast<int>(n));
  }
  return part;
}

base::Result<std::vector<std::string>> FetchReader::ReadHeaderList() {
  std::vector<std::string> names;
  base::Status st = dec_.ExpectList([&]() -> base::Status {
    std::string name;
    if (!dec_.ExpectAString(&name)) return Fail();
    names.push_back(std::move(name));
    return base::Ok();
  });
  if (!st) return st.error();
  return names;
}

// Starts after the '[', which ReadItem has already taken, and also reads the ']' and the offset.
// "1.HEADER.FIELDS (SUBJECT)]<0>" gives Part {1}, Specifier "HEADER", HeaderFields {"SUBJECT"} and
// a Partial with offset 0.
base::Result<imap::FetchItemBodySection> FetchReader::ReadSectionSpec() {
  auto read = [&]() -> base::Result<imap::FetchItemBodySection> {
    imap::FetchItemBodySection s;
    bool dot = false;
    s.Part = TRY(ReadSectionPart(&dot));
    std::string specifier;
    // Without a path the specifier is optional, so a failed Atom is ignored and leaves it empty,
    // as for "[]". After "1." it is required, and after a plain "1" there is none to read.
    if (s.Part.empty()) {
      dec_.Atom(&specifier);
    } else if (dot) {
      if (!dec_.ExpectAtom(&specifier)) return Fail().error();
    }
    specifier = base::ToUpperAscii(specifier);
    if (specifier == "HEADER.FIELDS" || specifier == "HEADER.FIELDS.NOT") {
      if (!dec_.ExpectSP()) return Fail().error();
      std::vector<std::string> list = TRY(ReadHeaderList());
      (specifier == "HEADER.FIELDS" ? s.HeaderFields : s.HeaderFieldsNot) = std::move(list);
      // The FIELDS variants are told apart by which of the two lists is filled, so the specifier
      // itself is cut back to "HEADER".
      specifier = "HEADER";
    }
    s.Specifier = specifier;
    if (!dec_.ExpectSpecial(']')) return Fail().error();
    if (dec_.Special('<')) {
      int64_t off = 0;
      if (!dec_.ExpectNumber64(&off) || !dec_.ExpectSpecial('>')) return Fail().error();
      // An answer names just the offset where its bytes start, not the length that was asked for,
      // so the second value is 0.
      s.Partial = imap::SectionPartial{off, 0};
    }
    return s;
  };
  // Reading inside a lambda lets one place add the context to whichever step failed; several
  // readers below do the same.
  auto s = read();
  if (!s) return Errorf("in section-spec: %w", s.error());
  return s;
}

base::Result<std::vector<int>> FetchReader::ReadBinaryPart() {
  if (!dec_.ExpectSpecial('[')) return Fail().error();
  bool dot = false;
  std::vector<int> part = TRY(ReadSectionPart(&dot));
  // Binary sections have numeric paths and no specifier, so "[1.]" is refused where
  // ReadSectionSpec would go on to read a name. "[]" gives an empty path.
  if (dot) return base::Error::New("in section-binary: expected number after dot");
  if (!dec_.ExpectSpecial(']')) return Fail().error();
  return part;
}

// Entries are not filtered: the group markers that IMAP sends as addresses with a NIL host come
// out as entries too.
base::Result<std::vector<imap::Address>> FetchReader::ReadAddressList() {
  std::vector<imap::Address> out;
  base::Status st = dec_.ExpectNList([&]() -> base::Status {
    auto read = [&]() -> base::Status {
      imap::Address a;
      std::string route;
      // The route is read to keep the position in the four-field address and then dropped.
      if (!dec_.ExpectSpecial('(') || !dec_.ExpectNString(&a.Name) || !dec_.ExpectSP() ||
          !dec_.ExpectNString(&route) || !dec_.ExpectSP() || !dec_.ExpectNString(&a.Mailbox) ||
          !dec_.ExpectSP() || !dec_.ExpectNString(&a.Host) || !dec_.ExpectSpecial(')'))
        return Fail();
      // Only the display name goes through the text decoder; mailbox and host stay as sent.
      a.Name = decode_(a.Name);
      out.push_back(std::move(a));
      return base::Ok();
    };
    if (base::Status s = read(); !s) return Errorf("in address: %w", s.error());
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

base::Result<imap::Envelope> FetchReader::ReadEnvelope() {
  imap::Envelope env;
  std::string date, in_reply_to, message_id;
  if (!dec_.ExpectSpecial('(') || !dec_.ExpectNString(&date) || !dec_.ExpectSP() ||
      !dec_.ExpectNString(&env.Subject) || !dec_.ExpectSP())
    return Fail().error();
  // A date that cannot be parsed leaves env.Date at its default instead of failing the answer,
  // since one badly written message must not end the whole FETCH.
  if (!date.empty()) {
    if (auto t = base::ParseRFC5322Date(date)) env.Date = *t;
  }
  env.Subject = decode_(env.Subject);
  // The order of this table is the order on the wire. Swapping two rows would still parse, but
  // would put the addresses in the wrong fields.
  struct {
    const char* name;
    std::vector<imap::Address>* list;
  } lists[] = {{"env-from", &env.From}, {"env-sender", &env.Sender}, {"env-reply-to", &env.ReplyTo},
               {"env-to", &env.To},     {"env-cc", &env.Cc},         {"env-bcc", &env.Bcc}};
  for (auto& l : lists) {
    auto addrs = ReadAddressList();
    if (!addrs) return Errorf("in %v: %w", l.name, addrs.error());
    *l.list = std::move(*addrs);
    // Also needed after the last list, because in-reply-to follows it.
    if (!dec_.ExpectSP()) return Fail().error();
  }
  if (!dec_.ExpectNString(&in_reply_to) || !dec_.ExpectSP() || !dec_.ExpectNString(&message_id) ||
      !dec_.ExpectSpecial(')'))
    return Fail().error();
  // Both fields are copied from message headers, so malformed identifiers shorten or empty the
  // result and are not errors.
  env.InReplyTo = ParseMsgIDList(in_reply_to);
  env.MessageID = ParseMsgIDFirst(message_id);
  return env;
}

// The list is flat, with names and values in turn, and key carries the state between callbacks:
// set means a value is due. ("CHARSET" "UTF-8") gives {"charset": "UTF-8"}. Names are lower-cased,
// so "Name" and "NAME" are one entry and the later value wins.
base::Result<std::map<std::string, std::string>> FetchReader::ReadBodyFldParam() {
  std::map<std::string, std::string> params;
  std::optional<std::string> key;
  base::Status st = dec_.ExpectNList([&]() -> base::Status {
    std::string s;
    if (!dec_.ExpectString(&s)) return Fail();
    if (!key) {
      if (!s.empty()) key = base::ToLowerAscii(s);
    } else {
      params[*key] = decode_(s);
      key.reset();
    }
    return base::Ok();
  });
  if (!st) return Errorf("in body-fld-param: %w", st.error());
  // An odd number of strings leaves a name waiting; this is an error, not a parameter with an
  // empty value.
  if (key) return base::Error::New("in body-fld-param: key without value");
  return params;
}

base::Result<std::optional<imap::BodyStructureDisposition>> FetchReader::ReadBodyFldDsp() {
  std::string atom;
  // NIL is tried first as an atom. A disposition starts with '(', which is no atom character, so
  // the attempt leaves it for the code below; an atom other than NIL is an error.
  if (dec_.Atom(&atom)) {
    if (!dec_.Expect(base::ToUpperAscii(atom) == "NIL", "NIL")) return Fail().error();
    return std::optional<imap::BodyStructureDisposition>();
  }
  imap::BodyStructureDisposition d;
  if (!dec_.ExpectSpecial('(') || !dec_.ExpectString(&d.Value) || !dec_.ExpectSP())
    return Fail().error();
  d.Params = TRY(ReadBodyFldParam());
  if (!dec_.ExpectSpecial(')')) return Fail().error();
  return std::optional<imap::BodyStructureDisposition>(std::move(d));
}

base::Result<std::vector<std::string>> FetchReader::ReadBodyFldLang() {
  std::vector<std::string> langs;
  // The language comes as a list or as a single string. List reports false without failing when no
  // list starts here, and then "en" gives {"en"} and NIL an empty vector.
  auto is_list = dec_.List([&]() -> base::Status {
    std::string s;
    if (!dec_.ExpectString(&s)) return Fail();
    langs.push_back(std::move(s));
    return base::Ok();
  });
  if (!is_list) return is_list.error();
  if (*is_list) return langs;
  std::string s;
  if (!dec_.ExpectNString(&s)) return Fail().error();
  if (!s.empty()) langs.push_back(std::move(s));
  return langs;
}

// The tail shared by single-part and multipart extensions. A server may stop after the disposition
// or the language; a missing space marks that end, and the outputs not reached keep what they
// held.
base::Status FetchReader::ReadBodyExtDspLangLoc(std::optional<imap::BodyStructureDisposition>* dsp,
                                                std::vector<std::string>* lang,
                                                std::string* location) {
  auto d = ReadBodyFldDsp();
  if (!d) return Errorf("in body-fld-dsp: %w", d.error());
  *dsp = std::move(*d);
  if (!dec_.SP()) return base::Ok();
  auto l = ReadBodyFldLang();
  if (!l) return Errorf("in body-fld-lang: %w", l.error());
  *lang = std::move(*l);
  if (!dec_.SP()) return base::Ok();
  if (!dec_.ExpectNString(location)) return Fail();
  return base::Ok();
}

base::Status FetchReader::ReadBodyExt1Part(imap::BodyStructureSinglePartExt* ext) {
  auto read = [&]() -> base::Status {
    // The MD5 value is read to get past it and is not kept.
    std::string md5;
    if (!dec_.ExpectNString(&md5)) return Fail();
    if (!dec_.SP()) return base::Ok();
    return ReadBodyExtDspLangLoc(&ext->Disposition, &ext->Language, &ext->Location);
  };
  if (base::Status st = read(); !st) return Errorf("in body-ext-1part: %w", st.error());
  return base::Ok();
}

base::Status FetchReader::ReadBodyExtMPart(imap::BodyStructureMultiPartExt* ext) {
  auto read = [&]() -> base::Status {
    ext->Params = TRY(ReadBodyFldParam());
    if (!dec_.SP()) return base::Ok();
    return ReadBodyExtDspLangLoc(&ext->Disposition, &ext->Language, &ext->Location);
  };
  if (base::Status st = read(); !st) return Errorf("in body-ext-mpart: %w", st.error());
  return base::Ok();
}

base::Result<std::shared_ptr<const imap::BodyStructure>> FetchReader::ReadBodyType1Part(
    std::string type) {
  // ReadBody has already taken the '(' and the type, and takes the ')' afterwards. For "TEXT"
  // "PLAIN" NIL NIL NIL "7BIT" 120 4, this reads from the subtype on and gives Size 120 and
  // NumLines 4.
  auto part = std::make_shared<imap::BodyStructureSinglePart>();
  part->Type = std::move(type);
  std::string desc, encoding;
  if (!dec_.ExpectSP() || !dec_.ExpectString(&part->Subtype) || !dec_.ExpectSP())
    return Fail().error();
  part->Params = TRY(ReadBodyFldParam());
  if (!dec_.ExpectSP() || !dec_.ExpectNString(&part->ID) || !dec_.ExpectSP() ||
      !dec_.ExpectNString(&desc) || !dec_.ExpectSP() || !dec_.ExpectNString(&encoding) ||
      !dec_.ExpectSP() || !dec_.ExpectBodyFldOctets(&part->Size))
    return Fail().error();
  part->Description = decode_(desc);
  // A missing encoding becomes MIME's default, so callers need not treat an empty one as a case of
  // its own.
  part->Encoding = encoding.empty() ? "7bit" : encoding;
  // The size may be the last field. A text part that ends here is accepted and has its Text unset.
  if (!dec_.SP()) return std::shared_ptr<const imap::BodyStructure>(std::move(part));
  std::string lt = base::ToLowerAscii(part->Type), ls = base::ToLowerAscii(part->Subtype);
  // The space just taken leads straight to the extension fields for most types. Message and text
  // parts have fields of their own first, so they need another space before extensions and set
  // ext_next from it.
  bool ext_next = true;
  if (lt == "message" && (ls == "rfc822" || ls == "global")) {
    imap::BodyStructureMessageRFC822 msg;
    msg.Envelope = TRY(ReadEnvelope());
    if (!dec_.ExpectSP()) return Fail().error();
    // A message part contains a whole body, so this recursion counts towards ReadBody's depth
    // limit too.
    msg.BodyStructure = TRY(ReadBody());
    if (!dec_.ExpectSP() || !dec_.ExpectNumber64(&msg.NumLines)) return Fail().error();
    part->MessageRFC822 = std::move(msg);
    ext_next = dec_.SP();
  } else if (lt == "text") {
    imap::BodyStructureText text;
    if (!dec_.ExpectNumber64(&text.NumLines)) return Fail().error();
    part->Text = text;
    ext_next = dec_.SP();
  }
  if (ext_next) {
    imap::BodyStructureSinglePartExt ext;
    TRY(ReadBodyExt1Part(&ext));
    part->Extended = std::move(ext);
  }
  return std::shared_ptr<const imap::BodyStructure>(std::move(part));
}

// ReadBody comes here when no string follows its '('. Children are read until a space and a
// string, the subtype, follow one: (...)(...) "MIXED" gives two children.
base::Result<std::shared_ptr<const imap::BodyStructure>> FetchReader::ReadBodyTypeMPart() {
  auto mp = std::make_shared<imap::BodyStructureMultiPart>();
  for (;;) {
    mp->Children.push_back(TRY(ReadBody()));
    if (dec_.SP()) {
      std::string subtype;
      if (dec_.String(&subtype)) {
        mp->Subtype = std::move(subtype);
        break;
      }
      // String returns false both for a failed read and for a value of another kind. Without an
      // error the space merely stood between two children, and the loop reads the next one.
      if (dec_.Err()) return Fail().error();
    }
  }
  if (dec_.SP()) {
    imap::BodyStructureMultiPartExt ext;
    TRY(ReadBodyExtMPart(&ext));
    mp->Extended = std::move(ext);
  }
  return std::shared_ptr<const imap::BodyStructure>(std::move(mp));
}

base::Result<std::shared_ptr<const imap::BodyStructure>> FetchReader::ReadBody() {
  // ReadBody calls itself through multiparts and embedded messages; the limit keeps deep nesting
  // in an answer from exhausting the stack.
  if (++depth_ > kMaxBodyDepth) return base::Error::New("imapwire: exceeded max depth");
  // Undoes the count on every return from here on, so that depth_ measures nesting: many siblings
  // at one level do not add up.
  struct Leave {
    int* d;
    ~Leave() { --*d; }
  } leave{&depth_};
  if (!dec_.ExpectSpecial('(')) return Fail().error();
  std::string type;
  std::shared_ptr<const imap::BodyStructure> body;
  if (dec_.String(&type)) {
    auto r = ReadBodyType1Part(std::move(type));
    if (!r) return Errorf("in %v: %w", "body-type-1part", r.error());
    body = std::move(*r);
  } else {
    if (dec_.Err()) return Fail().error();
    auto r = ReadBodyTypeMPart();
    if (!r) return Errorf("in %v: %w", "body-type-mpart", r.error());
    body = std::move(*r);
  }
  // Extension fields beyond those known are skipped, so a server that sends more of them still
  // reaches the ')' expected below.
  while (dec_.SP()) {
    if (!dec_.DiscardValue()) return Fail().error();
  }
  if (!dec_.ExpectSpecial(')')) return Fail().error();
  return body;
}

base::Result<uint64_t> FetchReader::ReadGmailID() {
  std::string digits;
  if (!dec_.ExpectSP() || !dec_.Expect(dec_.Func(&digits, IsDigit), "number"))
    return Fail().error();
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The string holds digits alone, so what fails here is a value above 64 bits:
  // 18446744073709551615 is accepted, 18446744073709551616 is not.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Errorf("imapclient: invalid Gmail id %q: %v", digits,
                  base::Sprintf("strconv.ParseUint: parsing %q: value out of range", digits));
  }
  return v;
}

base::Result<std::vector<std::string>> FetchReader::ReadGmailLabels() {
  std::vector<std::string> labels;
  if (!dec_.ExpectSP()) return Fail().error();
  base::Status st = dec_.ExpectList([&]() -> base::Status {
    // System labels may come as a bare \Inbox. The backslash is taken separately because it is not
    // an atom character, and is then put back in front.
    if (dec_.Special('\\')) {
      std::string atom;
      if (!dec_.ExpectAtom(&atom)) return Fail();
      labels.push_back("\\" + atom);
      return base::Ok();
    }
    std::string raw;
    if (!dec_.ExpectAString(&raw)) return Fail();
    // The same kind of label may also come as a quoted string. It is kept as read, without the
    // decoding that user labels get below.
    if (!raw.empty() && raw[0] == '\\') {
      labels.push_back(std::move(raw));
      return base::Ok();
    }
    // User labels are in the modified UTF-7 of mailbox names: "Entw&APw-rfe" becomes "Entwürfe".
    // One that cannot be decoded fails the answer.
    auto decoded = utf7::Decode(raw);
    if (!decoded) return Errorf("imapclient: invalid Gmail label %q: %v", raw, decoded.error());
    labels.push_back(std::move(*decoded));
    return base::Ok();
  });
  if (!st) return st.error();
  return labels;
}

base::Result<std::optional<FetchItemData>> FetchReader::ReadGmailFetchItem(
    const std::string& name) {
  if (name == "X-GM-MSGID")
    return std::optional<FetchItemData>(FetchItemDataGmailMsgID{TRY(ReadGmailID())});
  if (name == "X-GM-THRID")
    return std::optional<FetchItemData>(FetchItemDataGmailThrID{TRY(ReadGmailID())});
  if (name == "X-GM-LABELS")
    return std::optional<FetchItemData>(FetchItemDataGmailLabels{TRY(ReadGmailLabels())});
  // No value means that the name is not one of these, which ReadItem reports as unsupported; it is
  // different from an error while reading a known item.
  return std::optional<FetchItemData>();
}

// Reads one name and its value. For a section with a value, the bytes are still unread on return:
// out.wire must be read to its end before the decoder is used again, and Literal is left for
// HandleFetch to set. A NIL value leaves out.wire null.
base::Result<FetchReader::Item> FetchReader::ReadItem() {
  std::string name;
  if (!dec_.Expect(dec_.Func(&name, IsMsgAttNameChar), "msg-att name")) return Fail().error();
  name = base::ToUpperAscii(name);
  Item out;
  auto sp = [&]() -> base::Status {
    if (!dec_.ExpectSP()) return Fail();
    return base::Ok();
  };
  if (name == "UID") {
    TRY(sp());
    FetchItemDataUID uid;
    if (!dec_.ExpectUID(&uid.UID)) return Fail().error();
    out.data = uid;
  } else if (name == "FLAGS") {
    TRY(sp());
    out.data = FetchItemDataFlags{TRY(imap::internal::ExpectFlagList(dec_))};
  } else if (name == "MODSEQ") {
    TRY(sp());
    FetchItemDataModSeq m;
    if (!dec_.ExpectSpecial('(') || !dec_.ExpectModSeq(&m.ModSeq) || !dec_.ExpectSpecial(')'))
      return Fail().error();
    out.data = m;
  } else if (name == "ENVELOPE") {
    TRY(sp());
    auto env = ReadEnvelope();
    if (!env) return Errorf("in envelope: %w", env.error());
    out.data = FetchItemDataEnvelope{std::move(*env)};
  } else if (name == "RFC822.SIZE") {
    TRY(sp());
    FetchItemDataRFC822Size s;
    if (!dec_.ExpectNumber64(&s.Size)) return Fail().error();
    out.data = s;
  } else if (name == "BINARY.SIZE") {
    FetchItemDataBinarySectionSize s;
    s.Part = TRY(ReadBinaryPart());
    TRY(sp());
    if (!dec_.ExpectNumber(&s.Size)) return Fail().error();
    out.data = std::move(s);
  } else if (name == "INTERNALDATE") {
    TRY(sp());
    out.data = FetchItemDataInternalDate{TRY(imap::internal::ExpectDateTime(dec_))};
  } else if (name == "BODYSTRUCTURE" || (name == "BODY" && !dec_.Special('['))) {
    // Testing for '[' consumed it if it was there, which sends BODY[...] to the next branch. A
    // false result can also be a failed read, hence this check before going on with a structure.
    if (dec_.Err()) return Fail().error();
    TRY(sp());
    out.data = FetchItemDataBodyStructure{TRY(ReadBody()), name == "BODYSTRUCTURE"};
  } else if (name == "BODY") {
    FetchItemDataBodySection s;
    s.Section = TRY(ReadSectionSpec());
    TRY(sp());
    if (!dec_.ExpectNStringReader(&out.wire, nullptr)) return Fail().error();
    out.data = std::move(s);
  } else if (name == "BINARY") {
    FetchItemDataBinarySection s;
    s.Section.Part = TRY(ReadBinaryPart());
    TRY(sp());
    // Binary data may come as a literal marked with '~'. The mark is optional here, so the result
    // is not checked.
    dec_.Special('~');
    if (!dec_.ExpectNStringReader(&out.wire, nullptr)) return Fail().error();
    out.data = std::move(s);
  } else {
    std::optional<FetchItemData> gmail = TRY(ReadGmailFetchItem(name));
    // An unknown name fails the whole answer; it is not skipped.
    if (!gmail) return Errorf("unsupported msg-att name: %q", name);
    out.data = std::move(*gmail);
  }
  return out;
}

// ---- The answer and its hand-over ---------------------------------------------------

bool Client::PendingUIDFetch() {
  // The connection's state lock guards the list of pending commands, which other threads may
  // change.
  std::lock_guard l(mu_);
  for (const auto& cmd : pending_cmds_)
    if (auto fc = std::dynamic_pointer_cast<FetchCommand>(cmd); fc && fc->uid_) return true;
  return false;
}

// Gives the message to the first pending command that asks for its number and has not had it yet.
// With two commands waiting for UID 7, the first answer goes to the earlier one, the second to the
// later, and a third gives false. An error means that the client stopped.
base::Result<bool> Client::DeliverFetch(const std::shared_ptr<FetchMessageData>& msg,
                                        uint32_t uid) {
  std::shared_ptr<FetchCommand> target;
  {
    std::lock_guard l(mu_);
    for (const auto& cmd : pending_cmds_) {
      auto fc = std::dynamic_pointer_cast<FetchCommand>(cmd);
      if (!fc) continue;
      if (fc->uid_) {
        // A UID of 0 means that none has been read, so such a message cannot match a UID command.
        if (uid != 0 && fc->num_set_.Contains(uid) && !fc->recv_uid_set_.Contains(uid)) {
          // Recorded under the same lock as the test, so that a repeated answer for this number
          // goes on to another command or to none.
          fc->recv_uid_set_.AddNum(uid);
          target = fc;
          break;
        }
      } else if (msg->SeqNum != 0 && fc->num_set_.Contains(msg->SeqNum) &&
                 !fc->recv_seq_set_.Contains(msg->SeqNum)) {
        fc->recv_seq_set_.AddNum(msg->SeqNum);
        target = fc;
        break;
      }
    }
  }
  if (!target) return false;
  // Done after the state lock is released: the push waits while the command's queue is full, and
  // holding the lock meanwhile would block whatever else needs it.
  if (!target->msgs_.Push(msg, StopToken())) return StopCause();
  return true;
}

// Makes the Literal that the caller will see. Just the streamed kind gets a release, which is how
// HandleFetch knows that it has to wait.
base::Result<Client::FetchValue> Client::OpenFetchValue(
    std::unique_ptr<imapwire::LiteralReader> wire, bool streaming) {
  FetchValue v;
  if (!dec_.LiteralOpen()) {
    v.literal = std::move(wire);  // a quoted string, served from memory
  } else if (!streaming) {
    // Nobody is reading this message yet, so the value is copied to free the connection for the
    // next item. The size cap applies to each value by itself, and exceeding it ends the answer
    // with an error.
    std::string bytes;
    TRY(fetch_internal::ReadAll(*wire, &bytes, options_.MaxHeldBodySize));
    v.literal = std::make_shared<imapwire::LiteralReader>(std::move(bytes));
  } else {
    v.release = std::make_shared<fetch_internal::LiteralRelease>();
    v.literal = std::make_shared<fetch_internal::FetchLiteralReader>(std::move(wire), v.release);
  }
  return v;
}

// Blocks the reader thread while the caller has the connection. The decoder must not be touched
// between handing over a streamed value and the return from here.
base::Status Client::AwaitFetchValue(fetch_internal::LiteralRelease& release) {
  std::unique_ptr<imapwire::LiteralReader> unread;
  if (!release.Wait(StopToken(), &unread)) return StopCause();
  // A value the caller dropped unread is consumed here.
  if (unread) TRY(fetch_internal::ReadAll(*unread, nullptr));
  // Restored after the leftover bytes are consumed, so that reading them still has the longer
  // limit.
  SetReadTimeout(kResponseReadTimeout);
  return base::Ok();
}

// Reads one answer and routes it. A short answer without section values is kept until its end, so
// a UID in any position counts; a section value or the 33rd item forces the decision earlier.
// Message and items are handed over in the order they were read.
base::Status Client::HandleFetch(uint32_t seq_num) {
  auto msg = std::make_shared<FetchMessageData>(seq_num);
  uint32_t uid = 0;
  // Undecided: not yet handed over; holding: kept in memory until the UID
  // names the command; streaming: a command takes the items as they come;
  // unsolicited: no command asked, the whole answer goes to the callback.
  enum class Mode { kUndecided, kHolding, kStreaming, kUnsolicited } mode = Mode::kUndecided;
  std::vector<FetchItemData> held;
  auto hand_over = [&]() -> base::Status {
    bool delivered = TRY(DeliverFetch(msg, uid));
    if (delivered) {
      mode = Mode::kStreaming;
    } else {
      mode = Mode::kUnsolicited;
      // The callback runs on this same thread once the answer is complete, so nothing empties the
      // queue before then; with a limit, a push could wait forever.
      msg->items_.Unbound();
    }
    // Held items go in before any later item is pushed directly, which keeps the server's order.
    if (!held.empty() && !msg->items_.PushAll(held.begin(), held.end(), StopToken()))
      return StopCause();
    held.clear();
    return base::Ok();
  };

  FetchReader reader(dec_, [this](const std::string& s) { return DecodeText(s).first; });
  size_t count = 0;
  base::Status st = dec_.ExpectList([&]() -> base::Status {
    FetchReader::Item item = TRY(reader.ReadItem());
    // Noted before the checks below, so the item that brings the UID already ends the holding
    // itself.
    if (auto* u = std::get_if<FetchItemDataUID>(&item.data); u && u->UID != 0) uid = u->UID;
    ++count;
    bool has_value = item.wire != nullptr;
    if (mode == Mode::kHolding && uid != 0) TRY(hand_over());
    // Decided before the value is opened, because the mode determines whether it is streamed or
    // copied.
    if (mode == Mode::kUndecided && (count > FetchMessageData::kQueueSize || has_value)) {
      // Before its UID, a UID FETCH answer cannot be matched: keep its items
      // until the UID arrives rather than lose the message.
      if (uid == 0 && PendingUIDFetch()) {
        mode = Mode::kHolding;
      } else {
        TRY(hand_over());
      }
    }
    std::shared_ptr<fetch_internal::LiteralRelease> release;
    if (item.wire) {
      FetchValue v = TRY(OpenFetchValue(std::move(item.wire), mode == Mode::kStreaming));
      if (auto* s = std::get_if<FetchItemDataBodySection>(&item.data)) s->Literal = v.literal;
      if (auto* s = std::get_if<FetchItemDataBinarySection>(&item.data)) s->Literal = v.literal;
      // Only the release outlives this block. The reference in v ends here, so once the caller
      // drops the item, the literal's destructor runs and fires the release. Keeping a reference
      // during AwaitFetchValue would leave this thread waiting for a value that the caller has
      // given up.
      release = std::move(v.release);
    }
    if (mode == Mode::kUndecided || mode == Mode::kHolding) {
      held.push_back(std::move(item.data));
      return base::Ok();
    }
    // Set before the push, since the caller can start reading as soon as the item is in the queue.
    if (release) SetReadTimeout(kLiteralReadTimeout);
    if (!msg->items_.Push(std::move(item.data), StopToken())) return StopCause();
    if (release) return AwaitFetchValue(*release);
    return base::Ok();
  });
  // Whatever the outcome, the message is handed over with what was read
  // and ended, so no caller waits for more of it.
  if (mode == Mode::kUndecided || mode == Mode::kHolding) {
    // The end of the answer decides with whatever UID is known; with none, a command by sequence
    // number can still match. An earlier read error is kept over one from the hand-over.
    if (base::Status h = hand_over(); !h && st) st = h.error();
  }
  // Must come before the callback below, whose loop over Next would otherwise wait on this very
  // thread for an end that cannot arrive.
  msg->items_.Close();
  if (mode == Mode::kUnsolicited && st) {
    // On this thread, in the server's order with every other unsolicited
    // answer.
    if (options_.UnilateralDataHandler.Fetch) options_.UnilateralDataHandler.Fetch(msg);
  }
  // Drops what the handler left untaken, or the whole message when there is no handler or the read
  // failed.
  if (mode == Mode::kUnsolicited) msg->Drain();
  return st;
}

}  // namespace varlo::imapclient
