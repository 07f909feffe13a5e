/*
 * Steps through a SQLite result set and converts its cells to C++ types. Next advances the
 * statement, Column copies a cell of the current row into a Value, and the ConvertColumn overloads
 * move that Value into a typed destination or return an error naming the column. Next returns
 * false both at the end of the rows and on failure, so Err must be checked after the loop to tell
 * them apart.
 */
#include "internal/db/rows.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/db/conn.h"

namespace varlo::db {

namespace {

base::Error ScanError(int index, const std::string& name, const std::string& what) {
  return base::Errorf("sql: Scan error on column index %d, name %q: %s", index, name, what);
}

// The cases follow the order of alternatives in Value, so reordering that variant would make error
// messages name the wrong type.
const char* TypeName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "string";
    default:
      return "[]uint8";
  }
}

}  // namespace

base::Error ScanCountError(size_t want, size_t got) {
  return base::Errorf("sql: expected %d destination arguments in Scan, not %d", want, got);
}

// Everything except NULL converts to text; text and blob bytes are moved out of v, not copied.
base::Status ConvertColumn(Value&& v, std::string& out, int index, const std::string& name) {
  if (auto* s = std::get_if<std::string>(&v)) {
    out = std::move(*s);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    out = std::move(b->bytes);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    out = base::Sprintf("%v", *d);
  } else {
    return ScanError(index, name, "converting NULL to string is unsupported");
  }
  return base::Ok();
}

base::Status ConvertColumn(Value&& v, int64_t& out, int index, const std::string& name) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    out = *i;
    return base::Ok();
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), parsed);
    // The whole string must be consumed: "12" gives 12, while "12abc" stops at the 'a' and is
    // rejected. Leading spaces fail too, since from_chars doesn't skip them.
    if (ec == std::errc() && ptr == s->data() + s->size() && !s->empty()) {
      out = parsed;
      return base::Ok();
    }
    return ScanError(index, name, base::Sprintf("converting %q to int64: invalid syntax", *s));
  }
  return ScanError(index, name,
                   base::Sprintf("converting %s to int64 is unsupported", TypeName(v)));
}

base::Status ConvertColumn(Value&& v, int& out, int index, const std::string& name) {
  int64_t wide = 0;
  // Reuses the int64 overload, so numeric text is accepted here as well. The range check then
  // rejects a value such as 3000000000 instead of letting the cast change it; out is written only
  // on success.
  TRY(ConvertColumn(std::move(v), wide, index, name));
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return ScanError(index, name, base::Sprintf("converting %d to int: value out of range", wide));
  }
  out = static_cast<int>(wide);
  return base::Ok();
}

base::Status ConvertColumn(Value&& v, bool& out, int index, const std::string& name) {
  // Only 0 and 1 count as booleans; an integer such as 2 falls through to the error at the end.
  if (auto* i = std::get_if<int64_t>(&v); i && (*i == 0 || *i == 1)) {
    out = *i == 1;
    return base::Ok();
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    if (*s == "1" || *s == "true") {
      out = true;
      return base::Ok();
    }
    if (*s == "0" || *s == "false") {
      out = false;
      return base::Ok();
    }
  }
  return ScanError(index, name, base::Sprintf("converting %s to bool is unsupported", TypeName(v)));
}

base::Status ConvertColumn(Value&& v, double& out, int index, const std::string& name) {
  if (auto* d = std::get_if<double>(&v)) {
    out = *d;
    return base::Ok();
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*i);
    return base::Ok();
  }
  return ScanError(index, name,
                   base::Sprintf("converting %s to float64 is unsupported", TypeName(v)));
}

base::Status ConvertColumn(Value&& v, Blob& out, int index, const std::string& name) {
  if (auto* b = std::get_if<Blob>(&v)) {
    out = std::move(*b);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    out.bytes = std::move(*s);
  } else {
    return ScanError(index, name,
                     base::Sprintf("converting %s to []uint8 is unsupported", TypeName(v)));
  }
  return base::Ok();
}

// Accepts any value, including NULL, which makes it the overload for callers that must handle NULL
// themselves.
base::Status ConvertColumn(Value&& v, Value& out, int, const std::string&) {
  out = std::move(v);
  return base::Ok();
}

Rows::Rows(std::unique_ptr<internal::RowsState> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  internal::RowsState* s = state_.get();
  if (!s || !s->stmt) return false;
  // A cancelled context ends the iteration before another step is run.
  if (auto e = s->ctx.Err()) {
    s->err = *e;
    s->Finish();
    return false;
  }
  int rc;
  {
    // The inner braces end the guard's scope right after the step, before the result is examined
    // or Finish runs.
    internal::Conn::ActiveGuard active(s->conn, &s->ctx);
    rc = sqlite3_step(s->stmt);
  }
  if (rc == SQLITE_ROW) {
    s->on_row = true;
    return true;
  }
  if (rc != SQLITE_DONE) {
    // An interrupt is reported as the context's own error when the context has ended; an interrupt
    // from another cause stays a SQLite error.
    if (rc == SQLITE_INTERRUPT && s->ctx.Err()) {
      s->err = *s->ctx.Err();
    } else {
      s->err = internal::SqliteErr(s->conn->raw(), rc);
    }
  }
  s->Finish();
  return false;
}

base::Status Rows::Err() const {
  if (state_ && state_->err) return *state_->err;
  return base::Ok();
}

void Rows::Close() {
  if (state_) state_->Finish();
}

int Rows::ColumnCount() const { return state_ ? static_cast<int>(state_->names.size()) : 0; }

// An index outside the columns gives an empty name, not an error.
std::string Rows::ColumnName(int i) const {
  if (!state_ || i < 0 || i >= ColumnCount()) return "";
  return state_->names[i];
}

Value Rows::Column(int i) const {
  // Without a current row this yields NULL, the same result as a real NULL cell.
  if (!state_ || !state_->on_row || !state_->stmt) return std::monostate{};
  sqlite3_stmt* st = state_->stmt;
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The length comes from SQLite, not from a terminator, so text with embedded zero bytes is
      // kept whole. It is read after sqlite3_column_text, which may convert the encoding and so
      // change the byte count.
      return std::string(p ? p : "", sqlite3_column_bytes(st, i));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      // SQLite returns a null pointer for a zero-length blob, which becomes an empty Blob and
      // stays distinct from NULL.
      return Blob{std::string(p ? p : "", p ? n : 0)};
    }
    default:
      return std::monostate{};
  }
}

}  // namespace varlo::db
