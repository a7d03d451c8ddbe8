// The HOB list as an earlier boot phase leaves it: built from the scenario's
// HOBs in order (plus the end HOB), and placed so that it ends right before
// inaccessible guard pages that span more than any HOB length can step, so a
// walk past the end faults at once.
#pragma once

#include <cstdint>
#include <vector>

#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

// The bytes of one HOB as the scenario describes it.
std::vector<uint8_t> HobBytes(const HobSpec &hob);

class HobListRegion {
 public:
  HobListRegion(const std::vector<HobSpec> &hobs, bool append_end_hob);
  ~HobListRegion();
  HobListRegion(const HobListRegion &) = delete;
  HobListRegion &operator=(const HobListRegion &) = delete;

  void *Start() const { return start_; }
  uint64_t Size() const { return size_; }

 private:
  void *mapping_ = nullptr;
  uint64_t mapped_ = 0;
  void *start_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace quorvel::emu
