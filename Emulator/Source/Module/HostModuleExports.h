// What the host build of the module hands the host platform: its entry
// point, the bounds of its state and settings sections, and the addresses of
// the names in HostModuleNames.inc, row for row. The host module object
// (QuorvelSmmHost.so, which quorvel-emu loads for host-build runs) and a
// program that links the module in both give it through
// QuorvelHostModuleExports; nothing else of the module is reached by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QuorvelEmu/ModuleHeaders.h"

namespace quorvel::emu {

// Raised whenever HostModuleExports changes shape, so that a tool refuses a
// module object built for another layout.
constexpr uint32_t kHostModuleExportsVersion = 1;

struct HostModuleSymbol {
  const char *name;
  void *address;
  size_t width;      // bytes of a global or setting; 0 for a routine
  const char *kind;  // timed routines: "constructor", "destructor" or "driver-entry"
};

struct HostModuleExports {
  uint32_t version;
  uint32_t size;  // sizeof(HostModuleExports)
  EFI_IMAGE_ENTRY_POINT entry;
  uint8_t *state_begin;
  uint8_t *state_end;
  uint8_t *settings_begin;
  uint8_t *settings_end;
  const HostModuleSymbol *globals;
  size_t global_count;
  const HostModuleSymbol *settings;  // byte-array ones have kind "bytes"
  size_t setting_count;
  const HostModuleSymbol *routines;
  size_t routine_count;
  const HostModuleSymbol *timed;
  size_t timed_count;
  // The coverage counters of the module's own copy of the gcov runtime
  // (coverage builds; null otherwise): a forked run resets and writes them.
  void (*coverage_reset)();
  void (*coverage_dump)();
};

}  // namespace quorvel::emu

extern "C" const quorvel::emu::HostModuleExports *QuorvelHostModuleExports();
