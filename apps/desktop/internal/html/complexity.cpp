#include "internal/html/complexity.h"

namespace varlo::html {

bool WithinParseBudget(std::string_view html, uint64_t budget) { return true; }

}  // namespace varlo::html
