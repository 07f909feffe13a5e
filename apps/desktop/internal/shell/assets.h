// The page's files, compiled into the program at build time from the built
// front end (frontend/dist). Both the window's custom URI scheme and the
// test host serve them from here.
//
// Thread-safety: immutable data.
#pragma once

#include <span>
#include <string_view>

namespace varlo::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view mime;  // "text/html; charset=utf-8"
  std::string_view data;
};

std::span<const Asset> EmbeddedAssets();

// The asset at `path` ("/" means "/index.html"), or null.
const Asset* FindAsset(std::string_view path);

}  // namespace varlo::shell
