/*
 * Expands format strings in the manner of Go's fmt package. Format walks the string once, parses
 * each directive into a Spec and passes it with the next argument to FormatOne, which picks the
 * text by verb and argument kind and sends it through Pad. A verb that doesn't fit its argument,
 * or a missing or surplus argument, shows up as a marker in the output, such as %!d(string=x).
 * Errors given to %w are also collected for the caller, which is how a formatted error can keep
 * its causes.
 */
#include "internal/base/format.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>

#include "internal/base/utf8.h"

namespace varlo::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r) {
  // ASCII is settled without the Unicode tables, which also lets the plain space through. Other
  // spaces, such as U+00A0, reach the default below and are escaped.
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Tested before IsPrint, because both characters are printable and would otherwise go out
  // unescaped and break the quoting.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xf];
    out += kLowerHex[r & 0xf];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xf];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xf];
  }
}

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  // -1 means not given. For precision this differs from 0: %f prints six decimals, %.0f none.
  int width = -1;
  int precision = -1;
  char verb = 0;
};

void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  // Width counts characters, not bytes, so accented text lines up.
  size_t len = RuneCount(body);
  size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  if (len >= width) {
    out += body;
    return;
  }
  size_t fill = width - len;
  // The minus flag wins over zero, as zeros on the right would change a number's value.
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // For %05d of -42 the body is "-42" and fill is 2, which gives "-0042".
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string FormatInteger(bool negative, uint64_t magnitude, const Spec& spec) {
  std::string digits;
  switch (spec.verb) {
    case 'x': digits = fmt::format("{:x}", magnitude); break;
    case 'X': digits = fmt::format("{:X}", magnitude); break;
    case 'o': digits = fmt::format("{:o}", magnitude); break;
    case 'b': digits = fmt::format("{:b}", magnitude); break;
    default: digits = fmt::format("{}", magnitude); break;
  }
  // The pieces are put in front one by one, so the order matters: precision zeros, then the base
  // prefix, then the sign. %+.3d of 7 goes from "7" to "007" to "+007".
  if (spec.precision >= 0 && digits.size() < static_cast<size_t>(spec.precision)) {
    digits.insert(0, spec.precision - digits.size(), '0');
  }
  if (spec.sharp && (spec.verb == 'x' || spec.verb == 'X')) digits.insert(0, spec.verb == 'x' ? "0x" : "0X");
  if (negative) {
    digits.insert(0, "-");
  } else if (spec.plus) {
    digits.insert(0, "+");
  } else if (spec.space) {
    digits.insert(0, " ");
  }
  return digits;
}

// Go's %v / %g with the shortest representation.
std::string FormatShortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. Its
  // scientific form is then split into digits and exponent and laid out again below: 1234.5
  // arrives as 1.2345e+03, so digits is "12345" and exp is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // Exponent form starts at a million: 999999 stays as it is, while 1000000 becomes 1e+06. At the
  // small end 0.0001 (exp -4) is still written out.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e+06.
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.05 exp is -2, so one zero goes between the point and the 5.
    out.append(-exp - 1, '0');
    out += digits;
    return out;
  }
  // A whole number may have fewer digits than places: 1200 has digits "12" and exp 3, so two zeros
  // are added.
  if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(exp + 1 - digits.size(), '0');
    return out;
  }
  out += digits.substr(0, exp + 1);
  out += '.';
  out += digits.substr(exp + 1);
  return out;
}

std::string TypeName(const format_internal::Arg& a) {
  using K = format_internal::Arg::Kind;
  switch (a.kind) {
    // These are Go's type names, as they appear in the markers for misused verbs and extra
    // arguments.
    case K::kString: return "string";
    case K::kInt: return "int";
    case K::kUint: return "uint";
    case K::kDouble: return "float64";
    case K::kBool: return "bool";
    case K::kError: return "error";
    case K::kDuration: return "time.Duration";
    case K::kChar: return "int32";
  }
  return "?";
}

std::string DefaultForm(const format_internal::Arg& a) {
  using K = format_internal::Arg::Kind;
  // Used by %v and %s as well as by the markers. A character prints as its number here, so 'A'
  // gives 65; %c prints the character itself.
  switch (a.kind) {
    case K::kString: return std::string(a.str);
    case K::kInt: return std::to_string(a.i);
    case K::kUint: return std::to_string(a.u);
    case K::kDouble: return FormatShortestFloat(a.d);
    case K::kBool: return a.b ? "true" : "false";
    case K::kError: return a.err->text();
    case K::kDuration: return FormatDuration(std::chrono::nanoseconds(a.i));
    case K::kChar: return std::to_string(a.i);
  }
  return {};
}

// %d, %x, %X, %o and %b: integers in their base, strings in hex (%x and
// %X only); false for any other argument.
bool FormatIntegerVerb(std::string& out, const Spec& spec, const format_internal::Arg& a) {
  using K = format_internal::Arg::Kind;
  if (a.kind == K::kInt || a.kind == K::kDuration || a.kind == K::kChar) {
    bool neg = a.i < 0;
    // Negating as unsigned also works for the smallest int64, whose magnitude of
    // 9223372036854775808 doesn't fit in an int64.
    uint64_t mag = neg ? uint64_t(0) - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
    // A given precision turns zero filling off: %08.3d of 7 gives five spaces and "007".
    Pad(out, FormatInteger(neg, mag, spec), spec, spec.precision < 0);
    return true;
  }
  if (a.kind == K::kUint) {
    Pad(out, FormatInteger(false, a.u, spec), spec, spec.precision < 0);
    return true;
  }
  if (a.kind == K::kString && (spec.verb == 'x' || spec.verb == 'X')) {
    std::string hex;
    // Unsigned, so that a byte such as 0xff prints as ff and is not sign-extended.
    for (unsigned char c : a.str) {
      hex += fmt::format(fmt::runtime(spec.verb == 'x' ? "{:02x}" : "{:02X}"), c);
    }
    Pad(out, hex, spec, false);
    return true;
  }
  return false;
}

// %f, %F, %e and %g of a double; %g without a precision is the shortest
// form that reads back the same.
std::string FormatFloat(double v, const Spec& spec) {
  if (spec.verb == 'g' && spec.precision < 0) {
    std::string body = FormatShortestFloat(v);
    if (spec.plus && v >= 0) body.insert(0, "+");
    return body;
  }
  int prec = spec.precision < 0 ? 6 : spec.precision;
  char verb = spec.verb == 'F' ? 'f' : spec.verb;
  // The fmt specification is put together at run time: %+.2f becomes "{:+.2f}". Width is left out
  // because Pad applies it afterwards.
  std::string f =
      std::string("{:") + (spec.plus ? "+" : "") + "." + std::to_string(prec) + verb + "}";
  return fmt::format(fmt::runtime(f), v);
}

void FormatOne(std::string& out, const Spec& spec, const format_internal::Arg& a,
               std::vector<Error>* wrapped) {
  using K = format_internal::Arg::Kind;
  // Writes the marker for a verb that doesn't fit the argument, with its type and value, so the
  // mistake is visible and the value isn't lost.
  auto bad = [&] {
    out += "%!";
    out += spec.verb;
    out += '(';
    out += TypeName(a);
    out += '=';
    out += DefaultForm(a);
    out += ')';
  };
  switch (spec.verb) {
    case 'w':
      if (a.kind != K::kError) return bad();
      // wrapped may be null, in which case %w just prints the text as %v would.
      if (wrapped) wrapped->push_back(*a.err);
      return Pad(out, a.err->text(), spec, false);
    case 'v':
    case 's': {
      if (a.kind == K::kInt || a.kind == K::kUint) {
        if (spec.verb == 's') return bad();
        // Sent round again as %d so that integers get their sign and zero filling: %05v of 42
        // gives 00042.
        Spec s = spec;
        s.verb = 'd';
        return FormatOne(out, s, a, wrapped);
      }
      std::string body = DefaultForm(a);
      // Precision shortens strings alone; an error or a duration keeps its full text.
      if (spec.precision >= 0 && a.kind == K::kString) body = TruncateRunes(body, spec.precision);
      return Pad(out, body, spec, false);
    }
    case 'q':
      if (a.kind == K::kString) return Pad(out, Quote(a.str), spec, false);
      if (a.kind == K::kError) return Pad(out, Quote(a.err->text()), spec, false);
      if (a.kind == K::kDuration) return Pad(out, Quote(DefaultForm(a)), spec, false);
      return bad();
    case 't':
      if (a.kind != K::kBool) return bad();
      return Pad(out, a.b ? "true" : "false", spec, false);
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      if (!FormatIntegerVerb(out, spec, a)) bad();
      return;
    case 'c':
      if (a.kind == K::kInt || a.kind == K::kUint || a.kind == K::kChar) {
        std::string s;
        AppendUtf8(s, static_cast<char32_t>(a.kind == K::kUint ? a.u : a.i));
        return Pad(out, s, spec, false);
      }
      return bad();
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind != K::kDouble) return bad();
      // Passed as numeric, so %08.2f of -3.5 gives "-0003.50".
      return Pad(out, FormatFloat(a.d, spec), spec, true);
    default:
      return bad();
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = DecodeUtf8(s, i, &width);
    // The width tells a broken byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8. The broken byte is written as its hex value, so the quoted form still shows what was
    // there.
    if (r == kInvalidRune && width == 1) {
      out += "\\x";
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xf];
      i += 1;
      continue;
    }
    AppendEscapedRune(out, r);
    i += width;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // A transcription of Go's time.Duration.String.
  int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation, so the smallest int64 has a magnitude too.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Filled from the end backwards, since the digits come out lowest first; w is the index of the
  // first character written. The longest result, about 2562047 hours with nine decimals and a
  // sign, takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  auto fmt_frac = [&](uint64_t v, int prec) {
    // Stays false over trailing zeros, so they are dropped, and the point goes with them when the
    // whole fraction is zero. 1.5 s has the fraction 500000000 and prints as "1.5s".
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // Below one second the unit is chosen so that the whole part isn't zero: 1500 ns prints as
  // "1.5µs", with prec the number of decimal places in that unit.
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs": U+00B5 in UTF-8.
      w--;
      buf[w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    // Larger units appear only when reached, but the smaller ones then stay even at zero: 3600 s
    // prints as "1h0m0s".
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatDurationMs(std::chrono::nanoseconds d) {
  // Go's Duration.Round(time.Millisecond): halves away from zero.
  int64_t n = d.count();
  constexpr int64_t m = 1000000;
  // The remainder has the sign of n, hence the flip for negative values. 1.5 ms leaves r = 500000,
  // which is not under half, so n becomes 2 ms; -1.5 ms becomes -2 ms in the same way.
  int64_t r = n % m;
  if (n < 0) {
    r = -r;
    n = (r + r < m) ? n + r : n + r - m;
  } else {
    n = (r + r < m) ? n - r : n + m - r;
  }
  return FormatDuration(std::chrono::nanoseconds(n));
}

namespace format_internal {

std::string Format(std::string_view fmt, const Arg* args, size_t n, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and may repeat. A leading 0 is taken as a flag here, so %05d
    // means zero filling with width 5.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // The first digit replaces the -1 that stands for no width.
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point with no digits after it counts as precision 0.
      spec.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        spec.precision = spec.precision * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    // %% uses up no argument, and flags or a width before the second % have no effect.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // The marker takes the directive's place and the rest goes on: "%d %d" with only 7 gives "7
    // %!d(MISSING)".
    if (argi >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, spec, args[argi++], wrapped);
  }
  // Surplus arguments are listed at the end with type and value: "x" with an extra 1 gives
  // "x%!(EXTRA int=1)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      out += DefaultForm(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace format_internal
}  // namespace varlo::base
