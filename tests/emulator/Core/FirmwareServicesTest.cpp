// The service rows: every slot of every table the platform hands out is
// either served or trapped as its row says, a trap names its slot, and the
// call log, the list of served names and the sweep agree with the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Core/CallGate.h"
#include "Core/PlatformImpl.h"
#include "QuorvelEmu/FaultSweep.h"
#include "QuorvelEmu/SerialPortHooks.h"
#include "QuorvelEmu/FirmwareServices.h"
#include "QuorvelEmu/SerialPortHooks.h"
#include "emulator/PlatformTestSupport.h"
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu::test {
namespace {

class FirmwareServicesTest : public PlatformTest {
 protected:
  // The start of each table as the module finds it: the system tables, the
  // configuration table, and the protocols located in their databases.
  std::map<ServiceTable, const uint8_t *> Tables() {
    auto bytes = [](const void *table) { return static_cast<const uint8_t *>(table); };
    const void *dxe = nullptr;
    const EFI_SYSTEM_TABLE *system = Platform().SystemTable();
    for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
      if (SameGuid(system->ConfigurationTable[i].VendorGuid, gEfiDxeServicesTableGuid)) {
        dxe = system->ConfigurationTable[i].VendorTable;
      }
    }
    return {
        {ServiceTable::Boot, bytes(BS())},
        {ServiceTable::Runtime, bytes(RT())},
        {ServiceTable::Smm, bytes(Smst())},
        {ServiceTable::Dxe, bytes(dxe)},
        {ServiceTable::SmmBase2, bytes(Locate<void>(gEfiSmmBase2ProtocolGuid, false))},
        {ServiceTable::SmmAccess2, bytes(Locate<void>(gEfiSmmAccess2ProtocolGuid, false))},
        {ServiceTable::SmmVariable, bytes(Locate<void>(gEfiSmmVariableProtocolGuid, true))},
        {ServiceTable::StatusCode, bytes(Locate<void>(gEfiStatusCodeRuntimeProtocolGuid, false))},
        {ServiceTable::SmmStatusCode, bytes(Locate<void>(gEfiSmmStatusCodeProtocolGuid, true))},
        {ServiceTable::Pcd, bytes(Locate<void>(gEfiPcdProtocolGuid, false))},
    };
  }

  // What the slot leads to, through the service gate's stub.
  static const void *SlotValue(const uint8_t *table, const ServiceInfo &row) {
    const void *entry = nullptr;
    std::memcpy(&entry, table + row.offset, sizeof(entry));
    return GatedServiceTarget(entry);
  }
};

// Every slot a row names holds an entry: the platform's own for a served row,
// the row's trap for the others. A served row without an implementation, or
// an implementation its row calls trapped, fails here.
TEST_F(FirmwareServicesTest, EverySlotIsServedOrTrapped) {
  const auto tables = Tables();
  for (const ServiceInfo &row : kFirmwareServices) {
    SCOPED_TRACE(std::string(TableName(row.table)) + "." + row.name);
    const uint8_t *table = tables.at(row.table);
    ASSERT_NE(table, nullptr);
    const void *entry = SlotValue(table, row);
    ASSERT_NE(entry, nullptr);
    const void *trap = reinterpret_cast<const void *>(TrapEntryOf(row));
    if (row.Served()) {
      EXPECT_NE(entry, trap) << "a served service still holds its trap";
    } else {
      EXPECT_EQ(entry, trap) << "a slot the rows call trapped holds something else";
    }
  }
  // The SMM instance of EFI_PCD_PROTOCOL is filled the same way.
  const uint8_t *smm_pcd = static_cast<const uint8_t *>(Locate<void>(gEfiPcdProtocolGuid, true));
  ASSERT_NE(smm_pcd, nullptr);
  for (const ServiceInfo &row : kFirmwareServices) {
    if (row.table != ServiceTable::Pcd) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SlotValue(smm_pcd, row) == reinterpret_cast<const void *>(TrapEntryOf(row)), !row.Served());
  }
}

// A trapped slot answers EFI_UNSUPPORTED, logs its call as "Table.Member"
// and reports an unexpected service under that name.
TEST_F(FirmwareServicesTest, TrapsNameTheirSlot) {
  const auto tables = Tables();
  for (const ServiceInfo &row : kFirmwareServices) {
    if (row.Served()) continue;
    const std::string name = std::string(TableName(row.table)) + "." + row.name;
    SCOPED_TRACE(name);
    const uint8_t *table = tables.at(row.table);
    ASSERT_NE(table, nullptr);
    auto entry = reinterpret_cast<TrapFunction>(const_cast<void *>(SlotValue(table, row)));
    EXPECT_EQ(entry(), EFI_UNSUPPORTED);
    const RunReport report = Report();
    ASSERT_FALSE(report.calls.empty());
    EXPECT_EQ(report.calls.back().service, name);
    const std::vector<Violation> violations = TakeViolations("unexpected-service");
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].detail.rfind(name + ": ", 0), 0u) << violations[0].detail;
  }
}

// Every name the platform serves appears exactly once in the list of
// service names, and nothing else does: a fault can name each served
// service and no trapped slot.
TEST(FirmwareServices, EveryServedNameIsListedOnce) {
  const std::vector<std::string> names = ServiceNames();
  for (const ServiceInfo &row : kFirmwareServices) {
    SCOPED_TRACE(row.name);
    const auto count = std::count(names.begin(), names.end(), row.name);
    EXPECT_EQ(count, row.Served() ? 1 : 0);
    ScenarioSpec scenario;
    scenario.faults.push_back(Fault(row.name, 1, EFI_DEVICE_ERROR));
    if (row.Served()) {
      EXPECT_NO_THROW(HostPlatform platform(scenario));
    } else {
      EXPECT_THROW(HostPlatform platform(scenario), std::invalid_argument);
    }
  }
  ScenarioSpec unknown;
  unknown.faults.push_back(Fault("SmmAllocatePoo", 1, EFI_DEVICE_ERROR));
  EXPECT_THROW(HostPlatform platform(unknown), std::invalid_argument);
  for (const std::string &name : names) {
    const ServiceInfo *row = FindService(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_TRUE(row->Served()) << name;
  }
}

// Every call in the log of every example's boot names a served service (no
// example reaches a trap) or a serial-port hook the example takes over, and
// the sweep's status for a service is the one its row's failure class gives.
TEST(FirmwareServices, CallLogNamesServedServices) {
  const std::vector<std::string> names = ServiceNames();
  size_t calls = 0;
  for (const auto &file : std::filesystem::directory_iterator(std::filesystem::path(QUORVEL_SOURCE_DIR) / "examples")) {
    if (file.path().extension() != ".toml") continue;
    SCOPED_TRACE(file.path().filename().string());
    const ScenarioSpec scenario = LoadScenarioFile(file.path().string());
    // A board whose flash the sanitizer build cannot map runs in the plain build.
    if (!FlashWindowsMappable(scenario, nullptr)) continue;
    const RunReport report = RunScenario(scenario);
    for (const ServiceCallRecord &call : report.calls) {
      ++calls;
      if (!scenario.serial_hooks.empty() && FindSerialPortHook(call.service) != nullptr) continue;
      EXPECT_EQ(std::count(names.begin(), names.end(), call.service), 1) << call.service;
      const ServiceInfo *row = FindService(call.service);
      if (row != nullptr) {
        EXPECT_EQ(SweepFaultStatus(call.service), SweepStatus(row->failure)) << call.service;
      }
    }
  }
  EXPECT_GT(calls, 0u);
}

}  // namespace
}  // namespace quorvel::emu::test
