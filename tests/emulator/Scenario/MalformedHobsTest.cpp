// Whole boots over malformed HOB lists: each shape either still publishes the
// platform information, publishes nothing and returns success, or makes the
// walk run off the list into the guard page after it, which the platform
// turns into a fault at once instead of a silent read of other memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Guid/QuorvelGuids.h"
#include "Pi/PiHob.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ScenarioBuilders.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

constexpr uint32_t kInfoWord = 0x12345678;
constexpr size_t kPlatformInfoSize = 252;

// A HOB header (type, length, reserved) followed by Extra zero bytes.
std::vector<uint8_t> RawHob(uint16_t type, uint16_t length, size_t extra) {
  std::vector<uint8_t> bytes(8 + extra, 0);
  bytes[0] = static_cast<uint8_t>(type);
  bytes[1] = static_cast<uint8_t>(type >> 8);
  bytes[2] = static_cast<uint8_t>(length);
  bytes[3] = static_cast<uint8_t>(length >> 8);
  return bytes;
}

std::vector<uint8_t> PlatformInfo(size_t size) {
  std::vector<uint8_t> data = PlatformInfoData(kInfoWord, 0x5A, 0xCAFEF00D, 0x0BADBEEF);
  data.resize(size);
  return data;
}

enum class Outcome { Published, NotPublished, Faults };

struct HobCase {
  const char *why;
  std::vector<HobSpec> hobs;
  bool end_hob;
  Outcome outcome;
};

std::vector<HobCase> Cases() {
  const std::vector<uint8_t> info = PlatformInfo(kPlatformInfoSize);
  const uint16_t guid = EFI_HOB_TYPE_GUID_EXTENSION;
  return {
      {"well formed", HobList().Handoff(0).Guid(gPlatformInfoHobGuid, info), true, Outcome::Published},
      {"a HOB of length 0 ends the walk before the platform HOB",
       HobList().Handoff(0).Raw(RawHob(guid, 0, 0)).Guid(gPlatformInfoHobGuid, info), true, Outcome::NotPublished},
      {"a HOB of length 4 ends the walk",
       HobList().Handoff(0).Raw(RawHob(guid, 4, 0)).Guid(gPlatformInfoHobGuid, info), true, Outcome::NotPublished},
      {"a HOB of length 8 is stepped over",
       HobList().Handoff(0).Raw(RawHob(guid, 8, 0)).Guid(gPlatformInfoHobGuid, info), true, Outcome::Published},
      {"a GUID HOB of 16 bytes, below its 24-byte header, is stepped over unmatched",
       HobList().Handoff(0).Raw(RawHob(guid, 16, 8)).Guid(gPlatformInfoHobGuid, info), true, Outcome::Published},
      {"a length not a multiple of 8 is followed as it is",
       HobList().Handoff(0).Raw(RawHob(guid, 12, 4)).Guid(gPlatformInfoHobGuid, info), true, Outcome::Published},
      {"the platform HOB one byte short",
       HobList().Handoff(0).GuidWithLength(gPlatformInfoHobGuid, PlatformInfo(251), 24 + 251), true,
       Outcome::NotPublished},
      {"the platform HOB of exactly 252 bytes", HobList().Handoff(0).Guid(gPlatformInfoHobGuid, PlatformInfo(252)),
       true, Outcome::Published},
      {"no end HOB", HobList().Handoff(0).Guid(gPlatformInfoHobGuid, info), false, Outcome::Faults},
      {"a length running past the list", HobList().Handoff(0).Raw(RawHob(guid, 0x200, 0)), true, Outcome::Faults},
      {"a huge length", HobList().Handoff(0).Raw(RawHob(guid, 0xFFF8, 0)), true, Outcome::Faults},
  };
}

RunReport Boot(const HobCase &c) {
  ScenarioSpec scenario = DefaultScenario();
  scenario.hobs = c.hobs;
  scenario.append_end_hob = c.end_hob;
  return RunScenario(scenario);
}

// Each malformed list gives its expected outcome, and a boot that completes
// leaves no violation behind.
TEST(MalformedHobs, EachShapeGivesItsOutcome) {
  for (const auto &c : Cases()) {
    SCOPED_TRACE(c.why);
    if (c.outcome == Outcome::Faults) {
      EXPECT_DEATH((void)Boot(c), "");
      continue;
    }
    const RunReport report = Boot(c);
    EXPECT_EQ(report.result, EFI_SUCCESS);
    EXPECT_TRUE(report.violations.empty()) << report.violations.front().kind << ": "
                                           << report.violations.front().detail;
    EXPECT_EQ(report.platform_info.has_value(), c.outcome == Outcome::Published);
    if (report.platform_info) {
      EXPECT_EQ(report.platform_info->info_word, kInfoWord);
    }
  }
}

bool FlashMapShared(const RunReport &report) {
  for (const auto &protocol : report.protocols) {
    if (protocol.name == "gFlashDeviceMapProtocolGuid") return true;
  }
  return false;
}

// In a recovery boot the map's address is the recovery HOB's first 8 data
// bytes; a HOB with fewer gives no address, so no map is shared, and the boot
// still completes cleanly.
TEST(MalformedHobs, RecoveryHobShorterThanAnAddress) {
  const struct {
    uint16_t data_size;
    bool shared;
  } cases[] = {{0, false}, {4, false}, {8, true}};
  const ScenarioSpec recovery =
      LoadScenarioFile(std::string(QUORVEL_SOURCE_DIR) + "/examples/recovery-hob.toml");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data_size);
    ScenarioSpec scenario = recovery;
    bool found = false;
    for (auto &hob : scenario.hobs) {
      if (hob.kind == HobSpec::Kind::Guid && GuidName(hob.guid) == "gRecoveryFlashDeviceMapHobGuid") {
        hob.data.resize(c.data_size);
        hob.length = static_cast<uint16_t>(24 + c.data_size);
        found = true;
      }
    }
    ASSERT_TRUE(found);
    const RunReport report = RunScenario(scenario);
    EXPECT_EQ(report.result, EFI_SUCCESS);
    EXPECT_TRUE(report.violations.empty()) << report.violations.front().kind << ": "
                                           << report.violations.front().detail;
    EXPECT_EQ(FlashMapShared(report), c.shared);
  }
}

}  // namespace
}  // namespace quorvel::emu
