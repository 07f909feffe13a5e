/*
 * Dispatches calls from the page to handlers held in a vector sorted by name. Call turns the
 * argument text into an array and passes it to CallParsed, which checks its shape and length, runs
 * the handler and encodes the answer. Both look the method up through Find, whose binary search
 * depends on the order the constructor sets up.
 */
#include "internal/shell/registry.h"

#include <algorithm>
#include <cassert>
#include <exception>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace varlo::shell {
namespace {

std::string Plural(int n) { return n == 1 ? "argument" : "arguments"; }

}  // namespace

Registry::Registry(std::vector<Method> methods) : methods_(std::move(methods)) {
  // Sorting also puts equal names next to each other, so adjacent_find below is enough to see a
  // duplicate.
  std::sort(methods_.begin(), methods_.end(),
            [](const Method& a, const Method& b) { return a.name < b.name; });
  assert(std::adjacent_find(methods_.begin(), methods_.end(), [](const Method& a, const Method& b) {
           return a.name == b.name;
         }) == methods_.end());
}

base::Result<std::string> Registry::Call(std::string_view name, std::string_view args_json) const {
  const Method* method = Find(name);
  if (method == nullptr) return base::Errorf("unknown method %q", name);
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  // Blank text leaves the empty array in place, so a method of arity 0 runs and one of arity 1
  // fails with "expected 1 argument, got 0".
  if (args_json.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto parsed = base::ParseJSON(args_json);
    if (!parsed) return base::Errorf("%s: arguments: %v", method->name, parsed.error());
    args = std::move(*parsed);
  }
  return CallParsed(name, std::move(args));
}

const Method* Registry::Find(std::string_view name) const {
  auto it = std::lower_bound(methods_.begin(), methods_.end(), name,
                             [](const Method& m, std::string_view n) { return m.name < n; });
  // lower_bound gives the first name not less than the one asked for, which may be a different
  // method or the end, so both are ruled out here.
  if (it == methods_.end() || it->name != name) return nullptr;
  return &*it;
}

base::Result<std::string> Registry::CallParsed(std::string_view name, nlohmann::ordered_json args) const {
  const Method* found = Find(name);
  if (found == nullptr) return base::Errorf("unknown method %q", name);
  const Method& method = *found;
  if (!args.is_array()) {
    return base::Errorf("%s: arguments must be a JSON array, got %s", method.name,
                        args.type_name());
  }
  // Handlers rely on this check when they index args without looking at its size.
  if (args.size() != static_cast<size_t>(method.arity)) {
    return base::Errorf("%s: expected %d %s, got %d", method.name, method.arity,
                        Plural(method.arity), static_cast<int64_t>(args.size()));
  }
  // Nothing a handler throws may reach the transport's thread: the window
  // and the test host would end the whole program.
  try {
    auto result = method.handler(args);
    if (!result) return result.error();
    // Encoding stays inside the try, so an exception thrown by it also becomes an error.
    return base::EncodeJSON(*result);
  } catch (const nlohmann::ordered_json::exception& e) {
    // This type derives from std::exception, so its handler has to stand before the general one.
    return base::Errorf("%s: %v", method.name, base::json_internal::ConversionError(e));
  } catch (const std::exception& e) {
    return base::Errorf("%s: internal error: %s", method.name, e.what());
  } catch (...) {
    return base::Errorf("%s: internal error", method.name);
  }
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const Method& m : methods_) names.push_back(m.name);
  return names;
}

}  // namespace varlo::shell
