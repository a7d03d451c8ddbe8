// How the hardware accesses of a loaded image reach the platform's buses and
// clock. The image executes real instructions; the ones that touch hardware
// fault in a user process and the handlers here carry them out:
//   in/out           fault (no I/O permission)          -> I/O port bus
//   mov [rdx] forms  fault on the reserved MMIO ranges  -> MMIO bus
//   rdtsc            faults while an image run is in progress with the
//                    virtual clock (PR_SET_TSC, PR_TSC_SIGSEGV) -> virtual clock
//   int3             SIGTRAP                            -> breakpoint count
//   syscall, int 0x80  SIGSYS from the system-call filter on the image
//                    arena                              -> the run stops ("system-call")
//   pause, dead loop the processor-hint section is mapped without execute
//                    permission; each of its instructions faults and is
//                    carried out here                    -> clock, dead-loop count
// Once a trap is served the handler goes on with the image's instructions
// itself for as long as it can carry them out exactly (QuorvelEmu/ImageStep.h),
// so that a polling loop costs one signal rather than one per turn.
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
  bool kept = false;  // stays reserved when no copy is loaded (the same for every platform)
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
// ranges. When the last holder lets go, TSC reads run natively again and
// the ranges of the platform's devices are released; the handlers, the
// stack and the PCI Express window's reservation stay for the next copy
// until ReleaseImageTraps (QuorvelEmu/PeImage.h). Images are loaded and run
// by one thread.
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
// calls nest with the calls into images. TSC reads trap from the outermost
// Enter to its Leave when the virtual clock drives the platform, firmware
// services called by the image included (a TSC read of platform code that
// meets the trap is carried out natively).
void EnterImageCode();
void LeaveImageCode();

// Where Address lies, for fault reports: "QuorvelSmm.efi .text+0x1A3",
// "QuorvelSmm.efi, 0x10 bytes past .data", or "outside the image (nearest
// section ...)".
std::string DescribeImageAddress(uint64_t address);
// DescribeImageAddress for an address inside a loaded copy; "" for any other.
std::string NameImageAddress(uint64_t address);

}  // namespace quorvel::emu
