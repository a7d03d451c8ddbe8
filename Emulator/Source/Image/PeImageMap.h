// One mapped copy of a checked PE32+ image: headers and sections copied into
// fresh anonymous memory, DIR64 relocations applied for the address it got,
// and each page protected as its sections ask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Image/PeImageParse.h"

namespace quorvel::emu {

// Every copy of an image is mapped inside this range of the address space
// (at 32 TiB, far from where Linux puts programs, libraries, heaps and
// stacks), so that "code of an image" is one range the kernel can tell
// apart: the system-call filter of the image traps (ImageTraps.cpp) stops
// any system call made from it.
constexpr uint64_t kImageArenaBase = 0x200000000000;
constexpr uint64_t kImageArenaSize = 1ull << 30;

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

  // A copy that is no longer loaded may be kept, mapped as it is, for the
  // next load of the same file: true when every page the image cannot write
  // still holds its load-time bytes (a debugger may have written a
  // breakpoint into the code; such a copy is not kept).
  bool Park() const;
  // Brings a kept copy back to its load-time bytes (as mapped and
  // relocated): the writable pages are copied from the pristine bytes kept
  // at load time, after checking that the read-only data still holds them.
  // False, with nothing restored, when it does not.
  bool Restore();

 private:
  // Whether every readable page the image cannot write (its code too, when
  // WithCode) still holds its load-time bytes.
  bool UnwrittenPagesPristine(bool with_code) const;

  uint8_t *base_ = nullptr;
  uint64_t size_ = 0;
  std::vector<int> pages_;         // protection of each page
  std::vector<uint8_t> pristine_;  // the whole copy at load time
};

}  // namespace quorvel::emu
