// One mapped copy of a checked PE32+ image: headers and sections copied into
// fresh anonymous memory, DIR64 relocations applied for the address it got,
// and each page protected as its sections ask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PeImageParse.h"

namespace quorvel::emu {

class MappedPeImage {
 public:
  // Sections named in NoExecute are mapped readable but not executable, so
  // that running their code traps. Throws PeImageError when two sections
  // that share a page ask for write and execute between them, and
  // std::runtime_error when the memory cannot be had.
  MappedPeImage(const PeImageDescription &image, const std::vector<uint8_t> &file, const std::string &name,
                const std::vector<std::string> &no_execute);
  ~MappedPeImage();
  MappedPeImage(const MappedPeImage &) = delete;
  MappedPeImage &operator=(const MappedPeImage &) = delete;

  uint8_t *Base() const { return base_; }
  uint64_t Size() const { return size_; }

 private:
  uint8_t *base_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace quorvel::emu
