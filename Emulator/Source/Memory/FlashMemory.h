// The platform's flash memory: each window the scenario gives is mapped at
// its own fixed address, filled with its contents and made read-only, so
// that the module reads a region exactly where the flash map says it lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

class FlashMemory {
 public:
  // Throws std::invalid_argument naming the window's scenario key when its
  // address range cannot be had (already mapped in this process, by SMRAM,
  // another platform's flash or the sanitizer's shadow memory).
  explicit FlashMemory(const std::vector<FlashWindowSpec> &windows);
  ~FlashMemory();
  FlashMemory(const FlashMemory &) = delete;
  FlashMemory &operator=(const FlashMemory &) = delete;

  // A mapped window: where it lies and the scenario key it was given under.
  // (The platform keeps no copy of the contents; they are in the mapping.)
  struct Mapping {
    uint64_t base = 0;
    uint64_t size = 0;
    std::string key;
  };
  const std::vector<Mapping> &Windows() const { return mappings_; }

 private:
  void Release();
  std::vector<Mapping> mappings_;
};

}  // namespace quorvel::emu
