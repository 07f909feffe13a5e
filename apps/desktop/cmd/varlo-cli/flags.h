// The option parser of varlo-cli, with one syntax everywhere: "-name" and
// "--name" are the same; a text option takes "--name=value" or the next
// argument; a switch is true when named and takes a value only after "="
// ("--json=false"); a repeatable option appends each use; "-" is an
// ordinary argument; "--" ends option parsing. The parser prints nothing;
// its failures carry the messages of a standard flag parser ("flag provided
// but not defined: -x").
//
// Thread-safety: a flagSet is used by one thread.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varlo::cli {

// Parsing stopped at -h, -help or --help (when no such option is defined).
inline const base::Error errHelp = base::Error::New("flag: help requested");

class flagSet {
 public:
  void Text(std::string name, std::string value = "");
  void Switch(std::string name, bool value = false);
  void List(std::string name);

  // Parses options from the start of `args` until the first argument that
  // is not an option, or just after "--"; returns the arguments left.
  base::Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // Parses options and positional arguments mixed; every argument that
  // stops Parse becomes a positional argument and parsing resumes after it
  // (so the argument right after "--" is positional whatever it looks like).
  base::Result<std::vector<std::string>> ParseInterspersed(std::span<const std::string> args);

  const std::map<std::string, std::string, std::less<>>& texts() const { return texts_; }
  const std::map<std::string, bool, std::less<>>& switches() const { return switches_; }
  const std::map<std::string, std::vector<std::string>, std::less<>>& lists() const {
    return lists_;
  }
  // The names of the options given so far.
  const std::set<std::string, std::less<>>& given() const { return given_; }

 private:
  // One option at args[0]; sets `consumed` to the arguments it took (0 when
  // args[0] is not an option, which ends Parse).
  base::Status parseOne(std::span<const std::string> args, size_t& consumed);

  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, bool, std::less<>> switches_;
  std::map<std::string, std::vector<std::string>, std::less<>> lists_;
  std::set<std::string, std::less<>> given_;
};

}  // namespace varlo::cli
