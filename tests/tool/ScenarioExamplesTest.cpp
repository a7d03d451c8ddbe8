// The scenario files shipped in examples/ and the embedded default.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

const std::filesystem::path kExamples = std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples";

// Every example parses; a newcomer copies from them.
TEST(ScenarioExamples, EveryExampleParses) {
  size_t count = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kExamples)) {
    if (entry.path().extension() != ".toml") continue;
    SCOPED_TRACE(entry.path().string());
    ++count;
    try {
      const ScenarioSpec spec = LoadScenarioFile(entry.path().string());
      EXPECT_EQ(spec.name, entry.path().stem().string()) << "the name matches the file";
    } catch (const ScenarioError &error) {
      ADD_FAILURE() << error.What();
    }
  }
  EXPECT_GE(count, 4u);
}

// The embedded default is examples/default.toml as it is on disk, and it is
// the healthy platform: hand-off HOB, the platform-information HOB with its
// recognisable values, the flash device map HOB and its flash, "VYRDebug"
// enabling DEBUG_INFO | DEBUG_ERROR, every protocol present, no fault.
TEST(ScenarioExamples, DefaultIsTheHealthyPlatform) {
  std::ifstream file(kExamples / "default.toml");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), DefaultScenarioText());

  const ScenarioSpec spec = DefaultScenario();
  EXPECT_EQ(spec.name, "default");
  EXPECT_EQ(spec.source, "<default>");
  ASSERT_EQ(spec.hobs.size(), 3u);
  EXPECT_EQ(std::memcmp(&spec.hobs[2].guid, &gFlashDeviceMapHobGuid, sizeof(EFI_GUID)), 0);
  ASSERT_EQ(spec.flash.size(), 1u) << "the flash the map's regions lie in";
  EXPECT_EQ(spec.hobs[0].kind, HobSpec::Kind::Handoff);
  EXPECT_EQ(spec.hobs[0].boot_mode, 0u);
  const auto &info = spec.hobs[1].data;
  EXPECT_EQ(std::memcmp(&spec.hobs[1].guid, &gPlatformInfoHobGuid, sizeof(EFI_GUID)), 0);
  ASSERT_EQ(info.size(), 252u);
  const uint8_t word[] = {0x78, 0x56, 0x34, 0x12}, byte = 0x5A;
  const uint8_t pair[] = {0x0D, 0xF0, 0xFE, 0xCA, 0xEF, 0xBE, 0xAD, 0x0B};
  EXPECT_EQ(std::memcmp(info.data() + 100, word, 4), 0);
  EXPECT_EQ(info[104], byte);
  EXPECT_EQ(std::memcmp(info.data() + 244, pair, 8), 0);

  ASSERT_EQ(spec.variables.size(), 1u);
  EXPECT_EQ(spec.variables[0].name, u"VYRDebug");
  EXPECT_EQ(std::memcmp(&spec.variables[0].guid, &gDebugMessageConfigGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(spec.variables[0].data, (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x80, 0, 0, 0, 0}));

  for (bool ProtocolSet::*present :
       {&ProtocolSet::smm_base, &ProtocolSet::smm_access, &ProtocolSet::smm_status_code,
        &ProtocolSet::runtime_status_code, &ProtocolSet::smm_variable, &ProtocolSet::runtime_variable,
        &ProtocolSet::loaded_image, &ProtocolSet::dxe_services_table, &ProtocolSet::hob_list}) {
    EXPECT_TRUE(spec.protocols.*present);
  }
  EXPECT_TRUE(spec.faults.empty());
  EXPECT_TRUE(spec.settings.empty());
  EXPECT_TRUE(spec.append_end_hob);
}

}  // namespace
}  // namespace quorvel::emu
