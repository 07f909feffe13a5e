/*
 * Turns a list of arguments into option values held in three maps keyed by option name. Options
 * are registered first, because parseOne tells a switch from an option that needs a value by which
 * map holds the name. ParseInterspersed calls Parse in rounds and Parse calls parseOne per option,
 * so the maps and given_ accumulate over the rounds. An error ends parsing but leaves the values
 * stored before it in place.
 */
#include "cmd/varlo-cli/flags.h"

#include <optional>

#include "internal/base/format.h"

namespace varlo::cli {
namespace {

// The boolean spellings a switch accepts after "=".
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void flagSet::Text(std::string name, std::string value) {
  texts_[std::move(name)] = std::move(value);
}

void flagSet::Switch(std::string name, bool value) { switches_[std::move(name)] = value; }

// operator[] is used for its side effect: it creates an empty list, which makes the name known to
// parseOne before its first use.
void flagSet::List(std::string name) { lists_[std::move(name)]; }

base::Status flagSet::parseOne(std::span<const std::string> args, size_t& consumed) {
  consumed = 0;
  const std::string& s = args[0];
  if (s.size() < 2 || s[0] != '-') return base::Ok();
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      consumed = 1;
      return base::Ok();
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Errorf("bad flag syntax: %s", s);
  }
  consumed = 1;
  // An absent value and an empty one differ: "--to=" stores "", while "--to" goes on to take the
  // next argument. The first "=" splits, so "--to=a=b" stores "a=b".
  std::optional<std::string_view> value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  if (auto it = switches_.find(name); it != switches_.end()) {
    bool on = true;
    if (value) {
      auto b = ParseBool(*value);
      if (!b) return base::Errorf("invalid boolean value %q for -%s: parse error", *value, name);
      on = *b;
    }
    it->second = on;
    given_.emplace(name);
    return base::Ok();
  }
  const bool is_text = texts_.contains(name);
  const bool is_list = lists_.contains(name);
  if (!is_text && !is_list) {
    if (name == "help" || name == "h") return errHelp;
    return base::Errorf("flag provided but not defined: -%s", name);
  }
  if (!value) {
    if (args.size() < 2) return base::Errorf("flag needs an argument: -%s", name);
    // The next argument is taken as it is, even with a leading dash: "--to -x" stores "-x".
    value = args[1];
    consumed = 2;
  }
  if (is_text) {
    texts_.find(name)->second = std::string(*value);
  } else {
    lists_.find(name)->second.emplace_back(*value);
  }
  given_.emplace(name);
  return base::Ok();
}

base::Result<std::vector<std::string>> flagSet::Parse(std::span<const std::string> args) {
  while (!args.empty()) {
    size_t consumed = 0;
    // Noted before args moves on: parseOne reports "--" with consumed 1, just as it does "--full",
    // so its result alone can't tell Parse to stop.
    const bool end_marker = args[0] == "--";
    TRY(parseOne(args, consumed));
    if (consumed == 0) break;
    args = args.subspan(consumed);
    if (end_marker) break;
  }
  return std::vector<std::string>(args.begin(), args.end());
}

base::Result<std::vector<std::string>> flagSet::ParseInterspersed(
    std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    // Each round that goes on removes at least one argument, so the loop ends. With "- -- --full",
    // round one stops at "-", round two drops "--" and returns "--full" unread as positional.
    rest = TRY(Parse(rest));
    if (rest.empty()) break;
    positional.push_back(std::move(rest.front()));
    rest.erase(rest.begin());
  }
  return positional;
}

}  // namespace varlo::cli
