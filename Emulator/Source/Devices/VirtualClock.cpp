#include "Devices/VirtualClock.h"

#include <x86intrin.h>

#include <ctime>
#include <stdexcept>

namespace quorvel::emu {
namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;

// The kernel's raw monotonic clock: it counts at the rate the kernel took
// for its clock source, without the slewing of time synchronisation, so a
// calibration against it compares with the kernel's own figure.
VirtualClock::RealTime RealNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return {static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_nsec)};
}

}  // namespace

VirtualClock::VirtualClock(Mode mode, uint64_t tsc_hz) : mode_(mode), tsc_hz_(tsc_hz) {
  if (tsc_hz_ == 0) throw std::invalid_argument("the TSC rate must not be 0");
  if (mode_ == Mode::Real) real_start_ = RealNow();
}

uint64_t VirtualClock::RealTsc() {
  return __rdtsc();
}

uint64_t VirtualClock::PmTimerTicksAnew() const {
  if (mode_ == Mode::Real) {
    // The count is the clock's reading turned into timer ticks with 64-bit
    // arithmetic only: between the reading and the module's next instruction
    // lies nothing that takes long the first time (a 128-bit division would
    // be a call into the runtime library, bound on its first use: a few
    // microseconds between the timer's sample and the TSC read that follows
    // it, a calibration error of thousands of ppm). Whole seconds and the
    // nanoseconds beyond them are scaled apart; both products fit in 64 bits
    // for centuries of elapsed time, and the sum is the exact floor.
    const RealTime now = RealNow();
    uint64_t seconds = now.seconds - real_start_.seconds;
    uint64_t nanoseconds = now.nanoseconds;
    if (nanoseconds < real_start_.nanoseconds) {
      --seconds;
      nanoseconds += kNanosecondsPerSecond;
    }
    nanoseconds -= real_start_.nanoseconds;
    return seconds * kPmTimerHz + nanoseconds * kPmTimerHz / kNanosecondsPerSecond;
  }
  if (now_ >= pm_at_ && now_ - pm_at_ <= kPmMaxStep && tsc_hz_ <= kPmMaxIncrementalRate) {
    // A longer step than the inline path takes: the same sum, divided.
    const uint64_t carry = pm_remainder_ + (now_ - pm_at_) * kPmTimerHz;
    pm_at_ = now_;
    pm_ticks_ += carry / tsc_hz_;
    pm_remainder_ = carry % tsc_hz_;
    return pm_ticks_;
  }
  const unsigned __int128 scaled = static_cast<unsigned __int128>(now_) * kPmTimerHz;
  pm_at_ = now_;
  pm_ticks_ = static_cast<uint64_t>(scaled / tsc_hz_);
  pm_remainder_ = static_cast<uint64_t>(scaled % tsc_hz_);
  return pm_ticks_;
}

}  // namespace quorvel::emu
