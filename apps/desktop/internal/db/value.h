// Values bound to statement parameters and read back from result columns.
//
// Every "?" in a statement takes one Value, in order. Args collects them from
// plain C++ values: text (std::string, std::string_view, const char*),
// integers and bools (stored as INTEGER, bools as 0/1), doubles, nullptr and
// std::nullopt (NULL), Blob (BLOB), std::optional<T> (NULL or T), and
// std::vector<T> / std::span<const T>, which add one value per element, so a
// list bound into an IN list of one "?" per id fills it.
//
// Thread-safety: plain values.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace varlo::db {

// Bytes stored as a BLOB (text columns take std::string).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

class Args {
 public:
  Args() = default;
  template <class... T>
  explicit Args(const T&... v) {
    (Add(v), ...);
  }

  Args& Add(std::string_view s) { return Push(std::string(s)); }
  Args& Add(const std::string& s) { return Push(s); }
  Args& Add(const char* s) { return Push(std::string(s)); }
  template <class T>
  requires std::integral<T> Args& Add(T v) { return Push(static_cast<int64_t>(v)); }
  template <class T>
  requires std::floating_point<T> Args& Add(T v) { return Push(static_cast<double>(v)); }
  Args& Add(std::nullptr_t) { return Push(std::monostate{}); }
  Args& Add(std::nullopt_t) { return Push(std::monostate{}); }
  Args& Add(const Blob& b) { return Push(b); }
  Args& Add(const Value& v) { return Push(v); }
  template <class T>
  Args& Add(const std::optional<T>& v) {
    if (!v) return Push(std::monostate{});
    return Add(*v);
  }
  template <class T>
  Args& Add(std::span<const T> list) {
    for (const T& v : list) Add(v);
    return *this;
  }
  template <class T>
  Args& Add(const std::vector<T>& list) {
    return Add(std::span<const T>(list));
  }
  Args& Add(const Args& more) {
    values_.insert(values_.end(), more.values_.begin(), more.values_.end());
    return *this;
  }

  const std::vector<Value>& values() const { return values_; }
  size_t size() const { return values_.size(); }

 private:
  Args& Push(Value v) {
    values_.push_back(std::move(v));
    return *this;
  }
  std::vector<Value> values_;
};

// Lists bound one "?" per id are split into chunks of this many ids, well
// below SQLite's limit on host parameters.
inline constexpr size_t kMaxListChunk = 500;

// `items` cut into consecutive pieces of at most `size` elements (none for an
// empty list). The pieces view `items`, which must outlive them.
template <class T>
std::vector<std::span<const T>> Chunks(std::span<const T> items, size_t size = kMaxListChunk) {
  std::vector<std::span<const T>> out;
  for (size_t i = 0; i < items.size(); i += size) {
    out.push_back(items.subspan(i, std::min(size, items.size() - i)));
  }
  return out;
}
template <class T>
std::vector<std::span<const T>> Chunks(const std::vector<T>& items, size_t size = kMaxListChunk) {
  return Chunks(std::span<const T>(items), size);
}

}  // namespace varlo::db
