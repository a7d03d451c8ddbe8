// The module globals a report shows for a host image: the table captures of
// the frame, the HOB list, the SMRAM map, and the state of the flash map,
// settings and variable libraries, by the names the module gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QuorvelEmu/Report.h"

namespace quorvel::emu {

// Reads the globals from the live state section, or from an image's saved
// copy of it when saved_state is given.
std::vector<ModuleStateValue> ReadHostModuleState(const std::vector<uint8_t> *saved_state);

}  // namespace quorvel::emu
