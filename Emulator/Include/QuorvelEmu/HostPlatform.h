// The host platform: a model of the PI firmware environment that loads module
// images and runs them on Linux. It meets the module only where firmware
// would: the entry point, the service tables and protocols, status codes, the
// configuration table, memory it hands out, and the hardware seam.
#pragma once

#include <memory>
#include <string>

#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"
#include "Uefi/UefiSpec.h"

namespace quorvel::emu {

// One loaded copy of the module. Activate makes its module state the current
// one (the host build keeps one set of module globals and swaps each image's
// copy in while its code runs); every call into the image, the entry and each
// callback, happens between Activate and Deactivate.
class ModuleImage {
 public:
  virtual ~ModuleImage() = default;
  virtual std::string Name() const = 0;
  virtual EFI_IMAGE_ENTRY_POINT Entry() const = 0;
  virtual void Activate() = 0;
  virtual void Deactivate() = 0;
};

// A fresh copy of the module linked into this program, starting from its
// load-time state, with the scenario's fixed-setting overrides applied.
std::unique_ptr<ModuleImage> MakeHostModuleImage(const ScenarioSpec &scenario);

class HostPlatform {
 public:
  explicit HostPlatform(const ScenarioSpec &scenario);
  ~HostPlatform();
  HostPlatform(const HostPlatform &) = delete;
  HostPlatform &operator=(const HostPlatform &) = delete;

  // Dispatches an image as the SMM dispatcher would: a new image handle with
  // its loaded-image protocol, then the entry with the system table.
  EFI_STATUS StartImage(ModuleImage &image);

  // Everything observed so far, with leak checks for per-call buffers.
  RunReport Report() const;

  EFI_SYSTEM_TABLE *SystemTable();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the platform, starts one fresh host image and reports.
RunReport RunScenario(const ScenarioSpec &scenario);

}  // namespace quorvel::emu
