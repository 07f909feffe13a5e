// The agent skill installer: the skill that teaches AI coding agents to use
// varlo-cli, compiled into the program, written into the skills folder of
// each known agent under the user's home folder, removed again, refreshed
// after an update, and copied into any folder the user picks.
//
// Every copy it writes carries a marker file with a short hash of the
// skill's content, so its own current copies ("installed"), its own older
// copies ("outdated") and folders it did not write ("foreign") can be told
// apart. Foreign folders are never touched. A copy is written into a fresh
// temporary folder beside its place and moved there whole, so a reader
// never sees a half-written skill.
//
// Thread-safety: an Installer keeps no mutable state and takes no lock; its
// methods may run on several threads at once (each write uses its own
// temporary folder; the later move wins).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace varlo::agentskill {

// One file of the skill tree: its slash-separated path below the skill
// folder and its bytes.
struct SkillFile {
  std::string_view Path;
  std::string_view Data;
};

// The skill tree compiled into the program (apps/desktop/skill).
std::span<const SkillFile> EmbeddedSkill();

// Skill states.
inline constexpr std::string_view kStateNotInstalled = "not_installed";
inline constexpr std::string_view kStateInstalled = "installed";
inline constexpr std::string_view kStateOutdated = "outdated";
inline constexpr std::string_view kStateForeign = "foreign";

// The marker file inside every skill folder the installer writes.
inline constexpr std::string_view kMarkerName = ".varlo-version";

// A known agent: where it lives and where its skills go, both relative to
// the home folder.
struct SkillAgent {
  std::string_view ID;
  std::string_view Name;
  std::string_view DetectDir;
  std::string_view SkillsDir;
};

// JSON: "id", "name", "detected", "state", "path".
struct AgentStatus {
  std::string ID;
  std::string Name;
  bool Detected = false;
  std::string State;
  std::string Path;  // the absolute skill folder path

  bool operator==(const AgentStatus&) const = default;
};

// The content hash of a skill tree: SHA-256 over, for each file in bytewise
// order of its path, the path, a zero byte, the length in decimal, a zero
// byte and the bytes; the first 16 hexadecimal digits.
std::string hashFiles(std::span<const SkillFile> files);

class Installer {
 public:
  // NewInstaller over the user's home folder and the embedded skill.
  static base::Result<Installer> New(std::string home);
  // The same over another skill tree (tests; `files` must outlive it).
  Installer(std::string home, std::span<const SkillFile> files);

  const std::string& hash() const { return hash_; }

  // One status per known agent, in table order. Detection does not affect
  // the state.
  std::vector<AgentStatus> Statuses() const;

  // Writes (or rewrites) the skill for the agent. Errors: "unknown agent
  // %q"; "%s is not installed on this computer" when its folder is missing;
  // "%s already has a varlo skill that Varlo did not install; remove it
  // first" for a foreign folder; file-system errors unchanged.
  base::Status Install(std::string_view agent_id) const;

  // Removes the agent's installed or outdated skill; nothing to do when
  // there is none. Errors: "unknown agent %q"; "the varlo skill in %s was
  // not installed by Varlo; it was left alone" for a foreign folder.
  base::Status Remove(std::string_view agent_id) const;

  // Rewrites every outdated copy; answers how many were rewritten and the
  // failures joined into one error (none: Ok). Current, foreign and absent
  // copies are left alone.
  std::pair<int, base::Status> RefreshInstalled() const;

  // Writes the skill into `folder`/varlo and answers that path (also when
  // writing failed). Error: "%s already has a varlo folder that Varlo did not
  // write" for a foreign folder there.
  std::pair<std::string, base::Status> CopyTo(const std::string& folder) const;

  // The state of the skill folder at `path`.
  std::string state(const std::string& path) const;
  // Writes the skill to `dest` through a temporary folder beside it.
  base::Status writeSkill(const std::string& dest) const;

 private:
  base::Result<const SkillAgent*> agent(std::string_view id) const;
  std::string skillPath(const SkillAgent& a) const;

  std::string home_;
  std::span<const SkillFile> files_;
  std::string hash_;
};

}  // namespace varlo::agentskill
