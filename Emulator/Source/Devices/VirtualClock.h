// The virtual clock behind the time-stamp counter. It stands still except
// when the module touches hardware, so every run of a scenario sees the same
// times. Costs, in TSC ticks:
//   port access (read or write)          kPortAccessTicks
//   MMIO access (PCI window included)    kMmioAccessTicks
//   pause hint                           kPauseTicks
//   TSC read                             kTscReadTicks (charged before the read)
#pragma once

#include <cstdint>

namespace quorvel::emu {

constexpr uint64_t kPortAccessTicks = 1000;
constexpr uint64_t kMmioAccessTicks = 200;
constexpr uint64_t kPauseTicks = 100;
constexpr uint64_t kTscReadTicks = 20;

class VirtualClock {
 public:
  uint64_t Now() const { return now_; }
  void Advance(uint64_t ticks) { now_ += ticks; }

 private:
  uint64_t now_ = 0;
};

}  // namespace quorvel::emu
