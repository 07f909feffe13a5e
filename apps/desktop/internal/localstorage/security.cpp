/*
 * Finds out whether the volumes behind the home, log and data locations are encrypted, and turns
 * that into one state with advice for the user. For each path, df names the device and lsblk's
 * device tree shows whether a dm-crypt layer lies at or above it. SecurityChecker::Status then
 * combines the answers, with the startup side taking precedence over the data volume. The tools
 * run through a commandRunner handed to the probe, so the parsing does not depend on how they are
 * started.
 */
#include "internal/localstorage/security.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
#include "internal/base/text.h"
#include "internal/paths/filepath.h"
#include "internal/procx/process.h"

namespace varlo::localstorage {
namespace {

// Applies to one tool run, not to a whole check: with the native probe, Status asks about four
// paths and so may start up to eight runs.
constexpr std::chrono::milliseconds kToolTimeout = std::chrono::seconds(30);

// Runs of separators count as one and no empty pieces come out: "a  b" split at a space gives "a"
// and "b". The pieces are views into `s`, whose text must outlive them.
std::vector<std::string_view> Split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(seps, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(seps, b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

// Where `device` occurs in an lsblk tree, and whether every occurrence has
// a dm-crypt device at or above it. A device reached through several parents
// (LVM over several physical volumes) is protected only when all of them
// are encrypted.
struct CryptSearch {
  // Must already be cleaned, because Walk compares it with cleaned names.
  std::string device;
  bool found = false;
  // Starts true and says something only once `found` is set.
  bool all_encrypted = true;
  // lsblk's name for the device: df may name it by its kernel name
  // (/dev/dm-1) or by its mapper name, and volumes compare by this one.
  std::string canonical;

  // Passes the encryption flag down the tree. With a crypt device on one disk and a plain
  // partition on another, both carrying the same LVM volume, the volume is met twice; the second
  // meeting clears `all_encrypted`, and no later one sets it again.
  void Walk(const nlohmann::ordered_json& node, bool encrypted_above) {
    if (!node.is_object()) return;
    const bool encrypted = encrypted_above || base::StringField(node, "type") == "crypt";
    for (const char* key : {"name", "kname"}) {
      std::string name = base::StringField(node, key);
      if (!name.empty() && paths::Clean(name) == device) {
        found = true;
        if (!encrypted) all_encrypted = false;
        // Taken from "name" even when "kname" matched, so two paths on one volume get the same
        // identifier whichever name df printed.
        canonical = paths::Clean(base::StringField(node, "name"));
        break;
      }
    }
    for (const auto& child : base::ArrayField(node, "children")) Walk(child, encrypted);
  }
};

class NativeSecurityProbe : public SecurityProbe {
 public:
  explicit NativeSecurityProbe(commandRunner run) : run_(std::move(run)) {}

  ProtectionState FileVaultState() const override { return VolumeProtection("/").State; }

  // The return type is qualified because inside the class the plain name means this method.
  localstorage::VolumeProtection VolumeProtection(const std::string& path) const override {
    auto device = resolveDevice(run_, path);
    if (!device) return OnVolume(ProtectionState::kError, "");
    // With -p lsblk prints full device paths, which can be compared with the one from df.
    auto tree = run_(kLsblkPath, {"-J", "-p", "-o", "NAME,KNAME,TYPE"});
    if (!tree) return OnVolume(ProtectionState::kError, "");
    auto doc = base::ParseJSON(*tree);
    if (!doc || !base::FindArrayField(*doc, "blockdevices")) {
      // The tools ran but the tree could not be read, so the state is unknown, and the name from
      // df serves as the identifier.
      return OnVolume(ProtectionState::kUnknown, *device);
    }
    CryptSearch search{paths::Clean(*device)};
    for (const auto& node : base::ArrayField(*doc, "blockdevices")) search.Walk(node, false);
    if (!search.found) return OnVolume(ProtectionState::kError, "");
    return OnVolume(
        search.all_encrypted ? ProtectionState::kProtected : ProtectionState::kUnprotected,
        search.canonical);
  }

 private:
  commandRunner run_;
};

// A template so that both JSON types share one body; ordered_json keeps the fields in the order
// written here.
template <class Json>
void StatusToJson(Json& j, const SecurityStatus& s) {
  j = Json::object();
  j["state"] = ToString(s.State);
  j["startup_volume_state"] = ToString(s.StartupVolumeState);
  j["data_volume_state"] = ToString(s.DataVolumeState);
  j["separate_data_volume"] = s.SeparateDataVolume;
  j["guidance"] = ToString(s.Guidance);
}

}  // namespace

std::string_view ToString(ProtectionState state) {
  switch (state) {
    case ProtectionState::kProtected:
      return "protected";
    case ProtectionState::kUnprotected:
      return "unprotected";
    case ProtectionState::kTransitioning:
      return "transitioning";
    case ProtectionState::kUnknown:
      return "unknown";
    case ProtectionState::kError:
      return "error";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "error";
}

std::string_view ToString(SecurityGuidance guidance) {
  switch (guidance) {
    case SecurityGuidance::kNone:
      return "none";
    case SecurityGuidance::kWait:
      return "wait";
    case SecurityGuidance::kRetry:
      return "retry";
    case SecurityGuidance::kEnableFileVault:
      return "enable-filevault";
    case SecurityGuidance::kProtectDataVolume:
      return "protect-data-volume";
  }
  return "retry";
}

VolumeProtection OnVolume(ProtectionState state, std::string volume_id) {
  return VolumeProtection{state, std::move(volume_id)};
}

void to_json(nlohmann::json& j, const SecurityStatus& status) { StatusToJson(j, status); }
void to_json(nlohmann::ordered_json& j, const SecurityStatus& status) { StatusToJson(j, status); }

// An unprotected overall state has two causes. If the startup volume is unprotected, its
// encryption is advised; if it is not, the data volume is the one to protect. Unknown and error
// both lead to a retry.
SecurityGuidance securityGuidance(ProtectionState overall, ProtectionState startup) {
  switch (overall) {
    case ProtectionState::kProtected:
      return SecurityGuidance::kNone;
    case ProtectionState::kTransitioning:
      return SecurityGuidance::kWait;
    case ProtectionState::kUnprotected:
      return startup == ProtectionState::kUnprotected ? SecurityGuidance::kEnableFileVault
                                                      : SecurityGuidance::kProtectDataVolume;
    default:
      return SecurityGuidance::kRetry;
  }
}

SecurityStatus SecurityChecker::Status() const {
  using enum ProtectionState;
  const ProtectionState fv = probe_->FileVaultState();
  const VolumeProtection home = probe_->VolumeProtection(locations_.HomeDirectory);
  const VolumeProtection log = probe_->VolumeProtection(locations_.LogPath);
  const VolumeProtection data = probe_->VolumeProtection(locations_.DataDirectory);

  // The first state other than protected wins, in the order system, home, log. If the system is
  // protected and home is not, the result is unprotected whatever the log volume reports.
  ProtectionState startup = fv;
  if (startup == kProtected) startup = home.State;
  if (startup == kProtected) startup = log.State;
  // Home and log are expected on one volume; different identifiers make the startup state an error
  // even though both are protected.
  if (startup == kProtected && home.VolumeID != log.VolumeID) startup = kError;

  SecurityStatus status;
  status.StartupVolumeState = startup;
  status.DataVolumeState = data.State;
  // A failed lookup has an empty identifier, which must not pass for a different volume.
  status.SeparateDataVolume =
      !home.VolumeID.empty() && !data.VolumeID.empty() && home.VolumeID != data.VolumeID;
  // The data volume decides only when the startup side is protected: startup unprotected and data
  // in error gives unprotected.
  status.State = startup == kProtected ? data.State : startup;
  status.Guidance = securityGuidance(status.State, startup);
  return status;
}

base::Result<std::string> resolveDevice(const commandRunner& run, const std::string& path) {
  std::string out = TRY(run(kDfPath, {"-P", path}));
  std::vector<std::string_view> lines = Split(base::TrimAsciiSpace(out), "\n");
  // df -P prints a heading before the entry, so fewer than two lines hold no device.
  if (lines.size() < 2) return invalidVolumeOutputError;
  std::vector<std::string_view> fields = Split(lines.back(), " \t\r\v\f");
  // File systems without a device node, such as tmpfs, end here, and VolumeProtection reports them
  // as an error.
  if (fields.empty() || !fields[0].starts_with("/dev/")) return invalidVolumeOutputError;
  return std::string(fields[0]);
}

std::shared_ptr<const SecurityProbe> newNativeSecurityProbe(commandRunner run) {
  return std::make_shared<NativeSecurityProbe>(std::move(run));
}

std::shared_ptr<const SecurityProbe> NewNativeSecurityProbe() {
  return newNativeSecurityProbe(
      [](const std::string& program, const std::vector<std::string>& args) {
        return procx::CombinedOutput(base::Context::Background(), program, args,
                                     {.timeout = kToolTimeout});
      });
}

}  // namespace varlo::localstorage
