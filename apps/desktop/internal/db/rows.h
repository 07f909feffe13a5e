// Reading query results.
//
// Rows walks a result set:
//
//   auto rows = TRY(q.Query(ctx, "SELECT id, name FROM folders WHERE account_id = ?", id));
//   while (rows.Next()) {
//     std::string id, name;
//     TRY(rows.Scan(id, name));
//   }
//   TRY(rows.Err());
//
// A result set read through a handle (not a transaction) holds one of the
// handle's connections until it is exhausted, fails, is closed or destroyed;
// on the write handle, whose single connection it then holds, close it before
// issuing the next statement on that handle.
//
// Row is the first row of a query, read at once (QueryRow); its Scan fails
// with ErrNoRows when the query found nothing.
//
// Scan converts each column into its destination: std::string (TEXT, BLOB,
// numbers as decimal text), int64_t / int (INTEGER, or TEXT holding a whole
// number), bool (0 or 1), double, Blob, Value, and std::optional of
// std::string / int64_t / int / bool / double for NULL-able columns. NULL into a
// destination that is not optional is an error, as is a count of
// destinations that differs from the column count.
//
// Thread-safety: a Rows or Row is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/value.h"

namespace varlo::db {

// The answer of a single-row lookup that found no row.
inline const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");

namespace internal {
struct RowsState;
}

// Column-to-destination conversions used by Scan; `index` and `name` only
// serve the error text.
base::Status ConvertColumn(Value&& v, std::string& out, int index, const std::string& name);
base::Status ConvertColumn(Value&& v, int64_t& out, int index, const std::string& name);
base::Status ConvertColumn(Value&& v, int& out, int index, const std::string& name);
base::Status ConvertColumn(Value&& v, bool& out, int index, const std::string& name);
base::Status ConvertColumn(Value&& v, double& out, int index, const std::string& name);
base::Status ConvertColumn(Value&& v, Blob& out, int index, const std::string& name);
base::Status ConvertColumn(Value&& v, Value& out, int index, const std::string& name);
template <class T>
base::Status ConvertColumn(Value&& v, std::optional<T>& out, int index, const std::string& name) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
    return base::Ok();
  }
  T value{};
  TRY(ConvertColumn(std::move(v), value, index, name));
  out = std::move(value);
  return base::Ok();
}

base::Error ScanCountError(size_t want, size_t got);

class Rows {
 public:
  explicit Rows(std::unique_ptr<internal::RowsState> state);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false at the end or on an error (see Err). The
  // statement and its connection are released as soon as it returns false.
  bool Next();

  // The error that ended iteration early, if any.
  base::Status Err() const;

  // Releases the statement and its connection; safe to call twice.
  void Close();

  int ColumnCount() const;
  std::string ColumnName(int i) const;

  // The current row's value of column i (valid after Next returned true).
  Value Column(int i) const;

  template <class... T>
  base::Status Scan(T&... dest) {
    if (static_cast<int>(sizeof...(T)) != ColumnCount()) {
      return ScanCountError(ColumnCount(), sizeof...(T));
    }
    int i = 0;
    base::Status st = base::Ok();
    ((st = st ? ConvertColumn(Column(i), dest, i, ColumnName(i)) : st, ++i), ...);
    return st;
  }

 private:
  std::unique_ptr<internal::RowsState> state_;
};

class Row {
 public:
  explicit Row(base::Error err) : err_(std::move(err)) {}
  Row(std::vector<Value> values, std::vector<std::string> names)
      : values_(std::move(values)), names_(std::move(names)) {}

  // The query's error, ErrNoRows when it found no row, else OK.
  base::Status Err() const {
    if (err_) return *err_;
    return base::Ok();
  }

  template <class... T>
  base::Status Scan(T&... dest) {
    if (err_) return *err_;
    if (sizeof...(T) != values_.size()) return ScanCountError(values_.size(), sizeof...(T));
    size_t i = 0;
    base::Status st = base::Ok();
    ((st = st ? ConvertColumn(Value(values_[i]), dest, static_cast<int>(i), names_[i]) : st, ++i),
     ...);
    return st;
  }

 private:
  std::optional<base::Error> err_;
  std::vector<Value> values_;
  std::vector<std::string> names_;
};

}  // namespace varlo::db
