// Writing CSS text into a style element so that it stays one element when
// the serialised document is parsed again.
#pragma once

#include <string>
#include <string_view>

namespace varlo::inliner {

// Appends `css` to `out`, writing "</style" (any case), which would end the
// element, as "<\/style": CSS reads the escaped slash as the same character.
void AppendStyleText(std::string& out, std::string_view css);

}  // namespace varlo::inliner
