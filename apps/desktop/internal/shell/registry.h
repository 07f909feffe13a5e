// The registry of bound methods: the one table through which the page
// reaches the program's services, by "Service.Method" (for example
// "Threads.Get"). The window's bridge and the test host's HTTP transport
// both call it, so the page sees the same names, arguments and answers in
// either.
//
// Thread-safety: Call may run on many worker threads at once; the table is
// fixed when the registry is built.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varlo::shell {

// One bound method. `args` is the page's argument array, already checked
// to hold exactly `arity` elements; the handler decodes each element and
// fails with a readable error on a wrong JSON type. It may throw a JSON
// library exception: Call turns that into the method's error.
struct Method {
  std::string name;  // "Service.Method"
  int arity = 0;
  std::function<base::Result<nlohmann::ordered_json>(const nlohmann::ordered_json& args)> handler;
};

class Registry {
 public:
  // Two methods of one name are a programming error (asserted).
  explicit Registry(std::vector<Method> methods);

  // Runs the method `name` with `args_json`, the JSON text of the argument
  // array. Returns the JSON text of the result, or an error whose text the
  // page shows: an unknown method, a wrong argument count, arguments that
  // are not a JSON array or an argument of the wrong type, and every
  // service failure. An empty `args_json` counts as no arguments. A
  // service's own error comes back with its text unchanged (the page tells
  // some apart by their exact text); the registry's own errors begin with
  // the method's name. Never throws.
  base::Result<std::string> Call(std::string_view name, std::string_view args_json) const;

  // The same with the argument array already parsed, for a transport that
  // has parsed it inside its own envelope: a large argument (a file's
  // base64) is then neither written out again nor parsed a second time.
  base::Result<std::string> CallParsed(std::string_view name, nlohmann::ordered_json args) const;

  // Every method's name, sorted.
  std::vector<std::string> Names() const;

 private:
  const Method* Find(std::string_view name) const;

  std::vector<Method> methods_;  // sorted by name
};

}  // namespace varlo::shell
