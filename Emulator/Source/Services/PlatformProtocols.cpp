// The protocols the platform itself provides: the SMM base protocol, the SMM
// access protocol, the two status-code protocols and the SMM variable
// protocol.
#include <fmt/format.h>

#include <cstddef>

#include "Core/CallGate.h"
#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"

namespace quorvel::emu {
namespace {

// The SMRAM range is closed and cacheable while drivers are dispatched; it is
// locked only at the end of DXE, after this module's entry.
constexpr UINT64 kSmramRegionState = EFI_SMRAM_CLOSED | EFI_CACHEABLE;
// GetCapabilitiesService sizes the buffer from this count but fills index 0 by hand, so raising
// the count also needs code that fills the further descriptors.
constexpr UINTN kSmramRangeCount = 1;

// Compares addresses only and records a mismatch without giving the caller a result. The service
// goes on and answers from the platform's own state, so a wrong This shows up in the report and
// not in the returned status.
void CheckThis(ServiceCall &call, const void *actual, const void *expected, const char *what) {
  if (actual != expected) {
    call.Violation("bad-argument",
                   FormatText(FMT_COMPILE("This {} is not the {} instance"), PointerText(actual), what));
  }
}

EFI_STATUS EFIAPI InSmmService(EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  return Serve(kInSmm, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    Platform &platform = call.platform;
    call.Append(FMT_COMPILE("This={} InSmram={}"), PointerArg{This}, PointerArg{InSmram});
    // An injected status ends the call before the argument checks, so *InSmram keeps whatever the
    // caller had in it. The arguments are logged first so that an injected call still shows what
    // was passed.
    if (call.injected) return *call.injected;
    CheckThis(call, This, &platform.protocols.smm_base, "SMM base protocol");
    if (InSmram == nullptr) return call.BadArgument("InSmram is NULL");
    if (!call.OutPointerAllowed(InSmram, sizeof(*InSmram), "InSmram")) return EFI_INVALID_PARAMETER;
    *InSmram = platform.scenario.in_smm ? TRUE : FALSE;
    call.arguments += platform.scenario.in_smm ? " -> TRUE" : " -> FALSE";
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI GetSmstLocationService(EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  return Serve(kGetSmstLocation, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    Platform &platform = call.platform;
    call.Append(FMT_COMPILE("This={} Smst={}"), PointerArg{This}, PointerArg{Smst});
    if (call.injected) return *call.injected;
    CheckThis(call, This, &platform.protocols.smm_base, "SMM base protocol");
    if (Smst == nullptr) return call.BadArgument("Smst is NULL");
    if (!call.OutPointerAllowed(Smst, sizeof(*Smst), "Smst")) return EFI_INVALID_PARAMETER;
    // Comes after the pointer checks, so a bad Smst is reported even in a scenario without a
    // system table. *Smst is left unwritten on this path.
    if (!platform.scenario.smst_available) return EFI_UNSUPPORTED;
    *Smst = platform.tables.smst;
    call.Append(FMT_COMPILE(" -> {}"), PointerArg{platform.tables.smst});
    return EFI_SUCCESS;
  });
}

// Follows the usual two-call pattern: a first call with a small size learns the size needed, a
// second one with a large enough buffer receives the map. SmramMapSize is both input and output
// and is written on both paths.
EFI_STATUS EFIAPI GetCapabilitiesService(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                         EFI_SMRAM_DESCRIPTOR *SmramMap) {
  return Serve(kGetCapabilities, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    Platform &platform = call.platform;
    call.arguments = FormatText(FMT_COMPILE("This={} SmramMapSize={} SmramMap={}"), PointerText(This),
                                SmramMapSize == nullptr ? "NULL" : FormatText(FMT_COMPILE("{}"), *SmramMapSize),
                                PointerText(SmramMap));
    if (call.injected) return *call.injected;
    CheckThis(call, This, &platform.protocols.smm_access, "SMM access protocol");
    if (SmramMapSize == nullptr) return call.BadArgument("SmramMapSize is NULL");
    if (!call.OutPointerAllowed(SmramMapSize, sizeof(*SmramMapSize), "SmramMapSize")) return EFI_INVALID_PARAMETER;
    UINTN needed = kSmramRangeCount * sizeof(EFI_SMRAM_DESCRIPTOR);
    // A NULL SmramMap is fine here, because a size query never touches it. With one 32-byte
    // descriptor, a caller passing 0 gets 32 back together with EFI_BUFFER_TOO_SMALL.
    if (*SmramMapSize < needed) {
      *SmramMapSize = needed;
      call.arguments += FormatText(FMT_COMPILE(" -> needs {}"), needed);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (SmramMap == nullptr) return call.BadArgument("SmramMap is NULL with a large enough SmramMapSize");
    // Only the bytes about to be written are checked, not the whole size the caller claims. A
    // caller passing 64 has 32 bytes checked and finds 32 in *SmramMapSize afterwards.
    if (!call.OutPointerAllowed(SmramMap, needed, "SmramMap")) return EFI_INVALID_PARAMETER;
    SmramMap[0].PhysicalStart = platform.memory.smram.Base();
    // The CPU sees SMRAM at its physical address, so both start fields carry the same base.
    SmramMap[0].CpuStart = platform.memory.smram.Base();
    SmramMap[0].PhysicalSize = platform.memory.smram.Size();
    SmramMap[0].RegionState = kSmramRegionState;
    *SmramMapSize = needed;
    call.arguments += fmt::format(
        " -> SmramMapSize={} SmramMap[0]={{PhysicalStart=0x{:X} CpuStart=0x{:X} PhysicalSize=0x{:X} RegionState=0x{:X}}}",
        needed, SmramMap[0].PhysicalStart, SmramMap[0].CpuStart, SmramMap[0].PhysicalSize, SmramMap[0].RegionState);
    platform.TagBlock(SmramMap, "SMRAM map (GetCapabilities buffer)");
    return EFI_SUCCESS;
  });
}

const EFI_GUID *DataTypeOf(const EFI_STATUS_CODE_DATA *Data) {
  // This takes the address of the field inside the caller's record and reads nothing from it.
  // Without the NULL test, a missing record would yield the small non-NULL offset of Type, which
  // would pass for a GUID pointer.
  return Data == nullptr ? nullptr : &Data->Type;
}

EFI_STATUS EFIAPI SmmReportStatusCodeService(const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE Type,
                                             EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                                             EFI_STATUS_CODE_DATA *Data) {
  return Serve(kReportStatusCode, DataTypeOf(Data), [&](ServiceCall &call) -> EFI_STATUS {
    Platform &platform = call.platform;
    call.arguments = FormatText(FMT_COMPILE("This={} "), PointerText(This));
    // An injected status is not returned here as in the services above. It stays in the call,
    // which goes to RouteStatusCode either way, and only the check of This is skipped.
    if (!call.injected) CheckThis(call, This, platform.protocols.smm_status_code, "SMM status-code protocol");
    return platform.RouteStatusCode(call, "smm", Type, Value, Instance, CallerId, Data);
  });
}

EFI_STATUS EFIAPI RuntimeReportStatusCodeService(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                 UINT32 Instance, EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  // The runtime form of the call has no This parameter, so there is no instance to check before
  // routing.
  return Serve(kRuntimeReportStatusCode, DataTypeOf(Data), [&](ServiceCall &call) {
    return call.platform.RouteStatusCode(call, "runtime", Type, Value, Instance, CallerId, Data);
  });
}

}  // namespace

// Works in two passes: the members are filled first, then the finished slots are gated. A service
// assigned after its table was gated would be reached by modules directly, past the gate.
void FillPlatformProtocols(Platform &platform) {
  platform.protocols.smm_base.InSmm = &InSmmService;
  platform.protocols.smm_base.GetSmstLocation = &GetSmstLocationService;

  // The traps go in before the real service. In the other order they would overwrite
  // GetCapabilities.
  FillTraps(ServiceTable::SmmAccess2, &platform.protocols.smm_access);
  platform.protocols.smm_access.GetCapabilities = &GetCapabilitiesService;
  // Both flags agree with kSmramRegionState, which reports the range as closed and not locked.
  platform.protocols.smm_access.LockState = FALSE;
  platform.protocols.smm_access.OpenState = FALSE;

  platform.protocols.runtime_status_code.ReportStatusCode = &RuntimeReportStatusCodeService;

  // This instance and the SMM variable one are allocated in SMRAM instead of being held by value
  // in the platform. An SMM interface outside SMRAM is what InstallProtocolCommon reports as a
  // violation.
  platform.protocols.smm_status_code =
      static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(platform.AllocateSmramInternal(sizeof(EFI_SMM_STATUS_CODE_PROTOCOL)));
  platform.protocols.smm_status_code->ReportStatusCode = &SmmReportStatusCodeService;

  platform.protocols.smm_variable =
      static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(platform.AllocateSmramInternal(sizeof(EFI_SMM_VARIABLE_PROTOCOL)));
  FillTraps(ServiceTable::SmmVariable, platform.protocols.smm_variable);
  platform.protocols.smm_variable->SmmGetVariable = SmmGetVariableEntry();

  // Every member module code calls goes through the service gate.
  GateServiceSlots(&platform.protocols.smm_base, sizeof(platform.protocols.smm_base) / sizeof(void *));
  // Counts only the slots ahead of LockState. That member and OpenState are BOOLEAN values, and
  // treating them as function pointers would corrupt them.
  GateServiceSlots(&platform.protocols.smm_access, offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) / sizeof(void *));
  GateServiceSlots(&platform.protocols.runtime_status_code, sizeof(platform.protocols.runtime_status_code) / sizeof(void *));
  GateServiceSlots(platform.protocols.smm_status_code, sizeof(*platform.protocols.smm_status_code) / sizeof(void *));
  // The size is that of the pointed-to table. The size of the pointer itself would give a count of
  // 1 and leave the later slots ungated.
  GateServiceSlots(platform.protocols.smm_variable, sizeof(*platform.protocols.smm_variable) / sizeof(void *));
}

}  // namespace quorvel::emu
