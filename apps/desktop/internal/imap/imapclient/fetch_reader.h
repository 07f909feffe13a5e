// The readers of a FETCH answer's items (the grammar of RFC 3501's msg-att
// with BINARY, CONDSTORE and Gmail's X-GM-* items). Each reads one element
// from the decoder and reports a failure with the context it was in
// ("in envelope: ...", "in body-fld-param: key without value").
//
// Thread-safety: used on the connection's reader thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/internal/imapwire/decoder.h"
#include "internal/imap/types/fetch.h"

namespace varlo::imapclient {

// The message identifiers of an In-Reply-To text without their angle
// brackets, up to the first malformed one.
std::vector<std::string> ParseMsgIDList(std::string_view s);
// The first message identifier, or "" when it is malformed.
std::string ParseMsgIDFirst(std::string_view s);

class FetchReader {
 public:
  // Decodes RFC 2047 words; gives the input back when it cannot.
  using TextDecoder = std::function<std::string(const std::string&)>;

  FetchReader(imapwire::Decoder& dec, TextDecoder decode);

  struct Item {
    FetchItemData data;
    // The value of a BODY[...] or BINARY[...] item (null for NIL); a literal
    // still open on the decoder, or an in-memory quoted string.
    std::unique_ptr<imapwire::LiteralReader> wire;
  };
  base::Result<Item> ReadItem();

  base::Result<imap::Envelope> ReadEnvelope();
  base::Result<std::shared_ptr<const imap::BodyStructure>> ReadBody();
  base::Result<imap::FetchItemBodySection> ReadSectionSpec();

 private:
  // Deeper body structures than this are refused (each level recurses).
  static constexpr int kMaxBodyDepth = 100;

  base::Status Fail();
  base::Result<std::vector<int>> ReadSectionPart(bool* ends_with_dot);
  base::Result<std::vector<std::string>> ReadHeaderList();
  base::Result<std::vector<int>> ReadBinaryPart();
  base::Result<std::vector<imap::Address>> ReadAddressList();
  base::Result<std::map<std::string, std::string>> ReadBodyFldParam();
  base::Result<std::optional<imap::BodyStructureDisposition>> ReadBodyFldDsp();
  base::Result<std::vector<std::string>> ReadBodyFldLang();
  // The disposition, language and location fields that end both the
  // single-part and the multipart extension data; each is optional from
  // the left.
  base::Status ReadBodyExtDspLangLoc(std::optional<imap::BodyStructureDisposition>* dsp,
                                     std::vector<std::string>* lang, std::string* location);
  base::Status ReadBodyExt1Part(imap::BodyStructureSinglePartExt* ext);
  base::Status ReadBodyExtMPart(imap::BodyStructureMultiPartExt* ext);
  base::Result<std::shared_ptr<const imap::BodyStructure>> ReadBodyType1Part(std::string type);
  base::Result<std::shared_ptr<const imap::BodyStructure>> ReadBodyTypeMPart();
  base::Result<uint64_t> ReadGmailID();
  base::Result<std::vector<std::string>> ReadGmailLabels();
  base::Result<std::optional<FetchItemData>> ReadGmailFetchItem(const std::string& name);

  imapwire::Decoder& dec_;
  TextDecoder decode_;
  int depth_ = 0;
};

}  // namespace varlo::imapclient
