// Readers for response elements that several responses share: the
// INTERNALDATE date-time, flags and flag lists (FLAGS, PERMANENTFLAGS, the
// FETCH FLAGS item), mailbox attributes (LIST) and capability names.
//
// Well-known names come back in one canonical form ("\SEEN" is "\Seen",
// "\noselect" is "\Noselect", "imap4REV1" is "IMAP4rev1", other capabilities
// upper case), so the rest of the client compares names exactly. Names
// outside the tables (keywords, labels) keep the form the server sent.
//
// Every reader leaves the decoder's stored error in place for the reader
// task; the date-time parse failure is the one error returned without being
// stored.
//
// Thread-safety: the readers run on a connection's reader task; the
// canonical tables are built once and then only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/imap/internal/imapwire/decoder.h"
#include "internal/imap/names.h"

namespace varlo::imap::internal {

// An optional quoted date-time; a zero time (base::IsZeroTime) with nothing
// consumed when no quoted string is next. A quoted text that is not a valid
// date-time fails with "in date-time: %v".
base::Result<base::ZonedTime> DecodeDateTime(imapwire::Decoder& dec);
// A required quoted date-time ("expected date-time" when absent).
base::Result<base::ZonedTime> ExpectDateTime(imapwire::Decoder& dec);

// One flag: "\*", a system flag (backslash and atom) or a keyword.
base::Result<Flag> ExpectFlag(imapwire::Decoder& dec);
// A parenthesised list of flags (NIL is not a flag list).
base::Result<std::vector<Flag>> ExpectFlagList(imapwire::Decoder& dec);
base::Result<MailboxAttr> ExpectMailboxAttr(imapwire::Decoder& dec);
base::Result<std::vector<MailboxAttr>> ExpectMailboxAttrList(imapwire::Decoder& dec);
base::Result<Cap> ExpectCap(imapwire::Decoder& dec);

std::string canonicalFlag(std::string_view name);
std::string canonicalMailboxAttr(std::string_view name);
std::string canonicalCap(std::string_view name);

}  // namespace varlo::imap::internal
