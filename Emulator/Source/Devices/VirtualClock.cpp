#include "Devices/VirtualClock.h"

#include <x86intrin.h>

#include <ctime>
#include <stdexcept>

namespace quorvel::emu {
namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;
// The largest TSC step and rate for which the PM timer count follows
// incrementally: step * hz plus a remainder below the rate stays below 2^63.
constexpr uint64_t kMaxStep = (1ull << 62) / kPmTimerHz;
constexpr uint64_t kMaxIncrementalRate = 1ull << 61;
constexpr int kTicksTakenOff = 3;

uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

VirtualClock::VirtualClock(Mode mode, uint64_t tsc_hz) : mode_(mode), tsc_hz_(tsc_hz) {
  if (tsc_hz_ == 0) throw std::invalid_argument("the TSC rate must not be 0");
  if (mode_ == Mode::Real) real_start_ns_ = MonotonicNanoseconds();
}

uint64_t VirtualClock::RealTsc() {
  return __rdtsc();
}

uint64_t VirtualClock::PmTimerTicks() const {
  if (mode_ == Mode::Real) {
    const unsigned __int128 elapsed = MonotonicNanoseconds() - real_start_ns_;
    return static_cast<uint64_t>(elapsed * kPmTimerHz / kNanosecondsPerSecond);
  }
  if (now_ >= pm_at_ && now_ - pm_at_ <= kMaxStep && tsc_hz_ <= kMaxIncrementalRate) [[likely]] {
    // (pm_at_ + step) * hz = ticks * rate + remainder + step * hz, with
    // remainder < rate; the sum stays below 2^63.
    uint64_t carry = pm_remainder_ + (now_ - pm_at_) * kPmTimerHz;
    uint64_t ticks = pm_ticks_;
    // A short step carries a tick or two: cheaper taken off than divided.
    for (int taken = 0; taken < kTicksTakenOff && carry >= tsc_hz_; ++taken) {
      carry -= tsc_hz_;
      ++ticks;
    }
    if (carry >= tsc_hz_) {
      ticks += carry / tsc_hz_;
      carry %= tsc_hz_;
    }
    pm_at_ = now_;
    pm_ticks_ = ticks;
    pm_remainder_ = carry;
    return ticks;
  }
  const unsigned __int128 scaled = static_cast<unsigned __int128>(now_) * kPmTimerHz;
  pm_at_ = now_;
  pm_ticks_ = static_cast<uint64_t>(scaled / tsc_hz_);
  pm_remainder_ = static_cast<uint64_t>(scaled % tsc_hz_);
  return pm_ticks_;
}

}  // namespace quorvel::emu
