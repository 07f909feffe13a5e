// varlo-methods: the names of the program's bound methods, sorted, as one
// JSON array on standard output. It opens no database: the table is built
// over no services, which gives every row's name.
#include <cstdio>

#include "bindings.h"
#include "internal/base/json.h"

int main() {
  varlo::shell::Registry registry(varlo::desktop::BindServices({}));
  nlohmann::ordered_json names = registry.Names();
  std::printf("%s\n", varlo::base::EncodeJSON(names).c_str());
  return 0;
}
