/*
 * Resolves a character-set label from mail to a converter name of the ICU library, or to one of
 * two special kinds that have none. The label is first normalised and filtered, then tried against
 * four sources in a fixed order, and the first hit wins: the IANA names, the same names with a
 * "cs" prefix, the web label table, and last the aliases of every other standard ICU knows. The
 * order matters because the sources can map one label to different converters. The table is
 * constant, and no lookup leaves state behind.
 */
#include "internal/provider/charset.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text.h"

namespace varlo::provider {
namespace {

// The labels of the web's encoding table and the converter each encoding
// maps to here. "" marks the two encodings no converter covers.
struct WebEncoding {
  std::string_view converter;
  Charset::Kind kind;
  // Written in lower case, because LookupCharset compares them exactly with a lower-cased label.
  std::vector<std::string_view> labels;
};

constexpr auto kConv = Charset::Kind::kConverter;

// A row counts only for labels that both IANA lookups missed, so a common name such as
// "iso-8859-1" is settled before its row here is looked at. Rows are searched from the top and the
// first one holding the label wins. Two rows may name the same converter, as the two for
// ISO-8859-8 do.
const WebEncoding kWebEncodings[] = {
    {"UTF-8",
     kConv,
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", kConv, {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     kConv,
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
      "iso_8859-2:1987", "l2", "latin2"}},
    {"ISO-8859-3",
     kConv,
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
      "iso_8859-3:1988", "l3", "latin3"}},
    {"ISO-8859-4",
     kConv,
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
      "iso_8859-4:1988", "l4", "latin4"}},
    {"ISO-8859-5",
     kConv,
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5", "iso_8859-5:1988"}},
    {"ISO-8859-6",
     kConv,
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7",
     kConv,
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     kConv,
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8", kConv, {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10",
     kConv,
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", kConv, {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", kConv, {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15",
     kConv,
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", kConv, {"iso-8859-16"}},
    {"KOI8-R", kConv, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", kConv, {"koi8-ru", "koi8-u"}},
    {"macintosh", kConv, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874",
     kConv,
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", kConv, {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", kConv, {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     kConv,
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"}},
    {"windows-1253", kConv, {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     kConv,
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", kConv, {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", kConv, {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", kConv, {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", kConv, {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", kConv, {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     kConv,
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk"}},
    {"GB18030", kConv, {"gb18030"}},
    {"Big5-HKSCS", kConv, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", kConv, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", kConv, {"csiso2022jp", "iso-2022-jp"}},
    {"windows-31j",
     kConv,
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
      "x-sjis"}},
    {"windows-949",
     kConv,
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {"",
     Charset::Kind::kReplacement,
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", kConv, {"unicodefffe", "utf-16be"}},
    {"UTF-16LE",
     kConv,
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"", Charset::Kind::kUserDefined, {"x-user-defined"}},
};

// Upper-case letters are missing because the caller lower-cases first. The dot and colon are
// needed by labels such as "iso_8859-2:1987". A slash is refused, so "../../tmp/evil" never
// reaches the converter library, and so is the comma, which ICU reads as the start of converter
// options.
bool NameCharAllowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == ':' || c == '+';
}

// The converter `name` names under the IANA standard of the converter
// library's alias table.
std::optional<std::string> IANAConverter(const std::string& name) {
  // ICU functions do nothing when handed a status that already holds a failure, so each call
  // starts from a fresh U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const char* canonical = ucnv_getCanonicalName(name.c_str(), "IANA", &status);
  // A name the standard does not list comes back as null, which is a plain miss here and lets the
  // caller try its next source.
  if (U_FAILURE(status) || canonical == nullptr || *canonical == '\0') return std::nullopt;
  return std::string(canonical);
}

}  // namespace

std::optional<Charset> LookupCharset(std::string_view label) {
  // " Windows-1252 " becomes "windows-1252" here, and every later step works on that form.
  std::string lower = base::ToLowerAscii(base::TrimAsciiSpace(label));
  // all_of is true for an empty range, so a label that is empty or only white space needs its own
  // test.
  if (lower.empty() || !std::all_of(lower.begin(), lower.end(), NameCharAllowed)) {
    return std::nullopt;
  }
  if (auto c = IANAConverter(lower)) return Charset{Charset::Kind::kConverter, *c};
  // Some names are registered only with the prefix: "ISOLatin2" misses above and is found here as
  // "csisolatin2".
  if (auto c = IANAConverter("cs" + lower)) return Charset{Charset::Kind::kConverter, *c};
  for (const WebEncoding& e : kWebEncodings) {
    if (std::find(e.labels.begin(), e.labels.end(), lower) == e.labels.end()) continue;
    // For "x-user-defined" and the replacement labels the converter is empty, so callers must look
    // at the kind before they use the name.
    return Charset{e.kind, std::string(e.converter)};
  }
  // Names only other standards of the alias table know ("cp850", "ibm-1047").
  UErrorCode status = U_ZERO_ERROR;
  // Alias 0 of a converter is its canonical name. A label unknown to the whole alias table gives
  // null and ends the search with nullopt.
  const char* name = ucnv_getAlias(lower.c_str(), 0, &status);
  if (U_FAILURE(status) || name == nullptr) return std::nullopt;
  return Charset{Charset::Kind::kConverter, std::string(name)};
}

}  // namespace varlo::provider
