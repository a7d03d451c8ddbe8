// The loader's and the trap handler's side of image coverage
// (QuorvelEmu/ImageCoverage.h): arming a loaded copy with one-shot
// breakpoints, and taking one when it is hit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Image/PeImageParse.h"

namespace quorvel::emu {

struct CoverageImage;

// The breakpoints of one loaded copy. Arm writes int3 at the start of every
// block not covered yet; the destructor puts back every byte still
// replaced, so the copy's code is its load-time bytes again.
class ArmedCopy {
 public:
  // Does nothing when coverage is off or the image has no .text. The
  // function starts (from the symbols, when known) start blocks of their
  // own.
  ArmedCopy(const std::string &path, const std::string &symbols_path, const std::vector<uint32_t> &function_starts,
            const std::vector<uint8_t> &file, const PeImageDescription &description, uint8_t *base);
  ~ArmedCopy();
  ArmedCopy(const ArmedCopy &) = delete;
  ArmedCopy &operator=(const ArmedCopy &) = delete;

 private:
  friend bool TakeCoverageBreakpoint(uint64_t address);
  friend void NoteCoverageAt(uint64_t address);
  CoverageImage *image_ = nullptr;
  uint8_t *base_ = nullptr;
  uint8_t *text_ = nullptr;
  uint32_t text_rva_ = 0, text_size_ = 0;
  std::vector<uint32_t> armed_;     // block indexes with an int3 written
  std::vector<uint8_t> original_;  // the byte each replaced (by block index)
};

// For the SIGTRAP handler: when Address (where an int3 ran) is an armed
// block start, the block counts as covered, its byte is put back, and true
// says to run it again from Address.
bool TakeCoverageBreakpoint(uint64_t address);
// A block that starts with an int3 of its own (never armed): counted as
// covered when that int3 runs.
void NoteCoverageAt(uint64_t address);

}  // namespace quorvel::emu
