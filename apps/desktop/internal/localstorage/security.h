// Whether the disks that hold the user's mail are encrypted, as a status and
// a piece of guidance for the user. The Gmail REST API may be used only
// while the overall state is "protected".
//
// Here a volume counts as protected when its block device sits on dm-crypt
// (LUKS or plain): the device that `df -P` names for a path has a "crypt"
// device among its ancestors (or is one) in every place it appears in
// `lsblk`'s device tree. The probe's system check (FileVaultState, named
// after the macOS notion of whole-disk encryption) asks this for the root
// file system.
//
// Nothing is cached: every Status() runs the tools anew. The probe never
// fails; a tool failure or an unreadable answer becomes "error" or
// "unknown", which leads to the guidance "retry".
//
// Thread-safety: SecurityChecker and the native probe hold no mutable state
// and may be used from several threads, provided the runner may be.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace varlo::localstorage {

enum class ProtectionState {
  kProtected,      // "protected"
  kUnprotected,    // "unprotected"
  kTransitioning,  // "transitioning": encryption or decryption under way
  kUnknown,        // "unknown": the tools answered without settling it
  kError,          // "error": a tool failed or the volume was not found
};
std::string_view ToString(ProtectionState state);

enum class SecurityGuidance {
  kNone,               // "none"
  kWait,               // "wait"
  kRetry,              // "retry"
  kEnableFileVault,    // "enable-filevault": encrypt the system disk
  kProtectDataVolume,  // "protect-data-volume": the system disk is, the data's is not
};
std::string_view ToString(SecurityGuidance guidance);

struct VolumeProtection {
  ProtectionState State = ProtectionState::kUnknown;
  // The volume's device node as lsblk names it ("/dev/mapper/root"); ""
  // when none was found.
  std::string VolumeID;

  bool operator==(const VolumeProtection&) const = default;
};

VolumeProtection OnVolume(ProtectionState state, std::string volume_id);

struct SecurityLocations {
  std::string HomeDirectory;
  std::string LogPath;
  std::string DataDirectory;
};

// JSON keys: state, startup_volume_state, data_volume_state,
// separate_data_volume, guidance.
struct SecurityStatus {
  ProtectionState State = ProtectionState::kUnknown;
  ProtectionState StartupVolumeState = ProtectionState::kUnknown;
  ProtectionState DataVolumeState = ProtectionState::kUnknown;
  bool SeparateDataVolume = false;
  SecurityGuidance Guidance = SecurityGuidance::kRetry;

  bool operator==(const SecurityStatus&) const = default;
};

void to_json(nlohmann::json& j, const SecurityStatus& status);
void to_json(nlohmann::ordered_json& j, const SecurityStatus& status);

class SecurityProbe {
 public:
  virtual ~SecurityProbe() = default;
  // Encryption of the system (root) volume.
  virtual ProtectionState FileVaultState() const = 0;
  // Encryption of the volume that holds `path`.
  virtual localstorage::VolumeProtection VolumeProtection(const std::string& path) const = 0;
};

class SecurityStatusChecker {
 public:
  virtual ~SecurityStatusChecker() = default;
  virtual SecurityStatus Status() const = 0;
};

class SecurityChecker : public SecurityStatusChecker {
 public:
  SecurityChecker(SecurityLocations locations, std::shared_ptr<const SecurityProbe> probe)
      : locations_(std::move(locations)), probe_(std::move(probe)) {}

  SecurityStatus Status() const override;

 private:
  SecurityLocations locations_;
  std::shared_ptr<const SecurityProbe> probe_;
};

// Guidance for the overall state, given the system volume's state.
SecurityGuidance securityGuidance(ProtectionState overall, ProtectionState startup);

// Runs a program (absolute path, argument vector, no shell) and returns its
// standard output and standard error together.
using commandRunner = std::function<base::Result<std::string>(
    const std::string& program, const std::vector<std::string>& args)>;

inline constexpr char kDfPath[] = "/usr/bin/df";
inline constexpr char kLsblkPath[] = "/usr/bin/lsblk";

// A df answer without a device line, or whose file system is not a device
// node (tmpfs, overlay, a network share).
inline const base::Error invalidVolumeOutputError = base::Error::New("invalid volume output");

// The device node that holds `path`, from "df -P <path>".
base::Result<std::string> resolveDevice(const commandRunner& run, const std::string& path);

// The probe on the real tools, each run with a time limit.
std::shared_ptr<const SecurityProbe> NewNativeSecurityProbe();
// The probe on any runner (tests feed recorded tool output).
std::shared_ptr<const SecurityProbe> newNativeSecurityProbe(commandRunner run);

}  // namespace varlo::localstorage
