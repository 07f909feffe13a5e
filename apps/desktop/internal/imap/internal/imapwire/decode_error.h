// Telling a malformed server answer from a failed connection.
//
// When the reader task cannot read a response it ends the connection either
// way; a DecodeError marks the first kind (the server sent something the
// client cannot parse: the next connection may well succeed for other
// messages), while network failures, time-outs and a closed connection keep
// their own errors. Callers find it with base::As<DecodeError>(err); the
// error's text is exactly the inner error's text, and base::Is sees through
// it to the inner error.
//
// Thread-safety: plain values.
#pragma once

#include "internal/base/error.h"
#include "internal/imap/internal/imapwire/decoder.h"

namespace varlo::imapwire {

struct DecodeError {
  base::Error Err;
};

// An error carrying DecodeError{err}, with err's text, wrapping err.
base::Error MakeDecodeError(const base::Error& err);

// The error with which the reader ends after reading one response failed
// with `response_err`: wrapped in a DecodeError when the failure came from
// what the server sent (a response reader's own refusal, the decoder's
// syntax or limit errors, a bad mailbox name or number set), unchanged when
// the decoder's stored error came from reading the connection.
base::Error ClassifyResponseError(const Decoder& dec, const base::Error& response_err);

}  // namespace varlo::imapwire
