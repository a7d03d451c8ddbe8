// Runs one scenario file with both builds of the module: the host build and,
// where images can run, the firmware image QuorvelSmm.efi, so that a test of
// a scenario edge holds for the bytes that ship as well.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/ScenarioFile.h"
#include "emulator/Image/ImageTestSupport.h"

namespace quorvel::emu::test {

// The scenario text after `include = examples/<example>.toml`.
inline std::string OnExample(const std::string &example, const std::string &tables) {
  return "include = \"" + std::string(QUORVEL_SOURCE_DIR) + "/examples/" + example + ".toml\"\n" + tables;
}

// Calls Check with the report of each build, under a trace that names the
// build. Where images cannot run, or the build made none, the image's part
// is left out and the test says so on its output.
inline void ForEachBuild(const std::string &text, const std::string &file,
                         const std::function<void(const RunReport &report)> &check) {
  ScenarioSpec scenario;
  try {
    scenario = ParseScenarioText(text, file);
  } catch (const ScenarioError &error) {
    FAIL() << error.What();
  }
  {
    SCOPED_TRACE("host build");
    check(RunScenario(scenario));
  }
  std::string why;
  if (kShippedImage.empty()) {
    why = "the image build is off";
  } else if (!ImageHostingAvailable(&why)) {
    why = "images cannot run in this build: " + why;
  }
  if (!why.empty()) {
    std::cout << "[ info     ] image part not run: " << why << '\n';
    return;
  }
  SCOPED_TRACE("image " + kShippedImage);
  check(RunScenario(scenario, [](const ScenarioSpec &s) -> std::unique_ptr<ModuleImage> {
    return LoadPeModuleImage(kShippedImage, s);
  }));
}

}  // namespace quorvel::emu::test
