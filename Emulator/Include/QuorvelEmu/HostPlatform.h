// The host platform: a model of the PI firmware environment that loads module
// images and runs them on Linux. It meets the module only where firmware
// would: the entry point, the service tables and protocols, status codes, the
// configuration table, memory it hands out, and the hardware seam.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"
#include "Pi/PiSmmCis.h"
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
  // The image's named module globals as they stand now, for the report;
  // empty for an image whose globals the platform cannot see.
  virtual std::vector<ModuleStateValue> ModuleState() const { return {}; }
  // Where the image's routine Name (one of ModuleRoutines()) starts, or
  // nullptr when the platform cannot find it in this image.
  virtual const void *RoutineAddress(const std::string &name) const {
    (void)name;
    return nullptr;
  }
};

// A fresh copy of the module linked into this program, starting from its
// load-time state, with the scenario's fixed-setting overrides applied.
// Throws std::invalid_argument for an unknown setting name or a value wider
// than the setting.
std::unique_ptr<ModuleImage> MakeHostModuleImage(const ScenarioSpec &scenario);

// Makes a fresh module image for a run of Scenario: MakeHostModuleImage, or
// a loader of the firmware image (LoadPeModuleImage).
using ModuleImageFactory = std::function<std::unique_ptr<ModuleImage>(const ScenarioSpec &scenario)>;

// Whether this build can map every flash window of Scenario at its address;
// false, with the window and the reason in Why, when one lies where the build
// keeps memory of its own (the sanitizer build's shadow memory).
bool FlashWindowsMappable(const ScenarioSpec &scenario, std::string *why);

// The module globals a report names (ModuleImage::ModuleState), with their
// widths in bytes: one table for the host build and for the image, which
// finds each of them through its debug companion's symbols.
struct ModuleGlobalName {
  std::string name;
  uint8_t width = 0;
};
std::vector<ModuleGlobalName> ModuleGlobalNames();

// Names of the fixed build settings a scenario may patch in the host build.
std::vector<std::string> HostSettingNames();
// The byte-array ones among them (patched from bytes, ScenarioSpec::setting_bytes).
std::vector<std::string> HostByteSettingNames();

class HostPlatform {
 public:
  // Throws std::invalid_argument for scenario input the platform cannot
  // model: a fault naming no service (see ServiceNames), an SMRAM size
  // below 4096 bytes.
  explicit HostPlatform(const ScenarioSpec &scenario);
  ~HostPlatform();
  HostPlatform(const HostPlatform &) = delete;
  HostPlatform &operator=(const HostPlatform &) = delete;

  // Dispatches an image as the SMM dispatcher would: a new image handle with
  // its loaded-image protocol, then the entry with the system table.
  EFI_STATUS StartImage(ModuleImage &image);

  // Runs Body as code of the image, after its entry has run: the image's
  // module state is current and the platform is attached, so module routines
  // called from Body reach this platform's services and devices. For tests.
  // (Test code may also call service-table members directly: with no module
  // code running they reach the most recently built live platform.)
  void CallInImage(ModuleImage &image, const std::function<void()> &Body);

  // Everything observed so far, with leak checks for per-call buffers. The
  // result is the first started image's (EFI_NOT_STARTED before any).
  RunReport Report() const;
  // The same report as the platform's last act: what it observed is moved
  // into the report, and the platform may only be destroyed afterwards.
  RunReport TakeReport();
  // The violations Report() would list, in its order, without the rest of
  // the report: for a caller that checks a run and nothing more.
  std::vector<Violation> Violations() const;

  EFI_SYSTEM_TABLE *SystemTable();
  // The SMM system table, as GetSmstLocation hands it out.
  EFI_SMM_SYSTEM_TABLE2 *SmmSystemTable();

  // Signals an event group as the firmware would at that point of boot:
  // gEfiEventExitBootServicesGuid (after its notifications, boot services
  // count as ended) or gEfiEventVirtualAddressChangeGuid; any other GUID
  // signals the module's own group of that name.
  void SignalEventGroup(const EFI_GUID &group);

  // Makes a platform protocol or table appear now that the scenario left out
  // at the start, running the notifications of its install. Names are the
  // keys of QuorvelEmu/PlatformProtocols.h whose row may appear later (every
  // [protocols] key but loaded_image). Throws std::invalid_argument for any
  // other name; does nothing when it is already there.
  void InstallPlatformProtocol(const std::string &name);

  // Runs one step after the entry (see StepSpec), or the scenario's steps in
  // order. An image a step loads is a fresh host image of the module; it
  // lives as long as the platform. Throws std::invalid_argument for an
  // install step naming no platform protocol.
  void RunStep(const StepSpec &step);
  void RunSteps();
  // What makes the images that steps load; MakeHostModuleImage unless set.
  void SetImageFactory(ModuleImageFactory make_image);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the platform, starts one fresh host image, runs the scenario's
// steps and reports.
RunReport RunScenario(const ScenarioSpec &scenario);

// RunScenario with the images that MakeImage gives (the first one and any a
// step loads).
RunReport RunScenario(const ScenarioSpec &scenario, const ModuleImageFactory &make_image);

// The same run for a caller that checks it and nothing more (a fuzz
// target): the violations its report would list, in the same order, without
// the rest of the report.
std::vector<Violation> RunScenarioViolations(const ScenarioSpec &scenario, const ModuleImageFactory &make_image);

// A fault of module code in the host build (a read of memory nothing is
// mapped at, a walk into the HOB list's guard pages, a write to read-only
// flash) stops the run as an image's fault does, instead of killing the
// process with no word: the report as far as the run got, with a
// "module-fault" violation naming the address and what lies there, goes to
// Stop (called from the signal handler), the fault is printed on stderr and
// the process exits with code 3. Off until set; a fault with no module code
// running is left to the default action.
using HostFaultStop = std::function<void(const RunReport &report)>;
void SetHostFaultStop(HostFaultStop stop);
constexpr int kHostFaultExitCode = 3;

// A platform that goes leaves its SMRAM, flash and HOB list mappings to the
// process, and the next platform reuses them (the same addresses, restored to
// the bytes a fresh mapping would hold). While no platform uses them they
// still occupy their address ranges; this gives every such range back.
void ReleaseIdlePlatformMemory();

// Names of the firmware services a fault can name (FaultSpec::service), in
// the form the call log uses.
std::vector<std::string> ServiceNames();

}  // namespace quorvel::emu
