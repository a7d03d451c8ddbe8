// The performance counter is the processor's time-stamp counter.
#include "Library/HardwareAccess.h"
#include "Library/TscTimer/TscTimer.h"

UINT64 EFIAPI GetPerformanceCounter() {
  return AsmReadTsc();
}
