// The module's callable routines and their parameters.
#include "QuorvelEmu/ModuleRoutines.h"

namespace quorvel::emu {

// Keeps one table that describes the module's routines by name, each row holding the result's kind
// and width and the parameters in call order. ModuleRoutines() hands out the whole table, and
// FindModuleRoutine() scans that same table for one name and returns the address of the matching
// row. Both refer to a single static object, so what they return stays usable after the call and
// the caller must not free it.
const std::vector<ModuleRoutine> &ModuleRoutines() {
  using K = ParameterKind;
  // Built on the first call, and the language makes that safe when threads race. The number after
  // the result kind goes with it: None rows have 0, Boolean rows 1 and Status rows 8, while
  // Unsigned rows have 8 or 4, so a new row must set both.
  static const std::vector<ModuleRoutine> kRoutines = {
      // The flash device map's queries.
      {"FlashMapValidateHeader", ResultKind::Status, 8, {{"Map", K::Bytes}}},
      {"FlashMapGetBaseAddress", ResultKind::Unsigned, 8, {}},
      {"FlashMapGetRegionCount", ResultKind::Status, 8, {{"Count", K::Out, 1}}},
      {"FlashMapGetRegionByType",
       ResultKind::Status,
       8,
       {{"RegionType", K::Guid},
        {"Instance", K::Unsigned, 1},
        {"RegionId", K::OutGuid},
        {"RegionOffset", K::Out, 8},
        {"RegionSize", K::Out, 8},
        {"Attributes", K::Out, 4}}},
      {"FlashMapLocateRegionByType",
       ResultKind::Status,
       8,
       {{"RegionType", K::Guid}, {"Instance", K::Unsigned, 1}, {"Address", K::Out, 8}, {"Size", K::Out, 8}}},
      {"FlashMapGetRegionAddressByType", ResultKind::Unsigned, 8, {{"RegionType", K::Guid}, {"Instance", K::Unsigned, 1}}},
      {"FlashMapLocateRegion",
       ResultKind::Status,
       8,
       {{"RegionType", K::Guid},
        {"RegionId", K::Guid},
        {"Instance", K::Unsigned, 1},
        {"Address", K::Out, 8},
        {"Size", K::Out, 8}}},
      {"FlashMapGetRegionAddress",
       ResultKind::Unsigned,
       8,
       {{"RegionType", K::Guid}, {"RegionId", K::Guid}, {"Instance", K::Unsigned, 1}}},
      {"FlashMapGetRegionSize",
       ResultKind::Unsigned,
       8,
       {{"RegionType", K::Guid}, {"RegionId", K::Guid}, {"Instance", K::Unsigned, 1}}},
      // Dynamic settings and the timer.
      {"LibPcdGetEx64", ResultKind::Unsigned, 8, {{"Guid", K::Guid}, {"TokenNumber", K::Unsigned, 8}}},
      {"GetPerformanceCounter", ResultKind::Unsigned, 8, {}},
      {"GetPerformanceCounterProperties",
       ResultKind::Unsigned,
       8,
       {{"StartValue", K::Out, 8}, {"EndValue", K::Out, 8}}},
      // Diagnostics.
      {"DebugPrint", ResultKind::None, 0, {{"ErrorLevel", K::Unsigned, 8}, {"Format", K::Text}, {"Values", K::Values}}},
      {"DebugAssert",
       ResultKind::None,
       0,
       {{"FileName", K::Text}, {"LineNumber", K::Unsigned, 8}, {"Description", K::Text}}},
      {"DebugPrintEnabled", ResultKind::Boolean, 1, {}},
      {"DebugAssertEnabled", ResultKind::Boolean, 1, {}},
      {"DebugPrintLevelEnabled", ResultKind::Boolean, 1, {{"ErrorLevel", K::Unsigned, 8}}},
      {"GetDebugPrintErrorLevel", ResultKind::Unsigned, 4, {}},
      {"ReportStatusCodeEx",
       ResultKind::Status,
       8,
       {{"Type", K::Unsigned, 4},
        {"Value", K::Unsigned, 4},
        {"Instance", K::Unsigned, 4},
        {"CallerId", K::Guid},
        {"ExtendedDataGuid", K::Guid},
        {"ExtendedData", K::Bytes},
        {"ExtendedDataSize", K::Unsigned, 8, "ExtendedData"}}},
      {"ReportProgressCodeEnabled", ResultKind::Boolean, 1, {}},
      {"ReportErrorCodeEnabled", ResultKind::Boolean, 1, {}},
      {"ReportDebugCodeEnabled", ResultKind::Boolean, 1, {}},
      // The serial port.
      {"SerialPortInitialize", ResultKind::Status, 8, {}},
  };
  return kRoutines;
}

// Returns nullptr when no row has the name, so callers must test the result before using it.
const ModuleRoutine *FindModuleRoutine(std::string_view name) {
  // Bound by reference because the row's address is returned; a copy would be gone after the loop.
  for (const ModuleRoutine &routine : ModuleRoutines()) {
    // The whole name has to match, case included: FlashMapGetRegionAddress passes over the earlier
    // row FlashMapGetRegionAddressByType.
    if (name == routine.name) return &routine;
  }
  return nullptr;
}

}  // namespace quorvel::emu
