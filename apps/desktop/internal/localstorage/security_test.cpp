/*
 * Feeds recorded df and lsblk output to the native probe and compares the resulting states,
 * guidance and JSON with expected values. A fixture holds one df answer per path and a single
 * lsblk answer; a fake runner serves both, the probe runs on that runner, and the checker combines
 * what the probe reports into one status. Device resolution, the guidance rules and the JSON form
 * are also tested without the checker. The last test runs the machine's own tools and therefore
 * expects no particular state.
 */
#include "internal/localstorage/security.h"

#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varlo::localstorage {
namespace {

using enum ProtectionState;

const char kHome[] = "/home/ann";
const char kLog[] = "/home/ann/.local/state/varlo/varlo.log";
const char kData[] = "/home/ann/.local/share/varlo";
// Stands in a fixture for a tool that fails; FakeRunner turns it into an error instead of
// returning it as output.
const char kFail[] = "!fail";

// Builds a df answer of one header line and one row. The device must stay the first column of the
// row, because that is the value resolveDevice is expected to return.
std::string Df(const std::string& device, const std::string& mount) {
  return "Filesystem     1024-blocks     Used Available Capacity Mounted on\n" + device +
         "  263174212 17833520  82503668      18% " + mount + "\n";
}

// One disk: an EFI partition and a LUKS partition holding LVM volumes.
const char kLvmOnLuks[] = R"({
   "blockdevices": [
      {"name":"/dev/nvme0n1", "kname":"/dev/nvme0n1", "type":"disk",
         "children": [
            {"name":"/dev/nvme0n1p1", "kname":"/dev/nvme0n1p1", "type":"part"},
            {"name":"/dev/nvme0n1p2", "kname":"/dev/nvme0n1p2", "type":"part",
               "children": [
                  {"name":"/dev/mapper/cryptlvm", "kname":"/dev/dm-0", "type":"crypt",
                     "children": [
                        {"name":"/dev/mapper/vg-root", "kname":"/dev/dm-1", "type":"lvm"},
                        {"name":"/dev/mapper/vg-home", "kname":"/dev/dm-2", "type":"lvm"}
                     ]
                  }
               ]
            }
         ]
      },
      {"name":"/dev/sdb", "kname":"/dev/sdb", "type":"disk",
         "children": [
            {"name":"/dev/sdb1", "kname":"/dev/sdb1", "type":"part"}
         ]
      }
   ]
})";

// A plain install without encryption.
const char kPlain[] = R"({"blockdevices": [
   {"name":"/dev/sda", "kname":"/dev/sda", "type":"disk", "children": [
      {"name":"/dev/sda1", "kname":"/dev/sda1", "type":"part"},
      {"name":"/dev/sda2", "kname":"/dev/sda2", "type":"part", "children": [
         {"name":"/dev/mapper/luks-data", "kname":"/dev/dm-0", "type":"crypt"}]}]}]})";

// A volume group over two disks of which only one is encrypted: the logical
// volume shows up under both.
const char kHalfEncryptedGroup[] = R"({"blockdevices": [
   {"name":"/dev/sda", "kname":"/dev/sda", "type":"disk", "children": [
      {"name":"/dev/sda1", "kname":"/dev/sda1", "type":"part", "children": [
         {"name":"/dev/mapper/crypt-a", "kname":"/dev/dm-0", "type":"crypt", "children": [
            {"name":"/dev/mapper/vg-root", "kname":"/dev/dm-2", "type":"lvm"}]}]}]},
   {"name":"/dev/sdb", "kname":"/dev/sdb", "type":"disk", "children": [
      {"name":"/dev/sdb1", "kname":"/dev/sdb1", "type":"part", "children": [
         {"name":"/dev/mapper/vg-root", "kname":"/dev/dm-2", "type":"lvm"}]}]}]})";

struct Fixture {
  std::map<std::string, std::string> df;  // path -> df output (kFail: the tool fails)
  std::string lsblk;
};

// The lambda holds its own copy of the fixture, so the runner stays usable for as long as the
// probe keeps it.
commandRunner FakeRunner(const Fixture& f) {
  return [f](const std::string& program,
             const std::vector<std::string>& args) -> base::Result<std::string> {
    if (program == kDfPath && args.size() == 2 && args[0] == "-P") {
      // A path the fixture does not list fails just like kFail, so a lookup of an unplanned path
      // shows up as an error state.
      auto it = f.df.find(args[1]);
      if (it == f.df.end() || it->second == kFail) return base::Error::New("exit status 1");
      return it->second;
    }
    // The whole argument list must match, order included. If the probe asks lsblk for other
    // columns, the call ends in the error below and the expected states no longer hold.
    if (program == kLsblkPath &&
        args == std::vector<std::string>{"-J", "-p", "-o", "NAME,KNAME,TYPE"}) {
      if (f.lsblk == kFail) return base::Error::New("exit status 32");
      return f.lsblk;
    }
    return base::Error::New("unexpected command " + program);
  };
}

// Puts the root, home, log and data paths on one device. Cases start from this map and overwrite
// single entries.
std::map<std::string, std::string> AllOn(const std::string& device) {
  return {{"/", Df(device, "/")},
          {kHome, Df(device, "/")},
          {kLog, Df(device, "/")},
          {kData, Df(device, "/")}};
}

TEST(SecurityTest, StatusFromToolOutput) {
  using G = SecurityGuidance;
  // The root stays on vg-root while home, log and data move to vg-home; both volumes lie under the
  // same crypt device in kLvmOnLuks.
  auto lvm = [] {
    auto m = AllOn("/dev/mapper/vg-root");
    m[kHome] = m[kLog] = m[kData] = Df("/dev/mapper/vg-home", "/home");
    return m;
  };
  struct Case {
    const char* name;
    Fixture fixture;
    // The values are in member order: overall, startup volume, data volume, separate data volume,
    // guidance.
    SecurityStatus want;
  } cases[] = {
      {"everything on the encrypted volume",
       {AllOn("/dev/mapper/vg-root"), kLvmOnLuks},
       {kProtected, kProtected, kProtected, false, G::kNone}},
      {"home on its own encrypted volume, df naming the kernel device",
       {[&] {
          // /dev/dm-2 is the kname of vg-home, so home and log are one volume under two names.
          // Comparing df's text alone would take them for different volumes and end in the error
          // expected further down. The data lies on vg-home too and does not count as separate,
          // although the root is on vg-root.
          auto m = lvm();
          m[kLog] = Df("/dev/dm-2", "/home");
          return m;
        }(),
        kLvmOnLuks},
       {kProtected, kProtected, kProtected, false, G::kNone}},
      {"data on an unencrypted second disk",
       {[&] {
          // /dev/sdb1 has no crypt device above it, so the data volume alone pulls the overall
          // state down to unprotected.
          auto m = lvm();
          m[kData] = Df("/dev/sdb1", "/mnt/data");
          return m;
        }(),
        kLvmOnLuks},
       {kUnprotected, kProtected, kUnprotected, true, G::kProtectDataVolume}},
      {"system disk unencrypted, whatever the data volume says",
       {[] {
          // luks-data is itself the crypt device, which is enough for the data volume to be
          // protected. The guidance still names the system disk, since that one is unprotected.
          auto m = AllOn("/dev/sda1");
          m[kData] = Df("/dev/mapper/luks-data", "/data");
          return m;
        }(),
        kPlain},
       {kUnprotected, kUnprotected, kProtected, true, G::kEnableFileVault}},
      {"logical volume only partly on encrypted disks",
       {AllOn("/dev/mapper/vg-root"), kHalfEncryptedGroup},
       {kUnprotected, kUnprotected, kUnprotected, false, G::kEnableFileVault}},
      {"home and log on different volumes",
       {[&] {
          // Both volumes are encrypted, yet a home and a log on different volumes make the startup
          // state an error. The data volume keeps its own result.
          auto m = lvm();
          m[kLog] = Df("/dev/mapper/vg-root", "/");
          return m;
        }(),
        kLvmOnLuks},
       {kError, kError, kProtected, false, G::kRetry}},
      {"df answers one line for the data directory",
       {[] {
          // A header without a device row is an error for the data volume only; the startup state
          // stays protected while the overall state becomes an error.
          auto m = AllOn("/dev/mapper/vg-root");
          m[kData] = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
          return m;
        }(),
        kLvmOnLuks},
       {kError, kProtected, kError, false, G::kRetry}},
      {"file system that is not a device node",
       {AllOn("overlay"), kLvmOnLuks},
       {kError, kError, kError, false, G::kRetry}},
      {"df fails",
       {[] {
          auto m = AllOn("/dev/mapper/vg-root");
          m[kData] = kFail;
          return m;
        }(),
        kLvmOnLuks},
       {kError, kProtected, kError, false, G::kRetry}},
      {"device missing from lsblk's tree",
       {AllOn("/dev/root"), kLvmOnLuks},
       {kError, kError, kError, false, G::kRetry}},
      {"lsblk answers something that is not its JSON",
       {AllOn("/dev/mapper/vg-root"), "lsblk: unknown column"},
       {kUnknown, kUnknown, kUnknown, false, G::kRetry}},
      {"lsblk fails",
       {AllOn("/dev/mapper/vg-root"), kFail},
       {kError, kError, kError, false, G::kRetry}},
  };
  for (const Case& c : cases) {
    SecurityChecker checker({kHome, kLog, kData}, newNativeSecurityProbe(FakeRunner(c.fixture)));
    SecurityStatus got = checker.Status();
    // Comparing the JSON text makes a failure show key names and state words instead of raw
    // enumerators.
    nlohmann::ordered_json got_json = got, want_json = c.want;
    EXPECT_EQ(got_json.dump(), want_json.dump()) << c.name;
  }
}

TEST(SecurityTest, ResolveDevice) {
  Fixture f{{{"/a", Df("/dev/mapper/root", "/")},
             {"/b", "Filesystem 1024-blocks Used Available Capacity Mounted on"},
             {"/c", Df("tmpfs", "/tmp")},
             {"/d", kFail}},
            ""};
  commandRunner run = FakeRunner(f);
  EXPECT_EQ(resolveDevice(run, "/a").value(), "/dev/mapper/root");
  // One answer lacks the device row and the other names something that is not a device node; both
  // must give the same sentinel error, which callers can test for with base::Is.
  for (const char* path : {"/b", "/c"}) {
    auto r = resolveDevice(run, path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), invalidVolumeOutputError));
    EXPECT_EQ(r.error().text(), "invalid volume output");
  }
  // An error from the runner itself comes through with its text unchanged, so it stays distinct
  // from unusable output.
  EXPECT_EQ(resolveDevice(run, "/d").error().text(), "exit status 1");
}

TEST(SecurityTest, GuidanceAndJson) {
  using G = SecurityGuidance;
  // The startup state decides only between the two unprotected rows: with the system disk
  // protected, the data volume must be the one at fault.
  const struct {
    ProtectionState overall, startup;
    G want;
  } cases[] = {
      {kProtected, kProtected, G::kNone},
      {kTransitioning, kTransitioning, G::kWait},
      {kTransitioning, kProtected, G::kWait},
      {kUnknown, kProtected, G::kRetry},
      {kError, kError, G::kRetry},
      {kUnprotected, kUnprotected, G::kEnableFileVault},
      {kUnprotected, kProtected, G::kProtectDataVolume},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(securityGuidance(c.overall, c.startup)), ToString(c.want))
        << ToString(c.overall) << "/" << ToString(c.startup);
  }
  // The three states differ from one another, so two swapped fields would change the text.
  // ordered_json keeps insertion order, which makes the order of the keys part of the check.
  nlohmann::ordered_json j =
      SecurityStatus{kUnprotected, kProtected, kTransitioning, true, G::kProtectDataVolume};
  EXPECT_EQ(
      j.dump(),
      R"({"state":"unprotected","startup_volume_state":"protected","data_volume_state":"transitioning",)"
      R"("separate_data_volume":true,"guidance":"protect-data-volume"})");
}

// The real tools accept the arguments and their answers parse: a state of
// "unknown" would mean lsblk's output could not be read. What the state is
// depends on the machine.
TEST(SecurityTest, NativeProbeReadsTheRealTools) {
  // A machine without the tools skips the test, because a failure there would say nothing about
  // the probe.
  if (::access(kDfPath, X_OK) != 0 || ::access(kLsblkPath, X_OK) != 0)
    GTEST_SKIP() << "df or lsblk missing";
  auto probe = NewNativeSecurityProbe();
  VolumeProtection root = probe->VolumeProtection("/");
  EXPECT_NE(root.State, kUnknown);
  // Both calls ask about the root file system, so they must agree even though each runs the tools
  // anew.
  EXPECT_EQ(probe->FileVaultState(), root.State);
}

}  // namespace
}  // namespace varlo::localstorage
