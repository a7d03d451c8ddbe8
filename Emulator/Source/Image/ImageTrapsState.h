// What the trap handlers share with the trap set-up: the per-thread record
// of what runs, the known image copies, the reserved ranges and the signal
// handlers that were in place before.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "Image/ImageTraps.h"

namespace quorvel::emu {

struct ThreadTrapState {
  bool tsc_trapped = false;  // TSC reads fault on this thread
  int image_depth = 0;       // calls into images in progress
  // The part of this thread's stack that the handlers may use for image
  // code they carry out themselves (empty until the thread first runs
  // image code, or when its stack is unknown).
  bool stack_known = false;
  uint64_t stack_low = 0;
  uint64_t stack_high = 0;
};
ThreadTrapState &TrapState();

struct PreviousHandlers {
  struct sigaction segv {};
  struct sigaction trap {};
  struct sigaction ill {};
  struct sigaction fpe {};
  struct sigaction bus {};
  struct sigaction sys {};
};
void InstallTrapHandlers(PreviousHandlers &previous);
// Puts the trap handler back for each signal whose handler someone else
// replaced since InstallTrapHandlers (keeping theirs as the one before).
void ReinstateTrapHandlers(PreviousHandlers &previous);
void RestoreTrapHandlers(const PreviousHandlers &previous);
const PreviousHandlers &PreviousSignalHandlers();

const std::vector<const TrappedImage *> &TrappedImages();
// Reserves Range without access (the pages not reserved yet); returns why
// it cannot, or "".
std::string ReserveMmioRange(const MmioRange &range);
const std::vector<MmioRange> &ReservedMmioRanges();

// Reserves the ranges where Platform's devices decode memory now (a
// configuration write may have enabled or moved a UART's memory BAR); a
// range that cannot be reserved is reported once as a violation.
void SyncMmioReservations(HostPlatform::Impl &platform);

// Switches TSC-read faulting on or off for this thread, without touching
// the recorded state (the handlers switch it off before they hand a signal
// to code that is not theirs).
void ApplyTscTrap(bool trapped);
// Whether TSC reads of image code come from the virtual clock of the
// platform attached to this thread (otherwise they run natively).
bool TscReadsUseVirtualClock();

// Stops the run for a fault of image code: the fault becomes an
// "image-fault" violation of the attached platform, the stop set with
// SetImageFaultStop gets the report, and the process exits.
[[noreturn]] void StopForImageFault(const std::string &detail);

}  // namespace quorvel::emu
