// The FETCH command line, and the caller's side of the stream.
#include "internal/imap/imapclient/fetch.h"

#include <cctype>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/imapclient/fetch_internal.h"

namespace varlo::imapclient {

namespace {
// An empty tag carried inside an error; its type is the whole message, so the check does not
// depend on the error's text.
struct unreadableFetch {};
}  // namespace

bool IsUnreadableFetch(const base::Error& err) { return base::As<unreadableFetch>(err) != nullptr; }

base::Error MarkUnreadableFetch(const base::Error& err) {
  // Wraps both the original error and the tag under the unchanged text, so checks for the original
  // cause still succeed and the message reads as before.
  return base::Error::Wrap(err.text(), {err, base::Error::Typed(err.text(), unreadableFetch{})});
}

namespace fetch_internal {

base::Status ReadAll(imap::LiteralReader& lit, std::string* out, int64_t cap) {
  // Reads the literal to its end in chunks of up to 32 KiB, even with a null `out` or once the cap
  // is passed, because the bytes after it on the connection cannot be parsed until it is consumed.
  // A `cap` of zero or less means no limit. A read error returns at once and leaves in `out` what
  // had been appended.
  char buf[32 * 1024];
  bool over = false;
  for (;;) {
    base::Result<size_t> n = lit.Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (out && !over) {
      // The test comes before the append, so `out` never grows past the cap. With a cap of 100000
      // and full chunks, three make 98304 bytes and the fourth would make 131072, so the buffer is
      // released and the rest is only read off.
      if (cap > 0 && static_cast<int64_t>(out->size() + *n) > cap) {
        over = true;
        out->clear();
        out->shrink_to_fit();
        continue;
      }
      out->append(buf, *n);
    }
  }
  // Reported only now that the literal is consumed, so the connection can still be used. Wrapping
  // ErrTooLarge lets callers recognise the case.
  if (over) {
    return base::Error::Wrap(base::Sprintf("imapclient: value of %d bytes held in memory is "
                                           "over the limit of %d bytes",
                                           lit.Size(), cap),
                             {imapwire::ErrTooLarge});
  }
  return base::Ok();
}

}  // namespace fetch_internal

namespace {

bool EqualFold(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Letter case is ignored, as header names have none that matters, but the order must agree.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!base::EqualFoldAscii(a[i], b[i])) return false;
  return true;
}

bool PartialsMatch(const std::optional<imap::SectionPartial>& a,
                   const std::optional<imap::SectionPartial>& b) {
  // The size is not compared because the server's answer gives only the starting offset: a request
  // for <0.1024> comes back as <0>. A partial never matches a whole section.
  if (a.has_value() != b.has_value()) return false;
  return !a || a->Offset == b->Offset;
}

bool MatchBodySection(const imap::FetchItemBodySection& req,
                      const imap::FetchItemBodySection& got) {
  // Peek is left out on purpose: BODY.PEEK[...] is answered as BODY[...], so comparing it would
  // make every peeking request miss its answer.
  return req.Specifier == got.Specifier && req.Part == got.Part &&
         EqualFold(req.HeaderFields, got.HeaderFields) &&
         EqualFold(req.HeaderFieldsNot, got.HeaderFieldsNot) &&
         PartialsMatch(req.Partial, got.Partial);
}

void DiscardItem(FetchItemData& item) {
  // Only these two kinds of item carry a literal that must be read off the connection; the others
  // are already decoded.
  if (auto* s = std::get_if<FetchItemDataBodySection>(&item)) (void)s->Discard();
  if (auto* s = std::get_if<FetchItemDataBinarySection>(&item)) (void)s->Discard();
}

void WriteSectionPart(imapwire::Encoder& enc, const std::vector<int>& part) {
  // {1, 2} is written as "1.2"; an empty part writes nothing and means the whole message.
  for (size_t i = 0; i < part.size(); ++i) {
    if (i > 0) enc.Special('.');
    enc.Number(static_cast<uint32_t>(part[i]));
  }
}

void WriteSectionPartial(imapwire::Encoder& enc, const std::optional<imap::SectionPartial>& p) {
  if (!p) return;
  // Offset 0 and size 1024 give "<0.1024>".
  enc.Special('<').Number64(p->Offset).Special('.').Number64(p->Size).Special('>');
}

void WriteHeaderList(imapwire::Encoder& enc, const std::vector<std::string>& names) {
  enc.List(names.size(), [&](size_t i) { enc.String(names[i]); });
}

void WriteBodySection(imapwire::Encoder& enc, const imap::FetchItemBodySection& s) {
  enc.Atom(s.Peek ? "BODY.PEEK[" : "BODY[");
  WriteSectionPart(enc, s.Part);
  // The dot is needed only between a part and a specifier: "1.2.HEADER", but "1.2" or "HEADER"
  // alone. With both empty the result is "BODY[]", the whole message.
  if (!s.Part.empty() && !s.Specifier.empty()) enc.Special('.');
  enc.Atom(s.Specifier);
  // Header names are written only along with a specifier. If both lists are filled, HeaderFields
  // wins and HeaderFieldsNot is ignored.
  if (!s.Specifier.empty() && !s.HeaderFields.empty()) {
    enc.Atom(".FIELDS").SP();
    WriteHeaderList(enc, s.HeaderFields);
  } else if (!s.Specifier.empty() && !s.HeaderFieldsNot.empty()) {
    enc.Atom(".FIELDS.NOT").SP();
    WriteHeaderList(enc, s.HeaderFieldsNot);
  }
  enc.Special(']');
  WriteSectionPartial(enc, s.Partial);
}

void WriteFetchItems(imapwire::Encoder& enc, bool uid_fetch, const imap::FetchOptions& o) {
  imapwire::ListEncoder list = enc.BeginList();
  // A UID FETCH lists UID even if the caller did not ask for it.
  if (o.UID || uid_fetch) list.Item().Atom("UID");
  if (o.BodyStructure) list.Item().Atom(o.BodyStructure->Extended ? "BODYSTRUCTURE" : "BODY");
  if (o.Envelope) list.Item().Atom("ENVELOPE");
  if (o.Flags) list.Item().Atom("FLAGS");
  if (o.InternalDate) list.Item().Atom("INTERNALDATE");
  if (o.RFC822Size) list.Item().Atom("RFC822.SIZE");
  if (o.ModSeq) list.Item().Atom("MODSEQ");
  if (o.GmailMsgID) list.Item().Atom("X-GM-MSGID");
  if (o.GmailThrID) list.Item().Atom("X-GM-THRID");
  if (o.GmailLabels) list.Item().Atom("X-GM-LABELS");
  for (const auto& s : o.BodySection) WriteBodySection(list.Item(), s);
  for (const auto& s : o.BinarySection) {
    imapwire::Encoder& e = list.Item();
    e.Atom(s.Peek ? "BINARY.PEEK[" : "BINARY[");
    WriteSectionPart(e, s.Part);
    e.Special(']');
    WriteSectionPartial(e, s.Partial);
  }
  for (const auto& s : o.BinarySectionSize) {
    imapwire::Encoder& e = list.Item();
    e.Atom("BINARY.SIZE[");
    WriteSectionPart(e, s.Part);
    e.Special(']');
  }
  list.End();
  // CHANGEDSINCE is a modifier of the command and not an item, so it follows the closed list in
  // parentheses of its own. Zero means no such condition.
  if (o.ChangedSince != 0) {
    enc.SP().Special('(').Atom("CHANGEDSINCE").SP().ModSeq(o.ChangedSince).Special(')');
  }
}

}  // namespace

// ---- Items -------------------------------------------------------------------

base::Status FetchItemDataBodySection::Discard() {
  if (!Literal) return base::Ok();
  return fetch_internal::ReadAll(*Literal, nullptr);
}

bool FetchItemDataBodySection::MatchCommand(const imap::FetchItemBodySection& request) const {
  return MatchBodySection(request, Section);
}

base::Status FetchItemDataBinarySection::Discard() {
  if (!Literal) return base::Ok();
  return fetch_internal::ReadAll(*Literal, nullptr);
}

bool FetchItemDataBinarySection::MatchCommand(const imap::FetchItemBinarySection& request) const {
  // Only the part decides; the Peek and Partial of the request are not compared.
  return request.Part == Section.Part;
}

bool FetchItemDataBinarySectionSize::MatchCommand(
    const imap::FetchItemBinarySectionSize& request) const {
  return request.Part == Part;
}

// ---- Collected messages --------------------------------------------------------

const std::string* FetchMessageBuffer::FindBodySection(
    const imap::FetchItemBodySection& section) const {
  // The first match wins. The pointer leads into this buffer, so it lasts only as long as the
  // buffer and its section vector stay unchanged.
  for (const auto& s : BodySection)
    if (MatchBodySection(section, s.Section)) return &s.Bytes;
  return nullptr;
}

const std::string* FetchMessageBuffer::FindBinarySection(
    const imap::FetchItemBinarySection& section) const {
  for (const auto& s : BinarySection)
    if (s.Section.Part == section.Part) return &s.Bytes;
  return nullptr;
}

std::pair<uint32_t, bool> FetchMessageBuffer::FindBinarySectionSize(
    const std::vector<int>& part) const {
  for (const auto& s : BinarySectionSize)
    if (s.Part == part) return {s.Size, true};
  // The flag tells a missing section from one whose size is 0.
  return {0, false};
}

// ---- Messages ------------------------------------------------------------------

FetchItemData* FetchMessageData::Next() {
  // The previous item's literal must be read off first, since the following item comes after it on
  // the connection. The returned pointer refers to prev_, so it is valid only until the next call,
  // and a literal the caller wants has to be read before then.
  if (prev_) {
    DiscardItem(*prev_);
    prev_.reset();
  }
  prev_ = items_.Pop();
  return prev_ ? &*prev_ : nullptr;
}

void FetchMessageData::Drain() {
  while (Next() != nullptr) {
  }
}

base::Status FetchMessageData::Collect(FetchMessageBuffer* out) {
  out->SeqNum = SeqNum;
  while (FetchItemData* item = Next()) {
    base::Status st = base::Ok();
    // Sections are appended, while for single values such as flags or UID a repeated item
    // overwrites the earlier one. A kind of item without a branch here is skipped silently, so a
    // new kind needs its own branch.
    std::visit(
        [&](auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, FetchItemDataBodySection>) {
            FetchBodySectionBuffer b{it.Section, {}};
            if (it.Literal) st = fetch_internal::ReadAll(*it.Literal, &b.Bytes);
            out->BodySection.push_back(std::move(b));
          } else if constexpr (std::is_same_v<T, FetchItemDataBinarySection>) {
            FetchBinarySectionBuffer b{it.Section, {}};
            if (it.Literal) st = fetch_internal::ReadAll(*it.Literal, &b.Bytes);
            out->BinarySection.push_back(std::move(b));
          } else if constexpr (std::is_same_v<T, FetchItemDataBinarySectionSize>) {
            out->BinarySectionSize.push_back(it);
          } else if constexpr (std::is_same_v<T, FetchItemDataFlags>) {
            out->Flags = std::move(it.Flags);
          } else if constexpr (std::is_same_v<T, FetchItemDataEnvelope>) {
            out->Envelope = std::move(it.Envelope);
          } else if constexpr (std::is_same_v<T, FetchItemDataInternalDate>) {
            out->InternalDate = it.Time;
          } else if constexpr (std::is_same_v<T, FetchItemDataRFC822Size>) {
            out->RFC822Size = it.Size;
          } else if constexpr (std::is_same_v<T, FetchItemDataUID>) {
            out->UID = it.UID;
          } else if constexpr (std::is_same_v<T, FetchItemDataBodyStructure>) {
            out->BodyStructure = std::move(it.BodyStructure);
          } else if constexpr (std::is_same_v<T, FetchItemDataModSeq>) {
            out->ModSeq = it.ModSeq;
          } else if constexpr (std::is_same_v<T, FetchItemDataGmailMsgID>) {
            out->GmailMsgID = it.MsgID;
          } else if constexpr (std::is_same_v<T, FetchItemDataGmailThrID>) {
            out->GmailThrID = it.ThrID;
          } else if constexpr (std::is_same_v<T, FetchItemDataGmailLabels>) {
            out->GmailLabels = std::move(it.Labels);
          }
        },
        *item);
    if (!st) {
      // The remaining items are consumed before the error is returned, so the message does not
      // hold up what follows it on the connection.
      Drain();
      return st;
    }
  }
  return base::Ok();
}

// ---- The command -----------------------------------------------------------------

std::shared_ptr<FetchMessageData> FetchCommand::Next() {
  // Whatever the caller left unread in the previous message is discarded, even if the caller still
  // holds its pointer. Messages must therefore be read one at a time, in order.
  if (prev_) {
    prev_->Drain();
    prev_.reset();
  }
  std::optional<std::shared_ptr<FetchMessageData>> msg = msgs_.Pop();
  if (!msg) return nullptr;
  prev_ = *msg;
  return prev_;
}

base::Status FetchCommand::Close() {
  // Runs through all remaining messages before waiting, because unread literals would stand in
  // front of the command's completion.
  while (Next()) {
  }
  return Wait();
}

base::Status FetchCommand::Collect(std::vector<FetchMessageBuffer>* out) {
  while (std::shared_ptr<FetchMessageData> msg = Next()) {
    FetchMessageBuffer buf;
    // On a failed message the rest is drained and the command finished, but this first error is
    // returned and not the status of Close. Messages collected earlier stay in `out`; the failed
    // one is not added.
    if (base::Status st = msg->Collect(&buf); !st) {
      (void)Close();
      return st;
    }
    out->push_back(std::move(buf));
  }
  return Wait();
}

imapnum::Set MatchSet(const imap::NumSet& set) {
  // A reference to a saved search result carries no numbers that could be compared with an answer,
  // so a range starting at 1 takes its place.
  if (imap::IsSearchRes(set)) return imapnum::Set({{1, 0}});
  return set.set();
}

Client::CommandEncoder Client::BeginFetchCommand(std::string_view name, const imap::NumSet& set,
                                                 const std::shared_ptr<FetchCommand>& cmd) {
  // Both fields are set before BeginCommand is given the command, so it is never pending without
  // them. The kind of set also picks the name: "FETCH" becomes "UID FETCH" for UIDs. The encoder
  // is returned just after a space, and the caller must write the items and call End.
  cmd->uid_ = imapwire::NumSetKind(set) == imapwire::NumKind::kUID;
  cmd->num_set_ = MatchSet(set);
  CommandEncoder ce = BeginCommand(cmd->uid_ ? "UID " + std::string(name) : std::string(name), cmd);
  ce.enc().SP().NumSet(set).SP();
  return ce;
}

std::shared_ptr<FetchCommand> Client::Fetch(const imap::NumSet& set,
                                            const imap::FetchOptions* options) {
  static const imap::FetchOptions kNone;
  auto cmd = std::make_shared<FetchCommand>();
  CommandEncoder ce = BeginFetchCommand("FETCH", set, cmd);
  // Null options stand for all defaults, so a fetch by UID then asks for "(UID)" alone.
  WriteFetchItems(ce.enc(), cmd->uid_, options ? *options : kNone);
  ce.End();
  return cmd;
}

}  // namespace varlo::imapclient
