// Traps for every service slot the platform does not implement. A trap
// records the call and an "unexpected-service" violation naming the slot,
// and answers EFI_UNSUPPORTED; it takes no arguments, which the UEFI calling
// convention allows (the caller owns its argument area).
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"

namespace quorvel::emu {
namespace {

struct TrapSlot {
  TrapTable table;
  const char *table_name;
  size_t offset;  // byte offset of the slot in its table
  const char *name;
};

constexpr size_t kHeader = sizeof(EFI_TABLE_HEADER);
constexpr size_t Slot(size_t index) {
  return kHeader + 8 * index;
}

constexpr TrapSlot kTrapSlots[] = {
    {TrapTable::BootServices, "BootServices", Slot(0), "RaiseTPL"},
    {TrapTable::BootServices, "BootServices", Slot(1), "RestoreTPL"},
    {TrapTable::BootServices, "BootServices", Slot(2), "AllocatePages"},
    {TrapTable::BootServices, "BootServices", Slot(3), "FreePages"},
    {TrapTable::BootServices, "BootServices", Slot(4), "GetMemoryMap"},
    {TrapTable::BootServices, "BootServices", Slot(5), "AllocatePool"},
    {TrapTable::BootServices, "BootServices", Slot(6), "FreePool"},
    {TrapTable::BootServices, "BootServices", Slot(7), "CreateEvent"},
    {TrapTable::BootServices, "BootServices", Slot(8), "SetTimer"},
    {TrapTable::BootServices, "BootServices", Slot(9), "WaitForEvent"},
    {TrapTable::BootServices, "BootServices", Slot(10), "SignalEvent"},
    {TrapTable::BootServices, "BootServices", Slot(11), "CloseEvent"},
    {TrapTable::BootServices, "BootServices", Slot(12), "CheckEvent"},
    {TrapTable::BootServices, "BootServices", Slot(13), "InstallProtocolInterface"},
    {TrapTable::BootServices, "BootServices", Slot(14), "ReinstallProtocolInterface"},
    {TrapTable::BootServices, "BootServices", Slot(15), "UninstallProtocolInterface"},
    {TrapTable::BootServices, "BootServices", Slot(16), "HandleProtocol"},
    {TrapTable::BootServices, "BootServices", Slot(17), "Reserved"},
    {TrapTable::BootServices, "BootServices", Slot(18), "RegisterProtocolNotify"},
    {TrapTable::BootServices, "BootServices", Slot(19), "LocateHandle"},
    {TrapTable::BootServices, "BootServices", Slot(20), "LocateDevicePath"},
    {TrapTable::BootServices, "BootServices", Slot(21), "InstallConfigurationTable"},
    {TrapTable::BootServices, "BootServices", Slot(22), "LoadImage"},
    {TrapTable::BootServices, "BootServices", Slot(23), "StartImage"},
    {TrapTable::BootServices, "BootServices", Slot(24), "Exit"},
    {TrapTable::BootServices, "BootServices", Slot(25), "UnloadImage"},
    {TrapTable::BootServices, "BootServices", Slot(26), "ExitBootServices"},
    {TrapTable::BootServices, "BootServices", Slot(27), "GetNextMonotonicCount"},
    {TrapTable::BootServices, "BootServices", Slot(28), "Stall"},
    {TrapTable::BootServices, "BootServices", Slot(29), "SetWatchdogTimer"},
    {TrapTable::BootServices, "BootServices", Slot(30), "ConnectController"},
    {TrapTable::BootServices, "BootServices", Slot(31), "DisconnectController"},
    {TrapTable::BootServices, "BootServices", Slot(32), "OpenProtocol"},
    {TrapTable::BootServices, "BootServices", Slot(33), "CloseProtocol"},
    {TrapTable::BootServices, "BootServices", Slot(34), "OpenProtocolInformation"},
    {TrapTable::BootServices, "BootServices", Slot(35), "ProtocolsPerHandle"},
    {TrapTable::BootServices, "BootServices", Slot(36), "LocateHandleBuffer"},
    {TrapTable::BootServices, "BootServices", Slot(37), "LocateProtocol"},
    {TrapTable::BootServices, "BootServices", Slot(38), "InstallMultipleProtocolInterfaces"},
    {TrapTable::BootServices, "BootServices", Slot(39), "UninstallMultipleProtocolInterfaces"},
    {TrapTable::BootServices, "BootServices", Slot(40), "CalculateCrc32"},
    {TrapTable::BootServices, "BootServices", Slot(41), "CopyMem"},
    {TrapTable::BootServices, "BootServices", Slot(42), "SetMem"},
    {TrapTable::BootServices, "BootServices", Slot(43), "CreateEventEx"},

    {TrapTable::RuntimeServices, "RuntimeServices", Slot(0), "GetTime"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(1), "SetTime"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(2), "GetWakeupTime"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(3), "SetWakeupTime"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(4), "SetVirtualAddressMap"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(5), "ConvertPointer"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(6), "GetVariable"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(7), "GetNextVariableName"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(8), "SetVariable"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(9), "GetNextHighMonotonicCount"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(10), "ResetSystem"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(11), "UpdateCapsule"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(12), "QueryCapsuleCapabilities"},
    {TrapTable::RuntimeServices, "RuntimeServices", Slot(13), "QueryVariableInfo"},

    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable),
     "SmmInstallConfigurationTable"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 0, "SmmIo.Mem.Read"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 8, "SmmIo.Mem.Write"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 16, "SmmIo.Io.Read"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) + 24, "SmmIo.Io.Write"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool), "SmmAllocatePool"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool), "SmmFreePool"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages), "SmmAllocatePages"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages), "SmmFreePages"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp), "SmmStartupThisAp"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface),
     "SmmInstallProtocolInterface"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface),
     "SmmUninstallProtocolInterface"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol), "SmmHandleProtocol"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify),
     "SmmRegisterProtocolNotify"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle), "SmmLocateHandle"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol), "SmmLocateProtocol"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage), "SmiManage"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister), "SmiHandlerRegister"},
    {TrapTable::SmmServices, "SmmServices", offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister),
     "SmiHandlerUnRegister"},

    {TrapTable::DxeServices, "DxeServices", Slot(0), "AddMemorySpace"},
    {TrapTable::DxeServices, "DxeServices", Slot(1), "AllocateMemorySpace"},
    {TrapTable::DxeServices, "DxeServices", Slot(2), "FreeMemorySpace"},
    {TrapTable::DxeServices, "DxeServices", Slot(3), "RemoveMemorySpace"},
    {TrapTable::DxeServices, "DxeServices", Slot(4), "GetMemorySpaceDescriptor"},
    {TrapTable::DxeServices, "DxeServices", Slot(5), "SetMemorySpaceAttributes"},
    {TrapTable::DxeServices, "DxeServices", Slot(6), "GetMemorySpaceMap"},
    {TrapTable::DxeServices, "DxeServices", Slot(7), "AddIoSpace"},
    {TrapTable::DxeServices, "DxeServices", Slot(8), "AllocateIoSpace"},
    {TrapTable::DxeServices, "DxeServices", Slot(9), "FreeIoSpace"},
    {TrapTable::DxeServices, "DxeServices", Slot(10), "RemoveIoSpace"},
    {TrapTable::DxeServices, "DxeServices", Slot(11), "GetIoSpaceDescriptor"},
    {TrapTable::DxeServices, "DxeServices", Slot(12), "GetIoSpaceMap"},
    {TrapTable::DxeServices, "DxeServices", Slot(13), "Dispatch"},
    {TrapTable::DxeServices, "DxeServices", Slot(14), "Schedule"},
    {TrapTable::DxeServices, "DxeServices", Slot(15), "Trust"},
    {TrapTable::DxeServices, "DxeServices", Slot(16), "ProcessFirmwareVolume"},
    {TrapTable::DxeServices, "DxeServices", Slot(17), "SetMemorySpaceCapabilities"},

    {TrapTable::SmmAccess2, "SmmAccess2", offsetof(EFI_SMM_ACCESS2_PROTOCOL, Open), "Open"},
    {TrapTable::SmmAccess2, "SmmAccess2", offsetof(EFI_SMM_ACCESS2_PROTOCOL, Close), "Close"},
    {TrapTable::SmmAccess2, "SmmAccess2", offsetof(EFI_SMM_ACCESS2_PROTOCOL, Lock), "Lock"},

    {TrapTable::SmmVariable, "SmmVariable", offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmGetNextVariableName),
     "SmmGetNextVariableName"},
    {TrapTable::SmmVariable, "SmmVariable", offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmSetVariable), "SmmSetVariable"},
    {TrapTable::SmmVariable, "SmmVariable", offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmQueryVariableInfo),
     "SmmQueryVariableInfo"},
};
static_assert(sizeof(DXE_SERVICES_TABLE_MODEL) == Slot(kDxeServicesSlots));

constexpr size_t kTrapCount = sizeof(kTrapSlots) / sizeof(kTrapSlots[0]);

// The call log names a trapped slot with its table: "BootServices.RaiseTPL".
const std::string &TrapName(size_t index) {
  static const auto names = [] {
    std::array<std::string, sizeof(kTrapSlots) / sizeof(kTrapSlots[0])> all;
    for (size_t i = 0; i < all.size(); ++i) all[i] = fmt::format("{}.{}", kTrapSlots[i].table_name, kTrapSlots[i].name);
    return all;
  }();
  return names[index];
}

EFI_STATUS OnTrap(size_t index) {
  const std::string &name = TrapName(index);
  return Serve(name.c_str(), ServiceTable::Protocol, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    call.Violation("unexpected-service", "not provided by the host platform");
    return EFI_UNSUPPORTED;
  });
}

template <size_t Index>
EFI_STATUS EFIAPI TrapEntry() {
  return OnTrap(Index);
}

using TrapFunction = EFI_STATUS(EFIAPI *)();

template <size_t... Index>
constexpr std::array<TrapFunction, sizeof...(Index)> MakeTrapEntries(std::index_sequence<Index...>) {
  return {&TrapEntry<Index>...};
}

constexpr auto kTrapEntries = MakeTrapEntries(std::make_index_sequence<kTrapCount>());

}  // namespace

std::vector<TableWatch::Field> TrapFields(TrapTable table) {
  std::vector<TableWatch::Field> fields;
  for (const TrapSlot &slot : kTrapSlots) {
    if (slot.table == table) fields.push_back({slot.offset, sizeof(void *), slot.name});
  }
  return fields;
}

void FillTraps(TrapTable table, void *base) {
  for (size_t i = 0; i < kTrapCount; ++i) {
    if (kTrapSlots[i].table != table) continue;
    TrapFunction entry = kTrapEntries[i];
    std::memcpy(static_cast<uint8_t *>(base) + kTrapSlots[i].offset, &entry, sizeof(entry));
  }
}

}  // namespace quorvel::emu
