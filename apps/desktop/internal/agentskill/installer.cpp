/*
 * Copies a set of skill files into a "varlo" folder under an agent's skills folder, and reports,
 * refreshes or removes such copies. Each copy carries a marker file with a hash of the files it
 * was made from. The state method reads that marker to tell a current copy from an outdated one
 * and from anything Varlo did not write, and the public operations consult it before they change a
 * folder. All writing goes through writeSkill, which builds the copy in a temporary folder beside
 * the destination and then moves it into place.
 */
#include "internal/agentskill/installer.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <random>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/paths/filepath.h"

namespace varlo::agentskill {
namespace {

// The third column is the folder whose presence means the agent is installed, the fourth the one
// that receives the skill, both relative to the home folder. Statuses reports the agents in this
// order.
constexpr SkillAgent kAgents[] = {
    {"claude-code", "Claude Code", ".claude", ".claude/skills"},
    {"codex", "Codex", ".codex", ".codex/skills"},
    {"cursor", "Cursor", ".cursor", ".cursor/skills"},
    {"opencode", "OpenCode", ".config/opencode", ".config/opencode/skills"},
    {"gemini", "Gemini CLI", ".gemini", ".gemini/skills"},
};

// The blank at the end is part of the prefix: what follows it, trimmed, is the hash.
constexpr std::string_view kMarkerPrefix = "varlo-skill ";
constexpr std::string_view kTempPrefix = ".varlo-skill-";
// A marker is one short line; more than this is not ours.
constexpr size_t kMarkerCap = 4096;

std::string Join(std::string_view dir, std::string_view name) { return paths::Join({dir, name}); }

// Follows links, so an agent folder that is a link to a folder counts as present.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The marker's text, read without following a link and only from a regular
// file of at most kMarkerCap bytes; nullopt when that fails.
std::optional<std::string> ReadMarker(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
  // rejects.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= off_t(kMarkerCap)) {
    // One byte over the cap, so a file that grew after fstat fills the buffer and is rejected
    // instead of being cut.
    std::string buf(kMarkerCap + 1, '\0');
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Puts got above the cap, so the check after the loop yields nullopt.
        got = buf.size();  // unreadable
        break;
      }
      if (n == 0) break;
      got += size_t(n);
      if (got == buf.size()) break;
    }
    if (got <= kMarkerCap) out = buf.substr(0, got);
  }
  ::close(fd);
  return out;
}

// Creates `path` and its missing parents with mode 0755.
base::Status MakeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::MakePathError("mkdir", path, ENOTDIR);
  }
  std::string parent = paths::Dir(path);
  // The recursion ends at an existing folder, or at a path that is its own parent, such as "/".
  if (parent != path) TRY(MakeDirs(parent));
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::MakePathError("mkdir", path, errno);
  }
  // mkdir's mode is reduced by the umask, so it is set again; folders found by the first check
  // keep theirs.
  if (::chmod(path.c_str(), 0755) != 0) return base::MakePathError("chmod", path, errno);
  return base::Ok();
}

base::Status WriteFile(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing file an error, so two skill files with the same path would fail the
  // copy.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::MakePathError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::MakePathError("write", path, err);
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += size_t(n);
  }
  // The mode is part of the result, whatever the umask says.
  if (::fchmod(fd, 0644) != 0) {
    int err = errno;
    ::close(fd);
    return base::MakePathError("chmod", path, err);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return base::MakePathError("close", path, errno);
  return base::Ok();
}

base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::MakePathError("remove", path, ec.value());
  return base::Ok();
}

// A fresh folder ".varlo-skill-<digits>" inside `parent`.
base::Result<std::string> MakeTempDir(const std::string& parent) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = Join(parent, std::string(kTempPrefix) + std::to_string(rng() % 1000000000));
    // Closed to other users while it is being filled; writeSkill opens it to 0755 before the move.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return base::MakePathError("mkdir", path, errno);
  }
  return base::MakePathError("mkdir", Join(parent, std::string(kTempPrefix) + "*"), EEXIST);
}

// Puts the finished folder `from` in the place of `dest`. An existing copy
// is swapped out in one step where the file system allows it, so readers
// see the old copy or the new one, never none.
base::Status MoveInto(const std::string& from, const std::string& dest) {
  // The exchange needs both paths to exist, so a first install gets ENOENT and takes the plain
  // rename below.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    return RemoveAll(from);  // now the old copy
  }
  // These errors mean that there is nothing to exchange or that the exchange is not supported;
  // others, such as a lack of permission, end the move with dest untouched.
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != ENOTDIR) {
    return base::MakePathError("rename", dest, errno);
  }
  // A rename cannot replace a folder that has entries, so on this path the old copy goes first.
  TRY(RemoveAll(dest));
  if (::rename(from.c_str(), dest.c_str()) != 0) return base::MakePathError("rename", dest, errno);
  return base::Ok();
}

}  // namespace

std::string hashFiles(std::span<const SkillFile> files) {
  std::vector<const SkillFile*> order;
  for (const SkillFile& f : files) order.push_back(&f);
  // Sorted by path, so the hash does not depend on the order in which the files are listed.
  std::sort(order.begin(), order.end(),
            [](const SkillFile* a, const SkillFile* b) { return a->Path < b->Path; });
  // The skill is a few kilobytes: hash it in one piece.
  std::string input;
  // The zero bytes and the size mark where each field ends: path "a" with data "bc" adds "a", 0,
  // "2", 0, "bc". Without them "a" with "bc" and "ab" with "c" would hash alike.
  for (const SkillFile* f : order) {
    input.append(f->Path);
    input.push_back('\0');
    input.append(std::to_string(f->Data.size()));
    input.push_back('\0');
    input.append(f->Data);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The first 8 bytes give 16 hex digits; a byte 0x3f becomes "3" then "f". Changing the length or
  // the layout above makes every installed copy look outdated.
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

base::Result<Installer> Installer::New(std::string home) {
  std::span<const SkillFile> files = EmbeddedSkill();
  if (files.empty()) return base::Error::New("the embedded agent skill is empty");
  return Installer(std::move(home), files);
}

Installer::Installer(std::string home, std::span<const SkillFile> files)
    : home_(std::move(home)), files_(files), hash_(hashFiles(files)) {}

base::Result<const SkillAgent*> Installer::agent(std::string_view id) const {
  for (const SkillAgent& a : kAgents) {
    // Points into the constant table, so the result stays valid for the whole run.
    if (a.ID == id) return &a;
  }
  return base::Errorf("unknown agent %q", id);
}

std::string Installer::skillPath(const SkillAgent& a) const {
  return Join(Join(home_, a.SkillsDir), "varlo");
}

std::string Installer::state(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that cannot be examined counts as foreign, so it is neither overwritten nor removed.
    return std::string(errno == ENOENT ? kStateNotInstalled : kStateForeign);
  }
  // A file or a link in the folder's place is not a copy we wrote.
  if (!S_ISDIR(st.st_mode)) return std::string(kStateForeign);
  std::optional<std::string> marker = ReadMarker(Join(path, kMarkerName));
  if (!marker || !marker->starts_with(kMarkerPrefix)) return std::string(kStateForeign);
  std::string_view hash =
      base::TrimUnicodeSpace(std::string_view(*marker).substr(kMarkerPrefix.size()));
  // Only the marker is compared: edits to the copied files go unnoticed, and a copy written by a
  // newer build is outdated as well.
  return std::string(hash == hash_ ? kStateInstalled : kStateOutdated);
}

std::vector<AgentStatus> Installer::Statuses() const {
  std::vector<AgentStatus> out;
  for (const SkillAgent& a : kAgents) {
    std::string path = skillPath(a);
    out.push_back({.ID = std::string(a.ID),
                   .Name = std::string(a.Name),
                   .Detected = IsDir(Join(home_, a.DetectDir)),
                   .State = state(path),
                   .Path = path});
  }
  return out;
}

base::Status Installer::Install(std::string_view agent_id) const {
  const SkillAgent* a = TRY(agent(agent_id));
  if (!IsDir(Join(home_, a->DetectDir))) {
    return base::Errorf("%s is not installed on this computer", a->Name);
  }
  std::string path = skillPath(*a);
  // A current copy is not skipped: installing again rewrites it, which restores edited files.
  if (state(path) == kStateForeign) {
    return base::Errorf("%s already has a varlo skill that Varlo did not install; remove it first",
                        a->Name);
  }
  return writeSkill(path);
}

base::Status Installer::Remove(std::string_view agent_id) const {
  const SkillAgent* a = TRY(agent(agent_id));
  std::string path = skillPath(*a);
  std::string st = state(path);
  if (st == kStateForeign) {
    return base::Errorf("the varlo skill in %s was not installed by Varlo; it was left alone",
                        a->Name);
  }
  // Removing what is not there succeeds, so the call can be repeated.
  if (st == kStateNotInstalled) return base::Ok();
  return RemoveAll(path);
}

// Touches only outdated copies, so it never adds the skill to an agent that lacks it. A failure
// does not stop the loop: the count covers the copies rewritten, and the errors come back joined.
std::pair<int, base::Status> Installer::RefreshInstalled() const {
  int count = 0;
  std::vector<base::Error> failures;
  for (const SkillAgent& a : kAgents) {
    std::string path = skillPath(a);
    if (state(path) != kStateOutdated) continue;
    if (base::Status st = writeSkill(path); st) {
      ++count;
    } else {
      failures.push_back(st.error());
    }
  }
  if (failures.empty()) return {count, base::Ok()};
  return {count, base::Join(std::move(failures))};
}

// Takes any folder, without the check for an agent. The path is returned on failure too.
std::pair<std::string, base::Status> Installer::CopyTo(const std::string& folder) const {
  std::string path = Join(folder, "varlo");
  if (state(path) == kStateForeign) {
    return {path, base::Errorf("%s already has a varlo folder that Varlo did not write", folder)};
  }
  return {path, writeSkill(path)};
}

base::Status Installer::writeSkill(const std::string& dest) const {
  std::string parent = paths::Dir(dest);
  TRY(MakeDirs(parent));
  // Made beside dest so that the final rename stays within one file system.
  std::string tmp = TRY(MakeTempDir(parent));
  // A lambda, so that an early return from any step still reaches the clean-up below.
  auto write = [&]() -> base::Status {
    for (const SkillFile& f : files_) {
      std::string path = Join(tmp, f.Path);
      TRY(MakeDirs(paths::Dir(path)));
      TRY(WriteFile(path, f.Data));
    }
    if (::chmod(tmp.c_str(), 0755) != 0) return base::MakePathError("chmod", tmp, errno);
    // Without the marker the next state check would call the copy foreign and refuse to update it.
    TRY(WriteFile(Join(tmp, kMarkerName), std::string(kMarkerPrefix) + hash_ + "\n"));
    return MoveInto(tmp, dest);
  };
  base::Status st = write();
  // The clean-up's own error is dropped in favour of the first one. If the exchange worked but
  // deleting the old copy failed, tmp holds that old copy and this tries again; dest is already
  // new although an error is returned.
  if (!st) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }
  return st;
}

}  // namespace varlo::agentskill
