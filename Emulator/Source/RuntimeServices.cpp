// The runtime-services table: GetVariable (when the scenario has it) and
// ConvertPointer; every other slot is trapped.
#include <fmt/format.h>

#include "PlatformImpl.h"
#include "ServiceCall.h"
#include "VariableServices.h"

namespace quorvel::emu {
namespace {

constexpr UINTN EFI_OPTIONAL_PTR = 0x00000001;

// Addresses stay as they are: the host platform runs with identity mapping,
// so the conversion is recorded and leaves the pointer unchanged.
EFI_STATUS EFIAPI ConvertPointerService(UINTN DebugDisposition, VOID **Address) {
  return Serve("ConvertPointer", ServiceTable::Runtime, nullptr, [&](ServiceCall &call) -> EFI_STATUS {
    call.arguments = fmt::format("DebugDisposition={} Address={}", DebugDisposition, PointerText(Address));
    if (Address != nullptr) call.arguments += " (*Address=" + PointerText(*Address) + ")";
    if (call.injected) return *call.injected;
    if (Address == nullptr) return call.BadArgument("Address is NULL");
    if (*Address == nullptr && (DebugDisposition & EFI_OPTIONAL_PTR) == 0) {
      return call.BadArgument("*Address is NULL without EFI_OPTIONAL_PTR");
    }
    return EFI_SUCCESS;
  });
}

}  // namespace

void FillRuntimeServices(EFI_RUNTIME_SERVICES &table, bool get_variable) {
  FillTraps(TrapTable::RuntimeServices, &table);
  table.ConvertPointer = &ConvertPointerService;
  table.GetVariable = get_variable ? RuntimeGetVariableEntry() : nullptr;
}

}  // namespace quorvel::emu
