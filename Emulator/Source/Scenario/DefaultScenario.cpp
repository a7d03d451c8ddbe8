// The embedded default scenario: examples/default.toml, compiled in so that
// `quorvel-emu run` works without a file.
#include "QuorvelEmu/ScenarioFile.h"

namespace quorvel::emu {

const char *DefaultScenarioText() {
  return
#include "DefaultScenarioText.inc"
      ;
}

ScenarioSpec DefaultScenario() {
  return ParseScenarioText(DefaultScenarioText(), "<default>");
}

}  // namespace quorvel::emu
