/*
 * Works on paths purely as text. Clean does the normalizing by keeping a stack of elements, and
 * Dir and Join build a raw string and pass it through Clean, while Base trims its argument
 * directly.
 */
#include "internal/paths/filepath.h"

#include <vector>

namespace varlo::paths {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels a preceding real element. With none left it is dropped below the root and
      // kept in a relative path: "/../a/../../b" gives "/b", while "../a/.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut, so "/c.db" yields "/" and not an empty string, which Clean would
  // turn into ".".
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(dir);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace varlo::paths
