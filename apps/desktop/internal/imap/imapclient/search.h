// SEARCH and UID SEARCH with ESEARCH's return options (RFC 4731), CONDSTORE's
// MODSEQ key and Gmail's X-GM-* keys; the search-key writer that SORT and
// THREAD share; and the form of Gmail labels on the wire.
//
// Untagged SEARCH answers carry no tag: with two searches pending they all
// go to the first. ESEARCH answers with a tag reach their own command.
//
// Thread-safety: any thread may start a search; the reader thread fills the
// result, which the caller reads after Wait.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/imap/imapclient/client.h"
#include "internal/imap/internal/imapwire/encoder.h"
#include "internal/imap/types/search.h"

namespace varlo::imapclient {

class SearchCommand final : public Command {
 public:
  // The result (also after a NO or BAD, with what arrived before it).
  base::Status Wait(imap::SearchData* data);

 private:
  friend class Client;
  imap::SearchData data_;
};

// The criteria as search keys ("ALL" when they hold no condition).
void WriteSearchKey(imapwire::Encoder& enc, const imap::SearchCriteria& criteria);

// Whether "CHARSET UTF-8" must precede the keys on a server that takes only
// ASCII: a header, body, text or X-GM-RAW string with a byte above 0x7F.
bool SearchCriteriaIsASCII(const imap::SearchCriteria& criteria);

// At least two characters: a backslash and atom characters (\Inbox).
bool IsGmailSystemLabel(std::string_view label);
// A system label as an atom, any other label as a mailbox name.
void WriteGmailLabel(imapwire::Encoder& enc, std::string_view label);
// The X-GM-* keys of `criteria`; `key` writes the separator before a key and
// gives the encoder.
void WriteGmailSearchKeys(const std::function<imapwire::Encoder&()>& key,
                          const imap::SearchCriteria& criteria);

}  // namespace varlo::imapclient
