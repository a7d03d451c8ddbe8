// Every service slot of every table and protocol the platform hands the
// module, one row each: the name the call log and the scenario's faults use,
// the table it lies in, its byte offset there, and how the fault sweep fails
// a call of it. The trap table, the list of served names, the call log and
// the sweep all read these rows; none spells a service name again.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "Pi/PiSmmCis.h"
#include "Protocol/PiPcd.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmVariable.h"
#include "Protocol/StatusCode.h"
#include "Uefi/UefiSpec.h"

namespace quorvel::emu {

// The table or protocol a service slot lies in. Boot services are the ones
// that end with exit-boot-services.
enum class ServiceTable {
  // The table and the byte offset together identify a slot. An offset alone does not, since
  // offsets repeat from one table to the next.
  Boot,           // EFI_BOOT_SERVICES
  Runtime,        // EFI_RUNTIME_SERVICES
  Smm,            // EFI_SMM_SYSTEM_TABLE2
  Dxe,            // the DXE services table
  SmmBase2,       // EFI_SMM_BASE2_PROTOCOL
  SmmAccess2,     // EFI_SMM_ACCESS2_PROTOCOL
  SmmVariable,    // EFI_SMM_VARIABLE_PROTOCOL
  StatusCode,     // EFI_STATUS_CODE_PROTOCOL (runtime)
  SmmStatusCode,  // EFI_SMM_STATUS_CODE_PROTOCOL
  Pcd,            // EFI_PCD_PROTOCOL, boot-time and SMM instances
};

// The name a trapped slot's table has in the call log: "BootServices.RaiseTPL".
constexpr std::string_view TableName(ServiceTable table) {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a table is added without a log name.
  switch (table) {
    case ServiceTable::Boot:
      return "BootServices";
    case ServiceTable::Runtime:
      return "RuntimeServices";
    case ServiceTable::Smm:
      return "SmmServices";
    case ServiceTable::Dxe:
      return "DxeServices";
    case ServiceTable::SmmBase2:
      return "SmmBase2";
    case ServiceTable::SmmAccess2:
      return "SmmAccess2";
    case ServiceTable::SmmVariable:
      return "SmmVariable";
    case ServiceTable::StatusCode:
      return "StatusCode";
    case ServiceTable::SmmStatusCode:
      return "SmmStatusCode";
    // This text differs from the enumerator's name, so a search of a log for "Pcd." misses these
    // calls. Both PCD instances share the one enumerator and so get the same text here.
    case ServiceTable::Pcd:
      return "EfiPcdProtocol";
  }
  // Reached only for a value outside the enumerators. The answer is then an empty view, and
  // callers get no error.
  return "";
}

// How the fault sweep fails a call of a service, following its contract,
// and which block the module keeps when that call fails.
enum class SweepFailure {
  Lookup,            // EFI_NOT_FOUND: there is none
  Allocation,        // EFI_OUT_OF_RESOURCES: out of memory
  // Kept apart from Allocation although both give EFI_OUT_OF_RESOURCES: a failed allocation hands
  // out no block, while a failed install leaves one that already existed with the module.
  InstallInterface,  // EFI_OUT_OF_RESOURCES; the module keeps the Interface it meant to publish
  // Kept apart from InstallInterface because the block travels in a differently named argument,
  // which KeptArgument has to tell apart.
  InstallTable,      // EFI_OUT_OF_RESOURCES; the module keeps the Table it meant to publish
  // Gives the same status as Device, but a refused free leaves a live block behind, and that block
  // must not be taken for a leak of the module's own making.
  Free,              // EFI_DEVICE_ERROR; the Buffer stays with the module
  Device,            // EFI_DEVICE_ERROR
  // This value doubles as the mark of a trapped slot: Served() tests for it, and through Served()
  // it keeps the row out of FindService.
  NotServed,         // the platform does not serve it: a trap answers, and no fault can name it
};

// Turns a row's failure kind into the status a failed call returns. For example, kLocateProtocol
// carries Lookup and gives EFI_NOT_FOUND, while kCreateEvent carries Allocation and gives
// EFI_OUT_OF_RESOURCES.
constexpr EFI_STATUS SweepStatus(SweepFailure failure) {
  switch (failure) {
    case SweepFailure::Lookup:
      return EFI_NOT_FOUND;
    // These three differ only in which block stays behind, which is KeptArgument's business, so
    // they fall through to one status.
    case SweepFailure::Allocation:
    case SweepFailure::InstallInterface:
    case SweepFailure::InstallTable:
      return EFI_OUT_OF_RESOURCES;
    case SweepFailure::Free:
    case SweepFailure::Device:
    // No fault can name such a row, so this case is there to keep the function total and the
    // switch free of a default.
    case SweepFailure::NotServed:
      return EFI_DEVICE_ERROR;
  }
  return EFI_DEVICE_ERROR;
}

// The argument of a failed call whose block stays with the module ("Buffer"
// of a free, "Interface" of a protocol install); nullptr when none does.
constexpr const char *KeptArgument(SweepFailure failure) {
  // The strings are argument names, not labels for people: they have to match the names under
  // which a call's arguments are recorded. Tracing two rows, kFreePool carries Free and gives
  // "Buffer", while kAllocatePool carries Allocation and gives nullptr.
  switch (failure) {
    case SweepFailure::InstallInterface:
      return "Interface";
    case SweepFailure::InstallTable:
      return "Table";
    case SweepFailure::Free:
      return "Buffer";
    // Unlike the switches above, this one has a default. A new failure kind that leaves a block
    // with the module compiles without a warning and answers nullptr until it gets a case of its
    // own.
    default:
      return nullptr;
  }
}

// An aggregate, so rows are brace-initialised in the order of the members, and reordering the
// members breaks every row. The name is a bare pointer that the row does not own; string literals
// suit it because they live as long as the program and can be used in constant expressions.
struct ServiceInfo {
  const char *name;
  ServiceTable table;
  // Counted from the start of the table, any table header included. It is a byte count and not a
  // slot index, so it must be added to a byte pointer.
  size_t offset;  // byte offset of the slot in its table
  SweepFailure failure;

  // Derived from the failure kind and not stored as a flag of its own, so a row cannot claim to be
  // served and trapped at once.
  constexpr bool Served() const { return failure != SweepFailure::NotServed; }
};

// The DXE services table has no declared layout: a header, then its slots.
constexpr size_t DxeServiceSlot(size_t index) {
  // With 8-byte pointers and the 24-byte EFI_TABLE_HEADER, index 0 lies at byte 24 and index 2 at
  // 24 + 2 * 8 = 40. The index is not checked against the number of slots.
  return sizeof(EFI_TABLE_HEADER) + sizeof(VOID *) * index;
}
// The rows below use indices 0 to 17, one for each slot, so this count has to grow with them.
// DxeServiceSlot(18), at 24 + 18 * 8 = 168 with 8-byte pointers, is the first byte past the table.
constexpr size_t kDxeServicesSlots = 18;

// ---- the services the platform serves

inline constexpr ServiceInfo kAllocatePool{"AllocatePool", ServiceTable::Boot,
                                           offsetof(EFI_BOOT_SERVICES, AllocatePool), SweepFailure::Allocation};
// The failure kind is Free and not Device because the caller still holds the block after a refused
// free. The SMM pool's free below follows the same rule.
inline constexpr ServiceInfo kFreePool{"FreePool", ServiceTable::Boot, offsetof(EFI_BOOT_SERVICES, FreePool),
                                       SweepFailure::Free};
// A refused creation yields no event, so nothing is kept and plain Allocation fits.
inline constexpr ServiceInfo kCreateEvent{"CreateEvent", ServiceTable::Boot, offsetof(EFI_BOOT_SERVICES, CreateEvent),
                                          SweepFailure::Allocation};
inline constexpr ServiceInfo kSignalEvent{"SignalEvent", ServiceTable::Boot, offsetof(EFI_BOOT_SERVICES, SignalEvent),
                                          SweepFailure::Device};
// An event is not a pool block handed back through a Buffer argument, so a refused close is Device
// and leaves no kept block to account for.
inline constexpr ServiceInfo kCloseEvent{"CloseEvent", ServiceTable::Boot, offsetof(EFI_BOOT_SERVICES, CloseEvent),
                                         SweepFailure::Device};
// The interface exists before the call and would have been published by it. When the call fails,
// the block is still allocated but nothing can find it through the protocol database.
inline constexpr ServiceInfo kInstallProtocolInterface{"InstallProtocolInterface", ServiceTable::Boot,
                                                       offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface),
                                                       SweepFailure::InstallInterface};
// Device and not InstallInterface: a refused uninstall leaves the interface published as it was,
// so KeptArgument names no block for it.
inline constexpr ServiceInfo kUninstallProtocolInterface{"UninstallProtocolInterface", ServiceTable::Boot,
                                                         offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface),
                                                         SweepFailure::Device};
inline constexpr ServiceInfo kHandleProtocol{"HandleProtocol", ServiceTable::Boot,
                                             offsetof(EFI_BOOT_SERVICES, HandleProtocol), SweepFailure::Lookup};
// Registering a notification needs firmware memory, so it fails as an allocation does, even though
// its subject is a protocol.
inline constexpr ServiceInfo kRegisterProtocolNotify{"RegisterProtocolNotify", ServiceTable::Boot,
                                                     offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify),
                                                     SweepFailure::Allocation};
inline constexpr ServiceInfo kLocateHandle{"LocateHandle", ServiceTable::Boot,
                                           offsetof(EFI_BOOT_SERVICES, LocateHandle), SweepFailure::Lookup};
// The Table argument plays the part here that Interface plays for a protocol install, hence a
// failure kind of its own.
inline constexpr ServiceInfo kInstallConfigurationTable{"InstallConfigurationTable", ServiceTable::Boot,
                                                        offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable),
                                                        SweepFailure::InstallTable};
inline constexpr ServiceInfo kLocateProtocol{"LocateProtocol", ServiceTable::Boot,
                                             offsetof(EFI_BOOT_SERVICES, LocateProtocol), SweepFailure::Lookup};
inline constexpr ServiceInfo kCreateEventEx{"CreateEventEx", ServiceTable::Boot,
                                            offsetof(EFI_BOOT_SERVICES, CreateEventEx), SweepFailure::Allocation};

inline constexpr ServiceInfo kConvertPointer{"ConvertPointer", ServiceTable::Runtime,
                                             offsetof(EFI_RUNTIME_SERVICES, ConvertPointer), SweepFailure::Device};
// Device and not Lookup: the injected error is that of a variable store that cannot be read, which
// a caller can tell from EFI_NOT_FOUND for a variable that does not exist.
inline constexpr ServiceInfo kGetVariable{"GetVariable", ServiceTable::Runtime,
                                          offsetof(EFI_RUNTIME_SERVICES, GetVariable), SweepFailure::Device};

// The SMM services carry their prefix in the name itself. Without it SmmLocateProtocol and
// LocateProtocol would be two served rows of one name, which RowsAreUnique rejects.
inline constexpr ServiceInfo kSmmInstallConfigurationTable{
    "SmmInstallConfigurationTable", ServiceTable::Smm, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable),
    SweepFailure::InstallTable};
inline constexpr ServiceInfo kSmmAllocatePool{
    "SmmAllocatePool", ServiceTable::Smm, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool), SweepFailure::Allocation};
inline constexpr ServiceInfo kSmmFreePool{"SmmFreePool", ServiceTable::Smm,
                                          offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool), SweepFailure::Free};
inline constexpr ServiceInfo kSmmInstallProtocolInterface{"SmmInstallProtocolInterface", ServiceTable::Smm,
                                                          offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface),
                                                          SweepFailure::InstallInterface};
inline constexpr ServiceInfo kSmmUninstallProtocolInterface{
    "SmmUninstallProtocolInterface", ServiceTable::Smm, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface),
    SweepFailure::Device};
inline constexpr ServiceInfo kSmmHandleProtocol{
    "SmmHandleProtocol", ServiceTable::Smm, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol), SweepFailure::Lookup};
inline constexpr ServiceInfo kSmmRegisterProtocolNotify{"SmmRegisterProtocolNotify", ServiceTable::Smm,
                                                        offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify),
                                                        SweepFailure::Allocation};
inline constexpr ServiceInfo kSmmLocateHandle{"SmmLocateHandle", ServiceTable::Smm,
                                              offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle), SweepFailure::Lookup};
inline constexpr ServiceInfo kSmmLocateProtocol{
    "SmmLocateProtocol", ServiceTable::Smm, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol), SweepFailure::Lookup};

inline constexpr ServiceInfo kInSmm{"InSmm", ServiceTable::SmmBase2, offsetof(EFI_SMM_BASE2_PROTOCOL, InSmm),
                                    SweepFailure::Device};
// Although this call asks for a pointer, it fails as Device and not as Lookup, so the sweep's
// status for it is EFI_DEVICE_ERROR.
inline constexpr ServiceInfo kGetSmstLocation{"GetSmstLocation", ServiceTable::SmmBase2,
                                              offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation), SweepFailure::Device};
inline constexpr ServiceInfo kGetCapabilities{"GetCapabilities", ServiceTable::SmmAccess2,
                                              offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities),
                                              SweepFailure::Device};
inline constexpr ServiceInfo kSmmGetVariable{"SmmGetVariable", ServiceTable::SmmVariable,
                                             offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmGetVariable), SweepFailure::Device};
// The member is called ReportStatusCode in both status-code protocols. The Runtime prefix exists
// only in the row's name, so that the two served rows stay distinct; the offset still uses the
// member's real name.
inline constexpr ServiceInfo kRuntimeReportStatusCode{"RuntimeReportStatusCode", ServiceTable::StatusCode,
                                                      offsetof(EFI_STATUS_CODE_PROTOCOL, ReportStatusCode),
                                                      SweepFailure::Device};
// The SMM protocol's row has the unprefixed name, so a fault on "ReportStatusCode" reaches this
// one and not the runtime protocol.
inline constexpr ServiceInfo kReportStatusCode{"ReportStatusCode", ServiceTable::SmmStatusCode,
                                               offsetof(EFI_SMM_STATUS_CODE_PROTOCOL, ReportStatusCode),
                                               SweepFailure::Device};
// Both EFI_PCD_PROTOCOL instances answer Get64; the log says which instance.
inline constexpr ServiceInfo kGet64{"Get64", ServiceTable::Pcd, offsetof(EFI_PCD_PROTOCOL, Get64),
                                    SweepFailure::Device};

// ---- every slot: the served rows above and the trapped rest
//
// The served rows' order is the order of ServiceNames(), where the scenario
// reader's did-you-mean hint takes the first of equally close names.

namespace service_rows {
// Short names for the trapped rows' tables and their failure, so that each
// row fits on a line.
constexpr ServiceTable B = ServiceTable::Boot;
constexpr ServiceTable R = ServiceTable::Runtime;
constexpr ServiceTable S = ServiceTable::Smm;
constexpr ServiceTable D = ServiceTable::Dxe;
constexpr ServiceTable P = ServiceTable::Pcd;
// Turning a trapped row into a served one means giving it another failure kind, and a constant of
// its own above if other code is to refer to it.
constexpr SweepFailure N = SweepFailure::NotServed;
// SmmIo is a structure embedded in the table, not a pointer to one, so its four function pointers
// are slots of the table itself. They lie in the order Mem.Read, Mem.Write, Io.Read, Io.Write, at
// 0, 8, 16 and 24 bytes from here with 8-byte pointers.
constexpr size_t kSmmIo = offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo);

// The named constants are copied into this array, so &kFreePool is not the address of the FreePool
// row in it. Compare rows by name, or by table and offset, and not by pointer. A served constant
// left out of the array compiles, but FindService does not find it.
inline constexpr ServiceInfo kAll[] = {
    {"RaiseTPL", B, offsetof(EFI_BOOT_SERVICES, RaiseTPL), N},
    {"RestoreTPL", B, offsetof(EFI_BOOT_SERVICES, RestoreTPL), N},
    {"AllocatePages", B, offsetof(EFI_BOOT_SERVICES, AllocatePages), N},
    {"FreePages", B, offsetof(EFI_BOOT_SERVICES, FreePages), N},
    {"GetMemoryMap", B, offsetof(EFI_BOOT_SERVICES, GetMemoryMap), N},
    kAllocatePool,
    kFreePool,
    kCreateEvent,
    {"SetTimer", B, offsetof(EFI_BOOT_SERVICES, SetTimer), N},
    {"WaitForEvent", B, offsetof(EFI_BOOT_SERVICES, WaitForEvent), N},
    kSignalEvent,
    kCloseEvent,
    {"CheckEvent", B, offsetof(EFI_BOOT_SERVICES, CheckEvent), N},
    kInstallProtocolInterface,
    {"ReinstallProtocolInterface", B, offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface), N},
    kUninstallProtocolInterface,
    kHandleProtocol,
    {"Reserved", B, offsetof(EFI_BOOT_SERVICES, Reserved), N},
    kRegisterProtocolNotify,
    kLocateHandle,
    {"LocateDevicePath", B, offsetof(EFI_BOOT_SERVICES, LocateDevicePath), N},
    kInstallConfigurationTable,
    {"LoadImage", B, offsetof(EFI_BOOT_SERVICES, LoadImage), N},
    {"StartImage", B, offsetof(EFI_BOOT_SERVICES, StartImage), N},
    {"Exit", B, offsetof(EFI_BOOT_SERVICES, Exit), N},
    {"UnloadImage", B, offsetof(EFI_BOOT_SERVICES, UnloadImage), N},
    {"ExitBootServices", B, offsetof(EFI_BOOT_SERVICES, ExitBootServices), N},
    {"GetNextMonotonicCount", B, offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount), N},
    {"Stall", B, offsetof(EFI_BOOT_SERVICES, Stall), N},
    {"SetWatchdogTimer", B, offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer), N},
    {"ConnectController", B, offsetof(EFI_BOOT_SERVICES, ConnectController), N},
    {"DisconnectController", B, offsetof(EFI_BOOT_SERVICES, DisconnectController), N},
    {"OpenProtocol", B, offsetof(EFI_BOOT_SERVICES, OpenProtocol), N},
    {"CloseProtocol", B, offsetof(EFI_BOOT_SERVICES, CloseProtocol), N},
    {"OpenProtocolInformation", B, offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation), N},
    {"ProtocolsPerHandle", B, offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle), N},
    {"LocateHandleBuffer", B, offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer), N},
    kLocateProtocol,
    {"InstallMultipleProtocolInterfaces", B, offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces), N},
    {"UninstallMultipleProtocolInterfaces", B, offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces), N},
    {"CalculateCrc32", B, offsetof(EFI_BOOT_SERVICES, CalculateCrc32), N},
    {"CopyMem", B, offsetof(EFI_BOOT_SERVICES, CopyMem), N},
    {"SetMem", B, offsetof(EFI_BOOT_SERVICES, SetMem), N},
    kCreateEventEx,

    {"GetTime", R, offsetof(EFI_RUNTIME_SERVICES, GetTime), N},
    {"SetTime", R, offsetof(EFI_RUNTIME_SERVICES, SetTime), N},
    {"GetWakeupTime", R, offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime), N},
    {"SetWakeupTime", R, offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime), N},
    {"SetVirtualAddressMap", R, offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap), N},
    kConvertPointer,
    kGetVariable,
    {"GetNextVariableName", R, offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName), N},
    {"SetVariable", R, offsetof(EFI_RUNTIME_SERVICES, SetVariable), N},
    {"GetNextHighMonotonicCount", R, offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount), N},
    {"ResetSystem", R, offsetof(EFI_RUNTIME_SERVICES, ResetSystem), N},
    {"UpdateCapsule", R, offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule), N},
    {"QueryCapsuleCapabilities", R, offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities), N},
    {"QueryVariableInfo", R, offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo), N},

    kSmmInstallConfigurationTable,
    {"SmmIo.Mem.Read", S, kSmmIo + 0 * sizeof(VOID *), N},
    {"SmmIo.Mem.Write", S, kSmmIo + 1 * sizeof(VOID *), N},
    {"SmmIo.Io.Read", S, kSmmIo + 2 * sizeof(VOID *), N},
    {"SmmIo.Io.Write", S, kSmmIo + 3 * sizeof(VOID *), N},
    kSmmAllocatePool,
    kSmmFreePool,
    {"SmmAllocatePages", S, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages), N},
    {"SmmFreePages", S, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages), N},
    {"SmmStartupThisAp", S, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp), N},
    kSmmInstallProtocolInterface,
    kSmmUninstallProtocolInterface,
    kSmmHandleProtocol,
    kSmmRegisterProtocolNotify,
    kSmmLocateHandle,
    kSmmLocateProtocol,
    {"SmiManage", S, offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage), N},
    {"SmiHandlerRegister", S, offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister), N},
    {"SmiHandlerUnRegister", S, offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister), N},

    {"AddMemorySpace", D, DxeServiceSlot(0), N},
    {"AllocateMemorySpace", D, DxeServiceSlot(1), N},
    {"FreeMemorySpace", D, DxeServiceSlot(2), N},
    {"RemoveMemorySpace", D, DxeServiceSlot(3), N},
    {"GetMemorySpaceDescriptor", D, DxeServiceSlot(4), N},
    {"SetMemorySpaceAttributes", D, DxeServiceSlot(5), N},
    {"GetMemorySpaceMap", D, DxeServiceSlot(6), N},
    {"AddIoSpace", D, DxeServiceSlot(7), N},
    {"AllocateIoSpace", D, DxeServiceSlot(8), N},
    {"FreeIoSpace", D, DxeServiceSlot(9), N},
    {"RemoveIoSpace", D, DxeServiceSlot(10), N},
    {"GetIoSpaceDescriptor", D, DxeServiceSlot(11), N},
    {"GetIoSpaceMap", D, DxeServiceSlot(12), N},
    {"Dispatch", D, DxeServiceSlot(13), N},
    {"Schedule", D, DxeServiceSlot(14), N},
    {"Trust", D, DxeServiceSlot(15), N},
    {"ProcessFirmwareVolume", D, DxeServiceSlot(16), N},
    {"SetMemorySpaceCapabilities", D, DxeServiceSlot(17), N},

    kInSmm,
    kGetSmstLocation,

    {"Open", ServiceTable::SmmAccess2, offsetof(EFI_SMM_ACCESS2_PROTOCOL, Open), N},
    {"Close", ServiceTable::SmmAccess2, offsetof(EFI_SMM_ACCESS2_PROTOCOL, Close), N},
    {"Lock", ServiceTable::SmmAccess2, offsetof(EFI_SMM_ACCESS2_PROTOCOL, Lock), N},
    kGetCapabilities,

    kSmmGetVariable,
    {"SmmGetNextVariableName", ServiceTable::SmmVariable, offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmGetNextVariableName),
     N},
    {"SmmSetVariable", ServiceTable::SmmVariable, offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmSetVariable), N},
    {"SmmQueryVariableInfo", ServiceTable::SmmVariable, offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmQueryVariableInfo), N},

    kReportStatusCode,
    kRuntimeReportStatusCode,

    {"SetSku", P, offsetof(EFI_PCD_PROTOCOL, SetSku), N},
    {"Get8", P, offsetof(EFI_PCD_PROTOCOL, Get8), N},
    {"Get16", P, offsetof(EFI_PCD_PROTOCOL, Get16), N},
    {"Get32", P, offsetof(EFI_PCD_PROTOCOL, Get32), N},
    kGet64,
    {"GetPtr", P, offsetof(EFI_PCD_PROTOCOL, GetPtr), N},
    {"GetBool", P, offsetof(EFI_PCD_PROTOCOL, GetBool), N},
    {"GetSize", P, offsetof(EFI_PCD_PROTOCOL, GetSize), N},
    {"Set8", P, offsetof(EFI_PCD_PROTOCOL, Set8), N},
    {"Set16", P, offsetof(EFI_PCD_PROTOCOL, Set16), N},
    {"Set32", P, offsetof(EFI_PCD_PROTOCOL, Set32), N},
    {"Set64", P, offsetof(EFI_PCD_PROTOCOL, Set64), N},
    {"SetPtr", P, offsetof(EFI_PCD_PROTOCOL, SetPtr), N},
    {"SetBool", P, offsetof(EFI_PCD_PROTOCOL, SetBool), N},
    {"CallbackOnSet", P, offsetof(EFI_PCD_PROTOCOL, CallbackOnSet), N},
    {"CancelCallback", P, offsetof(EFI_PCD_PROTOCOL, CancelCallback), N},
    {"GetNextToken", P, offsetof(EFI_PCD_PROTOCOL, GetNextToken), N},
    {"GetNextTokenSpace", P, offsetof(EFI_PCD_PROTOCOL, GetNextTokenSpace), N},
};
}  // namespace service_rows

// A reference to the array and not a copy or a pointer: the array's length stays part of the type,
// so range-for and std::size work on it, and row addresses are the same under both names.
inline constexpr const auto &kFirmwareServices = service_rows::kAll;

// The served row of that name, else nullptr (trapped slots have no name a
// fault could use).
constexpr const ServiceInfo *FindService(std::string_view name) {
  // A linear scan that compares whole names, case included. FindService("FreePool") returns that
  // row, while "RaiseTPL" (trapped), "BootServices.FreePool" (with its table) and an empty name
  // all give nullptr. The pointer returned refers to static storage and stays valid for the life
  // of the program.
  for (const ServiceInfo &row : kFirmwareServices) {
    // Testing Served() first lets a trapped slot share a name with a served one of another table
    // without hiding it from the search.
    if (row.Served() && name == row.name) return &row;
  }
  return nullptr;
}

namespace service_rows {
// A served name is unique across the platform; a slot is one row of its table.
constexpr bool RowsAreUnique() {
  // Compares each pair of rows once, since j starts after i. The cost grows with the square of the
  // row count, but the assertion below has it paid during compilation.
  for (size_t i = 0; i < std::size(kAll); ++i) {
    for (size_t j = i + 1; j < std::size(kAll); ++j) {
      const ServiceInfo &a = kAll[i];
      const ServiceInfo &b = kAll[j];
      // Applies across tables, because FindService gets a bare name and would return the first
      // match, leaving the second service out of a fault's reach. One of the names is wrapped in a
      // string_view so that the text is compared and not the pointers.
      if (a.Served() && b.Served() && std::string_view(a.name) == b.name) return false;
      // Within one table the rule covers trapped rows too. Two rows at one offset would claim the
      // same slot, as when DxeServiceSlot(3) is used twice by mistake, and two equal names would
      // give log entries that cannot be told apart.
      if (a.table == b.table && (a.offset == b.offset || std::string_view(a.name) == b.name)) return false;
    }
  }
  return true;
}
// A duplicate row stops the build of every source that includes this header. The check proves that
// rows do not clash, not that each slot of a table has a row, so a forgotten slot passes it.
static_assert(RowsAreUnique());
}  // namespace service_rows

}  // namespace quorvel::emu
