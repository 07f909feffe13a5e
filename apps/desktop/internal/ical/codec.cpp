/*
 * Converts between iCalendar text and a tree of components. Decode joins folded lines, parses each
 * one separately and uses BEGIN and END to drive a stack of open components. Encode first
 * validates the whole tree, then writes it recursively, folding every property line. Lookups raise
 * only the requested name to upper case, so a tree built by hand must already hold upper-case
 * names, as a decoded one does.
 */
#include "internal/ical/codec.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::ical {
namespace {

// Deeper nesting than any calendar program writes; bounds the work (and the
// recursion when the tree is destroyed) for hostile input.
constexpr size_t kMaxDepth = 32;

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsNameChar);
}

// Takes unsigned char so that UTF-8 bytes from 0x80 up are not seen as negative and counted as
// controls. Tab is let through.
bool IsControl(unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7F; }

// RFC 5545's line length in octets, CRLF not counted.
constexpr size_t kMaxLineOctets = 75;

// Joins folded lines into logical lines, each with its 1-based starting line
// number. A continuation before any content line is dropped.
struct LogicalLine {
  size_t number;
  std::string text;
};

std::vector<LogicalLine> Unfold(std::string_view text) {
  std::vector<LogicalLine> lines;
  size_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    // The CR goes first, so that a line holding only a blank and CRLF is a continuation that adds
    // nothing.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!lines.empty()) lines.back().text.append(line.substr(1));
      // number has already been advanced, so later errors still name the physical line.
      continue;
    }
    // Empty lines are kept here and skipped in Decode. A continuation after an empty line
    // therefore joins that empty line, not the content before it.
    lines.push_back({number, std::string(line)});
  }
  return lines;
}

// Walks the line once with i: name, then any ";NAME=value,value" groups, then ":" and the value. i
// stands on the first unread character after each step, and each read of s[i] is preceded by a
// bounds check.
base::Result<Property> ParseContentLine(const LogicalLine& line) {
  std::string_view s = line.text;
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  if (i == 0) return base::Errorf("ical: line %d: missing property name", line.number);
  Property prop;
  prop.Name = base::ToUpperAscii(s.substr(0, i));
  while (i < s.size() && s[i] == ';') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsNameChar(s[i])) ++i;
    // Refuses an empty parameter name and one without "=", as in "SUMMARY;BROKEN:x", where i stops
    // on the ":".
    if (i == start || i >= s.size() || s[i] != '=') {
      return base::Errorf("ical: line %d: malformed parameter of %s", line.number, prop.Name);
    }
    Param param{base::ToUpperAscii(s.substr(start, i - start)), {}};
    ++i;  // '='
    // Each pass reads one value, and a comma asks for another. An empty value counts, so "P="
    // gives one empty string and "P=," gives two.
    while (true) {
      if (i < s.size() && s[i] == '"') {
        // Inside quotes ";", ":" and "," are plain text, and the quotes themselves are not stored:
        // "a;b:c" in quotes becomes the single value a;b:c.
        size_t close = s.find('"', i + 1);
        if (close == std::string_view::npos) {
          return base::Errorf("ical: line %d: unterminated quoted parameter value", line.number);
        }
        param.Values.emplace_back(s.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        size_t start_value = i;
        while (i < s.size() && s[i] != ';' && s[i] != ':' && s[i] != ',') ++i;
        param.Values.emplace_back(s.substr(start_value, i - start_value));
      }
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      // Text straight after a closing quote is not consumed here, so it fails the ":" check below.
      break;
    }
    prop.Params.push_back(std::move(param));
  }
  if (i >= s.size() || s[i] != ':') {
    return base::Errorf("ical: line %d: missing \":\" after %s", line.number, prop.Name);
  }
  // Only the first ":" outside quotes separates; later ones belong to the value, as in
  // "mailto:a@b".
  prop.Value = std::string(s.substr(i + 1));
  return prop;
}

size_t Count(const Component& c, std::string_view name) {
  return std::count_if(c.Props.begin(), c.Props.end(),
                       [&](const Property& p) { return p.Name == name; });
}

base::Status ExpectOne(const Component& c, std::string_view name) {
  if (Count(c, name) != 1) {
    return base::Errorf("ical: %s must have exactly one %s", c.Name, name);
  }
  return base::Ok();
}

// Checks a component before its children and returns the first error found. The rules for
// particular components depend on their exact names; the name and value checks further down apply
// to every component.
base::Status Validate(const Component& c, size_t depth) {
  if (depth > kMaxDepth) return base::Errorf("ical: components nested too deeply");
  if (!IsName(c.Name)) return base::Errorf("ical: invalid component name %q", c.Name);
  if (c.Name == "VCALENDAR") {
    TRY(ExpectOne(c, "PRODID"));
    TRY(ExpectOne(c, "VERSION"));
    if (c.Children.empty()) return base::Errorf("ical: VCALENDAR has no component");
  } else if (c.Name == "VEVENT") {
    TRY(ExpectOne(c, "UID"));
    TRY(ExpectOne(c, "DTSTAMP"));
    // Either one alone is accepted, and so is an event with neither.
    if (Count(c, "DTEND") > 0 && Count(c, "DURATION") > 0) {
      return base::Errorf("ical: VEVENT has both DTEND and DURATION");
    }
  } else if (c.Name == "VTIMEZONE") {
    TRY(ExpectOne(c, "TZID"));
    bool has_part = std::any_of(c.Children.begin(), c.Children.end(), [](const Component& ch) {
      return ch.Name == "STANDARD" || ch.Name == "DAYLIGHT";
    });
    if (!has_part) return base::Errorf("ical: VTIMEZONE has no STANDARD or DAYLIGHT");
  }
  for (const Property& p : c.Props) {
    if (!IsName(p.Name)) return base::Errorf("ical: invalid property name %q", p.Name);
    // A raw line break would end the content line early, and the reader would take the rest for
    // another property.
    if (p.Value.find_first_of("\r\n") != std::string::npos) {
      return base::Errorf("ical: %s value contains a line break", p.Name);
    }
    for (const Param& param : p.Params) {
      if (!IsName(param.Name)) return base::Errorf("ical: invalid parameter name %q", param.Name);
      for (const std::string& v : param.Values) {
        // The writer has no escape for a double quote, and the parser ends a quoted value at the
        // next one.
        if (v.find('"') != std::string::npos) {
          return base::Errorf("ical: %s parameter %s contains a double quote", p.Name, param.Name);
        }
        if (std::any_of(v.begin(), v.end(), [](char ch) { return IsControl(ch); })) {
          return base::Errorf("ical: %s parameter %s contains a control character", p.Name,
                              param.Name);
        }
      }
    }
  }
  for (const Component& child : c.Children) TRY(Validate(child, depth + 1));
  return base::Ok();
}

// Appends the content line folded into lines of at most 75 octets, each
// continuation starting with a blank, never inside a UTF-8 sequence.
void AppendFolded(std::string& out, std::string_view line) {
  size_t room = kMaxLineOctets;
  while (line.size() > room) {
    // line.size() > room makes line[cut] a valid index. Bytes of the form 10xxxxxx continue a
    // character, so cut moves back to its first byte: if a three-byte character starts at index
    // 74, line[75] is a continuation byte and the cut falls at 74.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // A cut of 0 would remove nothing and the loop would never end.
    if (cut == 0) cut = room;  // not UTF-8 at all: cut where the room ends
    out.append(line.substr(0, cut));
    out += "\r\n ";
    line.remove_prefix(cut);
    // The leading blank takes one of the 75 octets. 200 ASCII octets split into 75, 74 and 51.
    room = kMaxLineOctets - 1;
  }
  out.append(line);
  out += "\r\n";
}

void WriteProperty(std::string& out, const Property& p) {
  std::string line = p.Name;
  // Sorts pointers, since the property is const; the stable sort keeps parameters of the same name
  // in their order.
  std::vector<const Param*> params;
  for (const Param& param : p.Params) params.push_back(&param);
  std::stable_sort(params.begin(), params.end(),
                   [](const Param* a, const Param* b) { return a->Name < b->Name; });
  for (const Param* param : params) {
    line += ';';
    line += param->Name;
    line += '=';
    for (size_t i = 0; i < param->Values.size(); ++i) {
      if (i > 0) line += ',';
      const std::string& v = param->Values[i];
      // These are the characters at which ParseContentLine ends an unquoted value, so they must be
      // quoted to read back as one.
      if (v.find_first_of(";:,") != std::string::npos) {
        line += '"' + v + '"';
      } else {
        line += v;
      }
    }
  }
  line += ':';
  line += p.Value;
  AppendFolded(out, line);
}

void WriteComponent(std::string& out, const Component& c) {
  out += "BEGIN:" + c.Name + "\r\n";
  std::vector<const Property*> props;
  for (const Property& p : c.Props) props.push_back(&p);
  std::stable_sort(props.begin(), props.end(),
                   [](const Property* a, const Property* b) { return a->Name < b->Name; });
  for (const Property* p : props) WriteProperty(out, *p);
  for (const Component& child : c.Children) WriteComponent(out, child);
  out += "END:" + c.Name + "\r\n";
}

}  // namespace

// The first parameter of that name decides, even if it holds no values. An absent parameter and an
// empty value both give "".
std::string Property::FirstParam(std::string_view name) const {
  std::string key = base::ToUpperAscii(name);
  for (const Param& p : Params) {
    if (p.Name == key) return p.Values.empty() ? "" : p.Values.front();
  }
  return "";
}

// The pointer leads into Props, so adding or removing properties can invalidate it.
const Property* Component::First(std::string_view name) const {
  std::string key = base::ToUpperAscii(name);
  for (const Property& p : Props) {
    if (p.Name == key) return &p;
  }
  return nullptr;
}

void Component::Remove(std::string_view name) {
  std::string key = base::ToUpperAscii(name);
  std::erase_if(Props, [&](const Property& p) { return p.Name == key; });
}

base::Result<Component> Decode(std::string_view text) {
  // The byte order mark is not a name character. Left in place, it would make the first line
  // unparsable and BEGIN:VCALENDAR would be skipped.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<LogicalLine> lines = Unfold(text);
  // stack.front() is the calendar; children are moved into their parent on END.
  std::vector<Component> stack;
  for (const LogicalLine& line : lines) {
    if (line.text.empty()) continue;
    // One line no program could have meant is skipped, not the invitation.
    auto parsed = ParseContentLine(line);
    if (!parsed) continue;
    Property prop = std::move(*parsed);
    if (prop.Name == "BEGIN") {
      std::string name = base::ToUpperAscii(prop.Value);
      if (!IsName(name)) {
        return base::Errorf("ical: line %d: invalid component name %q", line.number, prop.Value);
      }
      if (stack.empty() && name != "VCALENDAR") {
        return base::Errorf("ical: line %d: expected BEGIN:VCALENDAR", line.number);
      }
      if (stack.size() >= kMaxDepth) {
        return base::Errorf("ical: line %d: components nested too deeply", line.number);
      }
      stack.push_back(Component{std::move(name), {}, {}});
      continue;
    }
    // Reached by a property or an END that parses before the calendar has been opened.
    if (stack.empty()) {
      return base::Errorf("ical: line %d: expected BEGIN:VCALENDAR", line.number);
    }
    if (prop.Name == "END") {
      if (base::ToUpperAscii(prop.Value) != stack.back().Name) {
        return base::Errorf("ical: line %d: END:%s does not close %s", line.number, prop.Value,
                            stack.back().Name);
      }
      // Closing the outermost component ends the parse at once, so later lines are not looked at.
      if (stack.size() == 1) return std::move(stack.front());
      // The component is moved out before pop_back destroys its slot; after that, back() is its
      // parent.
      Component done = std::move(stack.back());
      stack.pop_back();
      stack.back().Children.push_back(std::move(done));
      continue;
    }
    stack.back().Props.push_back(std::move(prop));
  }
  // An empty stack here means that no line could be parsed, as any parsable one opens the calendar
  // or returns an error.
  if (stack.empty()) return base::Errorf("ical: no VCALENDAR");
  return base::Errorf("ical: unexpected end of input inside %s", stack.back().Name);
}

// Validation runs over the whole tree first, so a refused calendar yields an error and no partial
// text.
base::Result<std::string> Encode(const Component& calendar) {
  TRY(Validate(calendar, 0));
  std::string out;
  WriteComponent(out, calendar);
  return out;
}

std::string TextOf(const Property& property) {
  std::string type = base::ToUpperAscii(property.FirstParam("VALUE"));
  if (!type.empty() && type != "TEXT") return property.Value;
  const std::string& v = property.Value;
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Consuming both characters of a pair matters: two backslashes followed by "n" give a
    // backslash and "n", not a line break. An unknown pair such as "\x" and a lone backslash at
    // the end stay as they are.
    if (v[i] == '\\' && i + 1 < v.size()) {
      char next = v[i + 1];
      if (next == '\\' || next == ';' || next == ',') {
        out += next;
        ++i;
        continue;
      }
      if (next == 'n' || next == 'N') {
        out += '\n';
        ++i;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

}  // namespace varlo::ical
