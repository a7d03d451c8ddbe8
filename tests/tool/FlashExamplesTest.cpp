// The flash map, recovery, outside-SMM and two-image examples: each runs,
// and its report shows the outcome the example describes.
#include <gtest/gtest.h>

#include <filesystem>

#include "Guid/QuorvelGuids.h"
#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ReportRender.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {
namespace {

const std::filesystem::path kExamples = std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples";

RunReport RunExample(const std::string &name) {
  return RunScenario(LoadScenarioFile((kExamples / (name + ".toml")).string()));
}

uint64_t StateOf(const RunReport &report, const std::string &name, size_t image = 0) {
  for (const auto &value : report.images.at(image).module_state) {
    if (value.name == name) return value.value;
  }
  throw std::out_of_range(name);
}

const ProtocolRecord *SharedMap(const RunReport &report) {
  for (const auto &protocol : report.protocols) {
    if (std::memcmp(&protocol.guid, &gFlashDeviceMapProtocolGuid, sizeof(EFI_GUID)) == 0) return &protocol;
  }
  return nullptr;
}

size_t Calls(const RunReport &report, const std::string &service) {
  return std::count_if(report.calls.begin(), report.calls.end(),
                       [&](const ServiceCallRecord &call) { return call.service == service; });
}

// Every run is clean: a success, no assertion, no violation.
void ExpectClean(const RunReport &report) {
  EXPECT_EQ(report.result, EFI_SUCCESS);
  EXPECT_TRUE(report.assertions.empty());
  for (const auto &violation : report.violations) ADD_FAILURE() << violation.kind << ": " << violation.detail;
}

// The map HOB's map is shared from SMRAM; the store is the zero-identity
// region and the volume's data follows the counted volume's header.
TEST(FlashExamples, FlashMapBoot) {
  const RunReport report = RunExample("flash-map-boot");
  ExpectClean(report);
  const ProtocolRecord *shared = SharedMap(report);
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->in_smram);
  EXPECT_EQ(StateOf(report, "mFlashMap"), shared->interface);
  EXPECT_EQ(StateOf(report, "mVariableRegionBase"), 0x7F010060u);
  EXPECT_EQ(StateOf(report, "mVariableRegionSize"), 0xFFA0u);
  EXPECT_EQ(StateOf(report, "mVariableFvDataStart"), 0x7F010060u);

  // The JSON report carries the same globals as hex of their width.
  const nlohmann::json json = ReportToJson(report);
  EXPECT_EQ(json["module_state"]["mVariableRegionBase"], "0x000000007F010060");
  EXPECT_EQ(json["module_state"]["mFlashMapInSmm"], "0x01");
  EXPECT_EQ(json["images"].size(), 1u);
  EXPECT_EQ(json["images"][0]["module_state"], json["module_state"]);
}

// Recovery through the HOB reads no setting; through the setting, one read
// of the SMM instance. Both share the map found in flash.
TEST(FlashExamples, RecoveryBoots) {
  struct RecoveryCase {
    const char *name;
    size_t reads;
  };
  for (const RecoveryCase &c : {RecoveryCase{"recovery-hob", 0}, RecoveryCase{"recovery-setting", 1}}) {
    SCOPED_TRACE(c.name);
    const RunReport report = RunExample(c.name);
    ExpectClean(report);
    EXPECT_EQ(Calls(report, "Get64"), c.reads);
    ASSERT_NE(SharedMap(report), nullptr);
    EXPECT_EQ(StateOf(report, "mVariableRegionBase"), 0x7F000048u);
    EXPECT_EQ(StateOf(report, "mVariableRegionSize"), 0x1EFB8u);
  }
}

// Outside SMM the copy is in the boot database, both exit-boot-services
// notifications ran, and the settings pointers were converted by the offset.
TEST(FlashExamples, OutsideSmm) {
  const RunReport report = RunExample("outside-smm");
  ExpectClean(report);
  const ProtocolRecord *shared = SharedMap(report);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->database, "boot");
  EXPECT_EQ(StateOf(report, "mFlashMapBootServicesEnded"), 1u);
  EXPECT_EQ(StateOf(report, "mVariableBootServicesEnded"), 1u);
  ASSERT_EQ(report.pointer_conversions.size(), 4u);
  for (const auto &conversion : report.pointer_conversions) {
    EXPECT_EQ(conversion.after - conversion.before, 0x100000000000u);
  }
  EXPECT_EQ(StateOf(report, "mPiSettingsProtocol"), report.pointer_conversions[1].after);

  // The text outcome shows the image with its globals and the conversions.
  const std::string text = RenderText(report, TextOptions{false, true});
  for (const char *line : {"image 1      QuorvelSmm EFI_SUCCESS on handle", "  mFlashMapBootServicesEnded   0x01",
                           "converted    4 pointers"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
  }
}

// The second image adopts the first one's copy: one shared map, one pointer.
TEST(FlashExamples, TwoImagesShareOneCopy) {
  const RunReport report = RunExample("two-images");
  ExpectClean(report);
  ASSERT_EQ(report.images.size(), 2u);
  EXPECT_EQ(report.images[1].result, EFI_SUCCESS);
  EXPECT_EQ(StateOf(report, "mFlashMap", 1), StateOf(report, "mFlashMap", 0));
  size_t copies = 0;
  for (const auto &protocol : report.protocols) {
    copies += std::memcmp(&protocol.guid, &gFlashDeviceMapProtocolGuid, sizeof(EFI_GUID)) == 0;
  }
  EXPECT_EQ(copies, 1u);
}

// The SMM variable protocol installed after the entry reaches the module
// through its registration.
TEST(FlashExamples, LateSmmVariable) {
  const RunReport report = RunExample("late-smm-variable");
  ExpectClean(report);
  EXPECT_NE(StateOf(report, "mSmmVariableRegistration"), 0u);
  EXPECT_NE(StateOf(report, "mSmmVariable"), 0u);
}

}  // namespace
}  // namespace quorvel::emu
