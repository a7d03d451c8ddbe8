// The one time source of a run: the time-stamp counter and the ACPI
// power-management timer both follow it.
//
// Virtual mode (the default): the clock stands still except when the module
// touches hardware, so every run of a scenario sees the same times. Costs,
// in TSC ticks, charged before the access is served:
//   port access (read or write)          kPortAccessTicks
//   MMIO access (PCI window included)    kMmioAccessTicks
//   pause hint                           kPauseTicks
//   TSC read                             kTscReadTicks
// The TSC counts at the scenario's rate; the PM timer count is derived from
// the TSC exactly, start + TSC * 3579545 / rate, with no rounding drift.
//
// Real mode: the TSC is the host's own (rdtsc) and the PM timer follows the
// host's raw monotonic clock (CLOCK_MONOTONIC_RAW) from the platform's
// creation, so a calibration measures the host CPU's TSC frequency as the
// kernel knows it. Nothing is charged.
#pragma once

#include <cstdint>

namespace quorvel::emu {

constexpr uint64_t kPortAccessTicks = 1000;
constexpr uint64_t kMmioAccessTicks = 200;
constexpr uint64_t kPauseTicks = 100;
constexpr uint64_t kTscReadTicks = 20;

constexpr uint64_t kDefaultTscHz = 2400000000;
constexpr uint64_t kPmTimerHz = 3579545;
constexpr uint32_t kPmTimerMask = 0x00FFFFFF;  // a 24-bit counter

class VirtualClock {
 public:
  enum class Mode { Virtual, Real };

  VirtualClock() = default;
  VirtualClock(Mode mode, uint64_t tsc_hz);
  // Virtual mode: the TSC the module reads starts at Start and, when not
  // Running, stays there; the clock itself (and the PM timer) runs on.
  void SetTscScript(uint64_t start, bool running) {
    tsc_start_ = start;
    tsc_running_ = running;
  }
  // What a TSC read returns now.
  uint64_t TscValue() const {
    if (mode_ == Mode::Real) return RealTsc();
    return tsc_running_ ? tsc_start_ + now_ : tsc_start_;
  }

  Mode ClockMode() const { return mode_; }
  uint64_t TscHz() const { return tsc_hz_; }

  // The TSC now.
  uint64_t Now() const { return mode_ == Mode::Real ? RealTsc() : now_; }
  void Advance(uint64_t ticks) {
    if (mode_ == Mode::Virtual) now_ += ticks;
  }
  // PM timer ticks since the platform was made. A polling loop moves the
  // clock a little between reads: the count then follows from the last one
  // inline; anything else (the real clock, a long step) is worked out anew.
  uint64_t PmTimerTicks() const {
    if (mode_ == Mode::Virtual && now_ >= pm_at_ && now_ - pm_at_ <= kPmMaxStep && tsc_hz_ <= kPmMaxIncrementalRate)
        [[likely]] {
      // (pm_at_ + step) * hz = ticks * rate + remainder + step * hz, with
      // remainder < rate; the sum stays below 2^63.
      uint64_t carry = pm_remainder_ + (now_ - pm_at_) * kPmTimerHz;
      if (carry < kPmTicksTakenOff * tsc_hz_) [[likely]] {
        // A short step carries a tick or two: cheaper taken off than divided.
        uint64_t ticks = pm_ticks_;
        while (carry >= tsc_hz_) {
          carry -= tsc_hz_;
          ++ticks;
        }
        pm_at_ = now_;
        pm_ticks_ = ticks;
        pm_remainder_ = carry;
        return ticks;
      }
    }
    return PmTimerTicksAnew();
  }

  // The polling path of the bus, which calls nothing out of line:
  // whether the PM timer count Step ticks from now follows inline from the
  // last count (virtual mode, a short step), and if so the count and its
  // remainder, with nothing changed yet.
  [[gnu::always_inline]] bool PmTimerTicksAfter(uint64_t step, uint64_t &ticks, uint64_t &remainder) const {
    if (mode_ != Mode::Virtual || tsc_hz_ > kPmMaxIncrementalRate) return false;
    const uint64_t at = now_ + step;
    if (at < pm_at_ || at - pm_at_ > kPmMaxStep) return false;
    uint64_t carry = pm_remainder_ + (at - pm_at_) * kPmTimerHz;
    if (carry >= kPmTicksTakenOff * tsc_hz_) return false;
    TicksFromCarry(carry, ticks, remainder);
    return true;
  }
  // The armed polling path of the bus: the PM timer count for the clock at
  // At plus a step, the count last worked out at At; the step carries Whole
  // ticks and Rest (below the TSC rate, as SplitPmStep gives them) towards
  // the next. False, with nothing changed, when the count was last worked
  // out elsewhere. The bus arms it only in virtual mode (PollBoundHolds).
  [[gnu::always_inline]] bool PmTimerTicksFrom(uint64_t at, uint64_t whole, uint64_t rest, uint64_t &ticks,
                                               uint64_t &remainder) const {
    if (pm_at_ != at) return false;
    // Both parts are below the rate, so their sum carries one tick at most.
    const uint64_t carry = pm_remainder_ + rest;
    const bool another = carry >= tsc_hz_;
    ticks = pm_ticks_ + whole + (another ? 1 : 0);
    remainder = another ? carry - tsc_hz_ : carry;
    return true;
  }
  // The whole PM timer ticks a TSC step carries and the rest, for
  // PmTimerTicksFrom; for a step that PollBoundHolds allows.
  void SplitPmStep(uint64_t step, uint64_t &whole, uint64_t &rest) const {
    whole = step * kPmTimerHz / tsc_hz_;
    rest = step * kPmTimerHz % tsc_hz_;
  }
  // The TSC at which the PM timer count was last worked out.
  uint64_t PmTimerAt() const { return pm_at_; }
  // Whether PmTimerTicksFrom may be used with a step of Bound: virtual mode, and a
  // carry that a few subtractions take apart.
  bool PollBoundHolds(uint64_t bound) const {
    return mode_ == Mode::Virtual && tsc_hz_ <= kPmMaxIncrementalRate && bound <= kPmMaxStep &&
           bound * kPmTimerHz < (kPmTicksTakenOff - 1) * tsc_hz_;
  }
  // Moves the clock by Step, taking the count PmTimerTicksAfter gave for it:
  // what Advance and PmTimerTicks do.
  void AdvanceToPmTimer(uint64_t step, uint64_t ticks, uint64_t remainder) {
    now_ += step;
    pm_at_ = now_;
    pm_ticks_ = ticks;
    pm_remainder_ = remainder;
  }
  // The clock in virtual mode, read without the mode test.
  uint64_t VirtualNow() const { return now_; }

  // A reading of the host's raw monotonic clock (real mode).
  struct RealTime {
    uint64_t seconds = 0;
    uint64_t nanoseconds = 0;
  };

 private:
  // The last count plus the whole ticks in Carry (a TSC-cycle count times
  // kPmTimerHz, a few ticks at most: subtracting beats dividing), and what is
  // left of it.
  [[gnu::always_inline]] void TicksFromCarry(uint64_t carry, uint64_t &ticks, uint64_t &remainder) const {
    ticks = pm_ticks_;
    while (carry >= tsc_hz_) {
      carry -= tsc_hz_;
      ++ticks;
    }
    remainder = carry;
  }
  Mode mode_ = Mode::Virtual;
  uint64_t tsc_hz_ = kDefaultTscHz;
  uint64_t now_ = 0;
  uint64_t tsc_start_ = 0;
  bool tsc_running_ = true;
  RealTime real_start_;
  // The last virtual PM timer count worked out: at TSC pm_at_, the quotient
  // and remainder of pm_at_ * kPmTimerHz / tsc_hz_. A polling loop moves the
  // TSC a little between reads, so the next count follows from these without
  // a 128-bit division.
  mutable uint64_t pm_at_ = 0;
  mutable uint64_t pm_ticks_ = 0;
  mutable uint64_t pm_remainder_ = 0;

  // The largest TSC step and rate for which the PM timer count follows
  // incrementally: step * hz plus a remainder below the rate stays below 2^63.
  static constexpr uint64_t kPmMaxStep = (1ull << 62) / kPmTimerHz;
  static constexpr uint64_t kPmMaxIncrementalRate = 1ull << 61;
  // Steps that carry fewer ticks than this are taken off one by one (the
  // product stays below 2^63 at the largest rate).
  static constexpr uint64_t kPmTicksTakenOff = 4;

  uint64_t PmTimerTicksAnew() const;
  static uint64_t RealTsc();
};

}  // namespace quorvel::emu
