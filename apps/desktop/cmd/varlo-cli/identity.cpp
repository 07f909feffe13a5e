/*
 * Names the agent behind a run, walking up the process tree when neither the flag nor the
 * environment settles it. For each ancestor, parentProcessNames gets a name and the next id from
 * ReadSmallFile and ParseStat, and agentForProcess then maps the names to agents. Read and parse
 * failures are not reported: they only shorten the list of ancestors, and with no match the answer
 * is "Script".
 */
#include "cmd/varlo-cli/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace varlo::cli {
namespace {

// TASK_COMM_LEN less its terminating zero.
constexpr size_t kCommandNameBytes = 15;
constexpr size_t kMaxAgentNameBytes = 40;
// The walk keeps no record of the ids it has visited, so this bound is what ends it if parent ids
// ever form a loop.
constexpr size_t kAncestorLimit = 16;
// A stat line is a few hundred bytes; more than this is not one.
constexpr size_t kMaxStatBytes = 4096;

struct statEntry {
  std::string name;
  int parent = 0;
};

// Reads until end of file instead of asking for the size first, since files under /proc report a
// size of zero. The descriptor is closed on every path out.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got any data; this is not a failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxStatBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// "pid (name) state ppid ...": the name may itself hold blanks and
// parentheses, so it runs to the last ")".
std::optional<statEntry> ParseStat(std::string_view line) {
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  statEntry e;
  e.name = std::string(line.substr(open + 1, close - open - 1));
  // A longer name rejects the whole entry, which also ends the walk in parentProcessNames at this
  // process.
  if (e.name.size() > kCommandNameBytes) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // state, then the parent id
  std::vector<std::string_view> fields;
  while (fields.size() < 2) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    size_t end = rest.find(' ');
    // When no blank follows, end is npos and substr takes all that is left. From " S 42 7" the
    // loop collects "S" and "42" and stops.
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view ppid = fields[1];
  // Nine digits make at most 999999999, which fits a 32-bit int, so the sum below can't overflow.
  if (ppid.empty() || ppid.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : ppid) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  e.parent = v;
  return e;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& knownAgents() {
  static const std::vector<std::pair<std::string_view, std::string_view>> agents = {
      {"claude", "Claude Code"}, {"codex", "Codex"},       {"cursor", "Cursor"},
      {"opencode", "OpenCode"},  {"gemini", "Gemini CLI"},
  };
  return agents;
}

std::string agentForProcess(std::string_view process_name) {
  std::string name = base::ToLowerAscii(base::TrimUnicodeSpace(process_name));
  // Name and prefix are cut to the same length, so a longer prefix would still match a name the
  // kernel had shortened. "Claude-helper" is lower-cased, starts with "claude" and gives "Claude
  // Code".
  if (name.size() > kCommandNameBytes) name.resize(kCommandNameBytes);
  for (const auto& [prefix, agent] : knownAgents()) {
    if (name.starts_with(prefix.substr(0, kCommandNameBytes))) return std::string(agent);
  }
  return "";
}

std::vector<std::string> parentProcessNames(size_t limit, int pid, const std::string& proc_root) {
  std::vector<std::string> names;
  while (names.size() < limit && pid > 1) {
    auto text = ReadSmallFile(proc_root + "/" + std::to_string(pid) + "/stat");
    if (!text) break;
    auto entry = ParseStat(*text);
    if (!entry) break;
    names.push_back(std::move(entry->name));
    // A parent id of 0 ends the loop just as 1 does.
    pid = entry->parent;
  }
  return names;
}

std::string detectAgent(std::string_view agent_flag, const identitySource& src) {
  std::string_view given = base::TrimUnicodeSpace(agent_flag);
  // A flag of blanks only counts as not given and falls through to detection.
  if (!given.empty()) {
    if (given.size() <= kMaxAgentNameBytes) return std::string(given);
    // Cut at a character boundary, so the name stays valid UTF-8.
    return std::string(base::CutUtf8(given, kMaxAgentNameBytes));
  }
  // Calling an empty std::function throws, so env is tested first.
  if (src.env && src.env("CLAUDECODE") == "1") return "Claude Code";
  // The nearest match wins: for the ancestors bash, node, claude, the first two map to "" and the
  // third gives "Claude Code".
  for (const std::string& name :
       parentProcessNames(kAncestorLimit, src.parent_pid, src.proc_root)) {
    if (std::string agent = agentForProcess(name); !agent.empty()) return agent;
  }
  return "Script";
}

identitySource processIdentitySource() {
  identitySource src;
  src.env = [](std::string_view name) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  src.parent_pid = static_cast<int>(::getppid());
  return src;
}

}  // namespace varlo::cli
