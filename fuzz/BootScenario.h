// A fuzz-boot / fuzz-image input written out as a scenario file, so that a
// finding replays with `quorvel-emu run` (host build) and `quorvel-emu run
// --image` (the shipped image), and can be read and edited like any example.
#pragma once

#include <string>

#include "QuorvelEmu/Scenario.h"

namespace quorvel::fuzz {

// The TOML text of Scenario, for what DecodeBootInput can put in one: the
// platform flags, protocols, clock, chipset and fixed UART, every HOB as raw
// bytes, variables, the flash window, dynamic settings and steps. Parsing
// the text gives a platform that runs the same (and encodes the same:
// tests/fuzz/BootInputTest.cpp).
std::string BootScenarioText(const emu::ScenarioSpec &scenario);

}  // namespace quorvel::fuzz
