// How the hardware accesses of a loaded image reach the platform's buses and
// clock. The image executes real instructions; the ones that touch hardware
// fault in a user process and the handlers here carry them out:
//   in/out           fault (no I/O permission)          -> I/O port bus
//   mov [rdx] forms  fault on the reserved MMIO ranges  -> MMIO bus
//   rdtsc            faults while image code runs with the virtual clock
//                    (PR_SET_TSC, PR_TSC_SIGSEGV)       -> virtual clock
//   int3             SIGTRAP                            -> breakpoint count
//   pause, dead loop the processor-hint section is mapped without execute
//                    permission; each of its instructions faults and is
//                    carried out here                    -> clock, dead-loop count
// Any other fault while an image run is in progress stops the run with a
// report of the fault (see SetImageFaultStop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuorvelEmu/PeImage.h"

namespace quorvel::emu {

// The code section of the image that holds the processor hints (pause, dead
// loop); the kit's firmware instance puts them there.
constexpr const char *kProcessorHintSection = ".cpuhint";

struct MmioRange {
  std::string name;  // for messages: "the PCI Express window"
  uint64_t base = 0;
  uint64_t size = 0;
};

// One loaded copy of an image as the handlers see it.
struct TrappedImage {
  std::string name;  // file name, for fault reports
  uint64_t base = 0;
  uint64_t size = 0;
  std::vector<PeSectionLayout> sections;
  bool Contains(uint64_t address) const { return address >= base && address - base < size; }
};

// The process-wide set-up the traps need while any image copy is loaded:
// the signal handlers (with an alternate stack) and the reserved MMIO
// ranges. The last holder to let go restores the previous handlers and
// stack and releases the ranges. Images are loaded and run by one thread.
class ImageTraps {
 public:
  // Throws ImageHostingError when the host cannot run images here or a
  // range is already mapped by something else.
  static std::shared_ptr<ImageTraps> Acquire(const std::vector<MmioRange> &ranges);
  ~ImageTraps();
  ImageTraps(const ImageTraps &) = delete;
  ImageTraps &operator=(const ImageTraps &) = delete;

  // The copies the handlers know; a copy is added once mapped and removed
  // before it is unmapped.
  void Add(const TrappedImage *image);
  void Remove(const TrappedImage *image);

 private:
  ImageTraps() = default;
  void Install();
  void Reserve(const MmioRange &range);
};

// Image code starts (Enter) or stops (Leave) running on this thread; the
// calls nest with the calls into images. TSC reads trap exactly while image
// code runs, the virtual clock drives the platform, and no platform code
// runs on its behalf.
void EnterImageCode();
void LeaveImageCode();

// Platform code called by image code (a firmware service): TSC reads run
// natively for its duration, since the C library reads the TSC to tell the
// time.
class PlatformCodeScope {
 public:
  PlatformCodeScope();
  ~PlatformCodeScope();
  PlatformCodeScope(const PlatformCodeScope &) = delete;
  PlatformCodeScope &operator=(const PlatformCodeScope &) = delete;

 private:
  bool image_code_;
};

// Where Address lies, for fault reports: "QuorvelSmm.efi .text+0x1A3",
// "QuorvelSmm.efi, 0x10 bytes past .data", or "outside the image (nearest
// section ...)".
std::string DescribeImageAddress(uint64_t address);

}  // namespace quorvel::emu
