// The runtime-services table: GetVariable (when the scenario has it) and
// ConvertPointer; every other slot is trapped.
#include <fmt/format.h>

#include "Core/PlatformImpl.h"
#include "Core/ServiceCall.h"

namespace quorvel::emu {
namespace {

constexpr UINTN EFI_OPTIONAL_PTR = 0x00000001;

// The host platform runs with identity mapping; the virtual-address change
// a scenario asks for adds its offset to every non-NULL pointer, and each
// conversion is recorded for the report.
EFI_STATUS EFIAPI ConvertPointerService(UINTN DebugDisposition, VOID **Address) {
  return Serve(kConvertPointer, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    call.arguments = FormatText(FMT_COMPILE("DebugDisposition={} Address={}"), DebugDisposition, PointerText(Address));
    if (Address != nullptr) call.arguments += " (*Address=" + PointerText(*Address) + ")";
    if (call.injected) return *call.injected;
    if (Address == nullptr) return call.BadArgument("Address is NULL");
    if (!call.OutPointerAllowed(Address, sizeof(*Address), "Address")) return EFI_INVALID_PARAMETER;
    if (*Address == nullptr && (DebugDisposition & EFI_OPTIONAL_PTR) == 0) {
      return call.BadArgument("*Address is NULL without EFI_OPTIONAL_PTR");
    }
    Platform &platform = call.platform;
    const uint64_t before = reinterpret_cast<uint64_t>(*Address);
    const uint64_t after = before == 0 ? 0 : before + platform.tables.virtual_address_offset;
    *Address = reinterpret_cast<VOID *>(after);
    platform.observation.report.pointer_conversions.push_back({reinterpret_cast<uint64_t>(Address), before, after});
    call.arguments += " -> " + PointerText(*Address);
    return EFI_SUCCESS;
  });
}

}  // namespace

void FillRuntimeServices(EFI_RUNTIME_SERVICES &table, bool get_variable) {
  FillTraps(ServiceTable::Runtime, &table);
  table.ConvertPointer = &ConvertPointerService;
  table.GetVariable = get_variable ? RuntimeGetVariableEntry() : nullptr;
}

}  // namespace quorvel::emu
