/*
 * Builds immutable, shared error nodes and searches the tree they form by node identity, so two
 * errors with equal text don't match.
 */
#include "internal/base/error.h"

namespace varlo::base {

Error Error::New(std::string text) {
  // With a null payload, Payload<T>() finds nothing here and As moves on to the causes.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), {}, nullptr, typeid(void)}));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), std::move(causes), nullptr, typeid(void)}));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].text();
  }
  return Error::Wrap(std::move(text), std::move(errs));
}

}  // namespace varlo::base
