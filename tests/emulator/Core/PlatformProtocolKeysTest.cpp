// The platform protocol rows: every [protocols] key switches its protocol or
// table, puts its GUID where its row says, and may appear later exactly when
// its row allows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "QuorvelEmu/PlatformProtocols.h"
#include "emulator/PlatformTestSupport.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu::test {
namespace {

// Where a row's GUID is in a report: the entries of its protocol database, or
// of the configuration table.
size_t CountIn(const RunReport &report, const PlatformProtocolInfo &row) {
  if (row.home == ProtocolHome::ConfigurationTable) {
    return std::count_if(report.configuration_table.begin(), report.configuration_table.end(),
                         [&](const ConfigTableRecord &entry) { return SameGuid(entry.guid, *row.guid); });
  }
  const std::string database = row.home == ProtocolHome::SmmDatabase ? "smm" : "boot";
  return std::count_if(report.protocols.begin(), report.protocols.end(), [&](const ProtocolRecord &entry) {
    return entry.database == database && SameGuid(entry.guid, *row.guid);
  });
}

// The other database's entries of the row's GUID (EFI_PCD_PROTOCOL has an
// instance in each).
size_t CountInOtherDatabase(const RunReport &report, const PlatformProtocolInfo &row) {
  const std::string other = row.home == ProtocolHome::SmmDatabase ? "boot" : "smm";
  return std::count_if(report.protocols.begin(), report.protocols.end(), [&](const ProtocolRecord &entry) {
    return entry.database == other && SameGuid(entry.guid, *row.guid);
  });
}

class PlatformProtocolKeys : public PlatformTest {};

// A protocol or table row installs its GUID in its own home exactly once when
// present, not at all when its key is off, and an install step brings it into
// that home (once, however often it runs) without touching the other database.
TEST_F(PlatformProtocolKeys, EveryKeyInstallsItsGuidInItsHome) {
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    if (row->home != ProtocolHome::BootDatabase && row->home != ProtocolHome::SmmDatabase &&
        row->home != ProtocolHome::ConfigurationTable) {
      continue;
    }
    SCOPED_TRACE(row->key);
    BuildAfter(ScenarioSpec{});
    EXPECT_EQ(CountIn(Report(), *row), 1u) << "present by default";

    ScenarioSpec without;
    without.protocols.*row->present = false;
    BuildAfter(without);
    EXPECT_EQ(CountIn(Report(), *row), 0u) << "left out by its key";
    const size_t other = CountInOtherDatabase(Report(), *row);
    ASSERT_TRUE(row->may_appear_later);
    Platform().InstallPlatformProtocol(row->key);
    Platform().InstallPlatformProtocol(row->key);
    EXPECT_EQ(CountIn(Report(), *row), 1u) << "installed later, once";
    EXPECT_EQ(CountInOtherDatabase(Report(), *row), other);
  }
}

// The runtime GetVariable slot is set by its key and can be set later; the
// loaded-image protocol goes on the image's handle and cannot appear later.
TEST_F(PlatformProtocolKeys, SlotAndImageHandleRows) {
  ScenarioSpec without;
  without.protocols.*kRuntimeVariableService.present = false;
  BuildAfter(without);
  EXPECT_EQ(RT()->GetVariable, nullptr);
  Platform().InstallPlatformProtocol(kRuntimeVariableService.key);
  EXPECT_NE(RT()->GetVariable, nullptr);

  EXPECT_FALSE(kLoadedImageProtocol.may_appear_later);
  EXPECT_THROW(Platform().InstallPlatformProtocol(kLoadedImageProtocol.key), std::invalid_argument);
  EXPECT_THROW(Platform().InstallPlatformProtocol("smm_bas"), std::invalid_argument);
}

// Every row's key is read from [protocols] into its own switch and no other;
// an install-protocol step accepts the key exactly when the row may appear
// later.
TEST(PlatformProtocolKeysScenario, EveryKeyIsReadIntoItsSwitch) {
  for (const PlatformProtocolInfo *row : kPlatformProtocols) {
    SCOPED_TRACE(row->key);
    const ScenarioSpec spec = ParseScenarioText(std::string("[protocols]\n") + row->key + " = false\n", "t.toml");
    for (const PlatformProtocolInfo *other : kPlatformProtocols) {
      EXPECT_EQ(spec.protocols.*other->present, other != row) << other->key;
    }
    const std::string step = std::string("[[step]]\naction = \"install-protocol\"\nprotocol = \"") + row->key + "\"\n";
    if (row->may_appear_later) {
      const ScenarioSpec stepped = ParseScenarioText(step, "t.toml");
      ASSERT_EQ(stepped.steps.size(), 1u);
      EXPECT_EQ(stepped.steps[0].protocol, row->key);
    } else {
      EXPECT_THROW((void)ParseScenarioText(step, "t.toml"), ScenarioError);
    }
  }
}

}  // namespace
}  // namespace quorvel::emu::test
