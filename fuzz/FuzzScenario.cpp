// fuzz-scenario: the TOML scenario reader on the input as the text of a
// scenario file. Bad input is expected and comes out as the ScenarioError
// the reader documents; a crash, a sanitizer report or any other exception
// is a finding.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "QuorvelEmu/ScenarioFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  try {
    (void)quorvel::emu::ParseScenarioText(text, "fuzz.toml");
  } catch (const quorvel::emu::ScenarioError &error) {
    (void)error.What();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "fuzz-scenario: undocumented exception: %s\n", error.what());
    __builtin_trap();
  }
  return 0;
}
