// The host build of the module bound to this process: the one linked in, or
// the host module object loaded on first use (QuorvelEmu/HostModule.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Module/HostModuleExports.h"

namespace quorvel::emu {

// The bound host build's table, checked against this program's list of
// names. Throws HostModuleError when the object cannot be had.
const HostModuleExports &HostModule();

// The state and settings sections as they were when the host build was
// bound, before any of its code ran.
const std::vector<uint8_t> &LoadTimeState();
const std::vector<uint8_t> &LoadTimeSettings();

// The names and widths this program knows, without the host build: the
// rows of HostModuleNames.inc.
struct HostModuleName {
  const char *name;
  size_t width;
  const char *kind;
};
const std::vector<HostModuleName> &ExpectedGlobals();
const std::vector<HostModuleName> &ExpectedSettings();

// The timeline learns the addresses of the routines it times (LibraryTimeline.cpp).
void BindLibraryTimeline(const HostModuleExports &exports);

}  // namespace quorvel::emu
