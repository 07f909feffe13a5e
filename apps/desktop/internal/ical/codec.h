// The iCalendar (RFC 5545) content model with its decoder and encoder.
//
// Decoding unfolds lines (CRLF or bare LF, continuation lines beginning with a
// blank or tab), splits each content line into name, parameters and raw value,
// and nests components by BEGIN/END. A content line that cannot be split
// (no name, a malformed parameter, no ":") is skipped, as is a continuation
// before the first line. Component, property and parameter names are kept in
// upper case, so lookups ignore case. Values stay exactly as written (escapes
// included); TextOf undoes the TEXT escapes.
//
// Encoding writes each component as BEGIN, its properties in alphabetical
// order of their names (same-name properties in their order), its children
// in order, and END; parameters in alphabetical order, values quoted when
// they hold ";", ":" or ","; CRLF line ends, lines folded at 75 octets
// (never inside a UTF-8 sequence). It refuses a calendar that breaks RFC
// 5545's rules for its components or that could not be read back the same (a
// parameter value with a double quote or a control character, a property
// value with a line break).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varlo::ical {

struct Param {
  std::string Name;
  std::vector<std::string> Values;

  bool operator==(const Param&) const = default;
};

struct Property {
  std::string Name;
  std::vector<Param> Params;
  std::string Value;  // raw, as written

  // The first value of the named parameter; "" when absent.
  std::string FirstParam(std::string_view name) const;

  bool operator==(const Property&) const = default;
};

struct Component {
  std::string Name;
  std::vector<Property> Props;
  std::vector<Component> Children;

  // The first property of that name, or nullptr.
  const Property* First(std::string_view name) const;
  // Removes every property of that name.
  void Remove(std::string_view name);

  bool operator==(const Component&) const = default;
};

// One VCALENDAR object; anything after its END is ignored.
base::Result<Component> Decode(std::string_view text);

base::Result<std::string> Encode(const Component& calendar);

// The value read as TEXT: "\\", "\;", "\," and "\n" (or "\N") undone. When
// the VALUE parameter names another type, the raw value.
std::string TextOf(const Property& property);

}  // namespace varlo::ical
