// The name of the agent that runs varlo-cli, for the request's "agent"
// field: an explicit --agent wins, then the CLAUDECODE marker, then the
// nearest ancestor process whose name starts like a known AI coding agent;
// anything else is "Script".
//
// Ancestors are read from /proc/<pid>/stat under a root that tests replace
// with a fake tree. The kernel keeps at most 15 bytes of a command name, so
// names are compared on that length.
//
// Thread-safety: pure functions of their inputs and the files they read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varlo::cli {

// (process-name prefix, agent name), in order of precedence.
const std::vector<std::pair<std::string_view, std::string_view>>& knownAgents();

// The agent name for a process name (trimmed, lower-cased, at most 15
// bytes), or "".
std::string agentForProcess(std::string_view process_name);

// The command names of up to `limit` ancestors, nearest first, starting at
// `pid` (the tool's parent) and following each entry's parent id; stops at
// id 1 (without reading it), at `limit`, or at the first entry that cannot
// be read or parsed.
std::vector<std::string> parentProcessNames(size_t limit, int pid,
                                            const std::string& proc_root = "/proc");

struct identitySource {
  // Reads an environment variable ("" when unset).
  std::function<std::string(std::string_view)> env;
  int parent_pid = 0;
  std::string proc_root = "/proc";
};

// The agent name; never empty.
std::string detectAgent(std::string_view agent_flag, const identitySource& src);

// The source of the running process: its environment, getppid() and /proc.
identitySource processIdentitySource();

}  // namespace varlo::cli
