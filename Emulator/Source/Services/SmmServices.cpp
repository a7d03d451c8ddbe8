// The SMM system table: the SMRAM pool, the SMM protocol database with its
// registration notifications, and the SMM configuration table.
#include <fmt/format.h>

#include <cstring>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"
#include "Services/ProtocolServices.h"

namespace quorvel::emu {
namespace {

// Accepts just the two runtime-services types; other memory types, such as boot-services data, are
// turned down by SmmAllocatePoolService before the pool is touched.
bool ValidSmmPoolType(UINT32 type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

EFI_STATUS EFIAPI SmmAllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return Serve(kSmmAllocatePool, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    // The arguments are logged before the injected status is looked at, so a failure forced by the
    // scenario still shows what the module asked for.
    call.Append(FMT_COMPILE("PoolType={} Size={} Buffer={}"), MemoryTypeArg{PoolType}, Size, PointerArg{Buffer});
    if (call.injected) return *call.injected;
    if (Buffer == nullptr) return call.BadArgument("Buffer is NULL");
    // Checked before the allocation, so a refused out pointer leaves no block behind that the
    // caller could not learn about and free.
    if (!call.OutPointerAllowed(Buffer, sizeof(*Buffer), "Buffer")) return EFI_INVALID_PARAMETER;
    if (!ValidSmmPoolType(PoolType)) {
      return call.BadArgument(FormatText(FMT_COMPILE("PoolType {} is not an SMM pool type"), +PoolType));
    }
    // Room is taken only once Buffer and PoolType have passed. When the pool has none left,
    // *Buffer keeps its old value and the caller must go by the status.
    void *at = call.platform.memory.smram_pool.Allocate(Size, true);
    if (at == nullptr) return EFI_OUT_OF_RESOURCES;
    *Buffer = at;
    call.Append(FMT_COMPILE(" -> {}"), PointerArg{at});
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SmmFreePoolService(VOID *Buffer) {
  // The wrappers in this table pass true to the common handlers, marking the call as one made
  // through the SMM table; the work itself is done there.
  return Serve(kSmmFreePool, nullptr, [&](ServiceCall &call) { return FreePoolCommon(call, true, Buffer); });
}

EFI_STATUS EFIAPI SmmInstallProtocolInterfaceService(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                     EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  // Protocol is given twice: to Serve along with the service's identity, and to the common
  // handler, which does the installing.
  return Serve(kSmmInstallProtocolInterface, Protocol, [&](ServiceCall &call) {
    return InstallProtocolCommon(call, true, Handle, Protocol, InterfaceType, Interface);
  });
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterfaceService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  return Serve(kSmmUninstallProtocolInterface, Protocol,
               [&](ServiceCall &call) { return UninstallProtocolCommon(call, true, Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI SmmHandleProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return Serve(kSmmHandleProtocol, Protocol,
               [&](ServiceCall &call) { return HandleProtocolCommon(call, true, Handle, Protocol, Interface); });
}

// A NULL Function cancels the registration *Registration names; otherwise
// Function is called after every later install of the protocol.
EFI_STATUS EFIAPI SmmRegisterProtocolNotifyService(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                   VOID **Registration) {
  return Serve(kSmmRegisterProtocolNotify, Protocol, [&](ServiceCall &call) -> EFI_STATUS {
    call.arguments = FormatText(FMT_COMPILE("Protocol={} Function={} Registration={}"), GuidArgumentText(Protocol),
                                PointerText(reinterpret_cast<const void *>(Function)), PointerText(Registration));
    if (Registration != nullptr) call.arguments += " *Registration=" + PointerText(*Registration);
    if (call.injected) return *call.injected;
    // Takes a copy of the GUID, so the comparison and the registration below no longer depend on
    // the module's memory.
    auto guid = ReadGuid(Protocol);
    if (!guid) return call.BadArgument("Protocol is NULL or unreadable");
    if (Registration == nullptr) return call.BadArgument("Registration is NULL");
    // This check covers both uses. Cancelling reads *Registration and registering writes it, and a
    // refused pointer gets neither.
    if (!call.OutPointerAllowed(Registration, sizeof(*Registration), "Registration")) return EFI_INVALID_PARAMETER;
    Platform &platform = call.platform;
    if (Function == nullptr) {
      // The type needs its namespace here because the parameter Registration hides it.
      emu::Registration *existing = platform.protocols.smm_db.FindRegistration(*Registration);
      // The registration must belong to the protocol named in this call. A value registered for
      // protocol A but passed with protocol B gives EFI_NOT_FOUND and stays active.
      if (existing == nullptr || !SameGuid(existing->guid, *guid)) return EFI_NOT_FOUND;
      // The entry is marked instead of removed, and *Registration is left as the caller had it.
      existing->cancelled = true;
      call.arguments += " -> cancelled";
      return EFI_SUCCESS;
    }
    *Registration = platform.protocols.smm_db.Register(*guid, nullptr, Function, platform.RunningImage());
    // Logged after the store, so this is the new registration value, while the "*Registration="
    // text earlier in the same line is what the variable held on entry.
    call.arguments += " -> " + PointerText(*Registration);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SmmLocateHandleService(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                         UINTN *BufferSize, EFI_HANDLE *Buffer) {
  return Serve(kSmmLocateHandle, Protocol, [&](ServiceCall &call) {
    // BufferSize and Buffer go through unchecked by this wrapper; the common handler deals with
    // them.
    return LocateHandleCommon(call, true, SearchType, Protocol, SearchKey, BufferSize, Buffer);
  });
}

EFI_STATUS EFIAPI SmmLocateProtocolService(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Serve(kSmmLocateProtocol, Protocol,
               [&](ServiceCall &call) { return LocateProtocolCommon(call, true, Protocol, Registration, Interface); });
}

EFI_STATUS EFIAPI SmmInstallConfigurationTableService(const EFI_SMM_SYSTEM_TABLE2 *SystemTable, const EFI_GUID *Guid,
                                                      VOID *Table, UINTN TableSize) {
  return Serve(kSmmInstallConfigurationTable, Guid, [&](ServiceCall &call) -> EFI_STATUS {
    call.arguments = FormatText(FMT_COMPILE("SystemTable={} Guid={} Table={} TableSize={}"), PointerText(SystemTable),
                                GuidArgumentText(Guid), PointerText(Table), TableSize);
    if (call.injected) return *call.injected;
    // The result is dropped on purpose of flow: a wrong SystemTable is reported and the install
    // goes on, whereas an unreadable Guid below ends the call.
    if (SystemTable != call.platform.tables.smst) call.BadArgument("SystemTable is not the SMM system table");
    auto guid = ReadGuid(Guid);
    if (!guid) return call.BadArgument("Guid is NULL or unreadable");
    // True selects the SMM configuration table. TableSize appears in the log but is not passed on,
    // so the entry is made from the GUID and the pointer alone.
    return call.platform.InstallConfigurationEntry(true, *guid, Table);
  });
}

}  // namespace

// FillTraps comes first so that the assignments below replace traps with real services. Members
// not assigned here, such as SmmAllocatePages or SmiManage, keep what FillTraps gave them.
// BuildSystemTables clears the table before this call and gates its slots after it, so a service
// added here needs its offset in kSmmServiceSlots too.
void FillSmmServices(EFI_SMM_SYSTEM_TABLE2 &table) {
  FillTraps(ServiceTable::Smm, &table);
  table.SmmInstallConfigurationTable = &SmmInstallConfigurationTableService;
  table.SmmAllocatePool = &SmmAllocatePoolService;
  table.SmmFreePool = &SmmFreePoolService;
  table.SmmInstallProtocolInterface = &SmmInstallProtocolInterfaceService;
  table.SmmUninstallProtocolInterface = &SmmUninstallProtocolInterfaceService;
  table.SmmHandleProtocol = &SmmHandleProtocolService;
  table.SmmRegisterProtocolNotify = &SmmRegisterProtocolNotifyService;
  table.SmmLocateHandle = &SmmLocateHandleService;
  table.SmmLocateProtocol = &SmmLocateProtocolService;
}

}  // namespace quorvel::emu
