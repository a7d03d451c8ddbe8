// The module's public routines that a scenario step may call, each one row:
// its name as the module spells it, what it returns and its parameters in
// order. The scenario reader checks a call step's arguments against the row;
// the platform lays them out in the UEFI x64 calling convention and calls the
// routine of the image that the step names.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::emu {

enum class ParameterKind {
  Unsigned,  // a number passed by value, `width` bytes
  Guid,      // const EFI_GUID *: a GUID by name or text, or "null"
  Text,      // const CHAR8 *: ASCII text (NUL added), or "null"
  Bytes,     // const VOID *: hex bytes, or "null"
  Values,    // the variable arguments of a format: numbers and texts, in order
  Out,       // a pointer to `width` bytes the routine may write: their start value, or "null"
  OutGuid,   // an EFI_GUID * the routine may write: its start GUID, or "null"
};

enum class ResultKind {
  Status,    // EFI_STATUS
  Unsigned,  // a number of `result_width` bytes
  Boolean,   // BOOLEAN
  Pointer,   // an address
  None,      // VOID
};

struct RoutineParameter {
  const char *name;
  ParameterKind kind;
  uint8_t width = 8;  // Unsigned and Out: bytes
  // Unsigned only: the parameter defaults to the size of this Bytes parameter.
  const char *size_of = nullptr;
};

struct ModuleRoutine {
  const char *name;
  ResultKind result;
  uint8_t result_width;
  std::vector<RoutineParameter> parameters;
};

// Every routine a call step may name, in a stable order.
const std::vector<ModuleRoutine> &ModuleRoutines();
// The row of Name, or nullptr.
const ModuleRoutine *FindModuleRoutine(std::string_view name);
// The most 64-bit slots one call passes (fixed and variable arguments).
constexpr size_t kMaxRoutineSlots = 16;

}  // namespace quorvel::emu
