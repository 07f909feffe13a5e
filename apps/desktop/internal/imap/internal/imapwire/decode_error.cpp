/*
 * Separates responses that could not be parsed from connections that failed, wrapping only the
 * former in a DecodeError.
 */
#include "internal/imap/internal/imapwire/decode_error.h"

namespace varlo::imapwire {

base::Error MakeDecodeError(const base::Error& err) {
  return base::Error::Wrap(err.text(), {base::Error::Typed(err.text(), DecodeError{err}), err});
}

base::Error ClassifyResponseError(const Decoder& dec, const base::Error& response_err) {
  const std::optional<base::Error>& stored = dec.Err();
  if (!stored) return MakeDecodeError(response_err);
  // An expectation error or an "imapwire:" text counts as malformed data even when the stored
  // error is marked as input.
  if (base::As<DecoderExpectError>(*stored) != nullptr || stored->text().starts_with("imapwire:") ||
      !dec.ErrFromInput()) {
    return MakeDecodeError(response_err);
  }
  return response_err;
}

}  // namespace varlo::imapwire
