#include "VirtualClock.h"

#include <x86intrin.h>

#include <ctime>
#include <stdexcept>

namespace quorvel::emu {
namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;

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

uint64_t VirtualClock::Now() const {
  return mode_ == Mode::Real ? __rdtsc() : now_;
}

uint64_t VirtualClock::PmTimerTicks() const {
  if (mode_ == Mode::Real) {
    const unsigned __int128 elapsed = MonotonicNanoseconds() - real_start_ns_;
    return static_cast<uint64_t>(elapsed * kPmTimerHz / kNanosecondsPerSecond);
  }
  return static_cast<uint64_t>(static_cast<unsigned __int128>(now_) * kPmTimerHz / tsc_hz_);
}

}  // namespace quorvel::emu
