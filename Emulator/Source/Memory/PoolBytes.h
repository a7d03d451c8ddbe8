// The bytes the platform fills pool memory with: fresh blocks, so module code
// that relies on zeroed pool memory shows up, and freed blocks (and the idle
// SMRAM mappings kept for reuse), so a use after free reads a known pattern.
#pragma once

#include <cstdint>

namespace quorvel::emu {

constexpr uint8_t kFreshPoolByte = 0xAF;
constexpr uint8_t kFreedPoolByte = 0xDF;

}  // namespace quorvel::emu
