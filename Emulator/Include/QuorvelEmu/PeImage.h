// The firmware image in the host platform: QuorvelSmm.efi (PE32+ for x86-64)
// loaded as it ships and run unmodified. Its hardware accesses trap into the
// same buses and clock the host build reaches through its hardware seam.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuorvelEmu/HostPlatform.h"
#include "QuorvelEmu/Report.h"
#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

// A file the loader refuses: not a PE32+ image for x86-64, or one it cannot
// load as it is (imports, no relocations, sections outside the file or the
// image, overlapping sections). Nothing of it has been mapped or run. The
// message names the file and what is wrong with it.
class PeImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host cannot run an image: this build of the platform cannot trap its
// hardware accesses (the sanitizer build), or an address range the traps
// need is taken in this process.
class ImageHostingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSectionLayout {
  std::string name;
  uint64_t address = 0;  // where the section lies in this copy
  uint64_t size = 0;     // bytes in memory
  uint32_t characteristics = 0;
};

// Where one loaded copy of an image lies.
struct PeImageLayout {
  std::string path;  // absolute path of the file it was loaded from
  uint64_t base = 0;
  uint64_t preferred_base = 0;  // the base it was linked for
  uint64_t size = 0;
  uint64_t entry = 0;
  uint32_t fixups = 0;  // DIR64 relocations applied
  std::vector<PeSectionLayout> sections;
  // The file whose symbols (and DWARF) describe this copy: the image itself,
  // or the debug companion beside it that loads the same bytes; empty when
  // neither has symbols.
  std::string symbols_path;
  bool HasDwarf() const;  // it carries a .debug_info section
};

class PeModuleImage : public ModuleImage {
 public:
  virtual const PeImageLayout &Layout() const = 0;
};

// Whether this build of the host platform can run images; when it cannot,
// Why says so.
bool ImageHostingAvailable(std::string *why);

// Loads a fresh copy of the image at Path for a run of Scenario: headers
// checked, sections mapped with their protections, DIR64 relocations applied,
// the trap handlers in place. Every load starts from the load-time bytes; a
// copy of the same file unloaded before is reused for that, its writable
// pages restored. Throws PeImageError for a bad file, ImageHostingError when
// the host cannot run it, and std::invalid_argument for a scenario that
// patches fixed build settings, which only the host build can.
std::unique_ptr<PeModuleImage> LoadPeModuleImage(const std::string &path, const ScenarioSpec &scenario);

// The fixed settings a scenario patches, numbers and byte arrays alike, in
// name order: an image has them built in and cannot run such a scenario.
std::vector<std::string> PatchedFixedSettings(const ScenarioSpec &scenario);

// The trap handlers, their signal stack and the PCI Express window's
// reservation stay in place after the last copy is unloaded, ready for the
// next load (with no copy loaded, every signal goes to the handler from
// before). This puts the previous handlers, signal stack and TSC mode back
// and releases the window; it does nothing while a copy is loaded.
void ReleaseImageTraps();

// The gdb commands that load the symbols of the image's file at the
// addresses this copy lies at, so that breakpoints in module code hit.
std::string GdbCommands(const PeImageLayout &layout);

// Image code faulted outside a trapped access (a wild pointer, a null
// dereference, an instruction the host cannot carry out): the fault is in the
// report as an "image-fault" violation naming the address, the instruction
// bytes and the nearest section. The run cannot go on: Stop gets the report
// to show it (it is called from the fault's signal handler), then the fault
// is printed on stderr and the process exits with kImageFaultExitCode.
using ImageFaultStop = std::function<void(const RunReport &report)>;
void SetImageFaultStop(ImageFaultStop stop);
constexpr int kImageFaultExitCode = 3;

}  // namespace quorvel::emu
