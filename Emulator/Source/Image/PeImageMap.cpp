// Mapping a copy of an image. The copy is built writable, relocated, and only
// then given its final protections; nothing runs before that.
#include "Image/PeImageMap.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Image/PeImageFormat.h"
#include "Memory/PlatformArena.h"
#include "QuorvelEmu/PeImage.h"

namespace quorvel::emu {
namespace {

using namespace pe;

uint64_t PageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

int ProtectionOf(const PeSectionDescription &section, const std::vector<std::string> &no_execute) {
  int protection = PROT_NONE;
  if ((section.characteristics & kSectionRead) != 0) protection |= PROT_READ;
  if ((section.characteristics & kSectionWrite) != 0) protection |= PROT_READ | PROT_WRITE;
  if ((section.characteristics & (kSectionExecute | kSectionCode)) != 0) {
    protection |= PROT_READ;
    if (std::find(no_execute.begin(), no_execute.end(), section.name) == no_execute.end()) protection |= PROT_EXEC;
  }
  // Data sections that forget the read flag are still data.
  return protection == PROT_NONE ? PROT_READ : protection;
}

// Fresh read-write memory for a copy of Size bytes in the image arena, at
// the lowest free place on a 2 MiB boundary; nullptr when the arena is full.
void *MapInArena(uint64_t size) {
  constexpr uint64_t kStep = 2ull << 20;
  for (uint64_t offset = 0; offset < kImageArenaSize && kImageArenaSize - offset >= size; offset += kStep) {
    void *want = reinterpret_cast<void *>(kImageArenaBase + offset);
    void *at = mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at == want) return at;
    if (at != MAP_FAILED) {
      // A kernel without MAP_FIXED_NOREPLACE takes it as a hint.
      munmap(at, size);
      return nullptr;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace

MappedPeImage::MappedPeImage(const PeImageDescription &image, const std::vector<uint8_t> &file, const std::string &name,
                             const std::vector<std::string> &no_execute) {
  const uint64_t page = PageSize();
  size_ = (uint64_t{image.size_of_image} + page - 1) / page * page;
  void *at = MapInArena(size_);
  if (at == nullptr) {
    throw std::runtime_error(fmt::format("{}: no room for a {}-byte image in the image arena at 0x{:X}", name, size_,
                                         kImageArenaBase));
  }
  base_ = static_cast<uint8_t *>(at);

  std::memcpy(base_, file.data(), image.size_of_headers);
  for (const auto &section : image.sections) {
    std::memcpy(base_ + section.rva, file.data() + section.file_offset, section.file_size);
  }
  const uint64_t delta = reinterpret_cast<uint64_t>(base_) - image.preferred_base;
  for (uint32_t rva : image.dir64_fixups) {
    uint64_t value;
    std::memcpy(&value, base_ + rva, sizeof(value));
    value += delta;
    std::memcpy(base_ + rva, &value, sizeof(value));
  }

  // Each page gets what the sections on it ask for together; the headers are
  // read-only, and pages no section covers give no access at all.
  std::vector<int> pages(size_ / page, PROT_NONE);
  for (uint64_t index = 0; index * page < image.size_of_headers; ++index) pages[index] |= PROT_READ;
  for (const auto &section : image.sections) {
    const int protection = ProtectionOf(section, no_execute);
    const uint64_t last = (uint64_t{section.rva} + section.memory_size - 1) / page;
    for (uint64_t index = section.rva / page; index <= last; ++index) {
      pages[index] |= protection;
      if ((pages[index] & PROT_WRITE) != 0 && (pages[index] & PROT_EXEC) != 0) {
        munmap(base_, size_);
        throw PeImageError(fmt::format(
            "{}: section {} shares page 0x{:X} with another section, and the page would be writable and executable",
            name, section.name, index * page));
      }
    }
  }
  pristine_.assign(base_, base_ + size_);
  // Runs of pages that ask for the same protection take one call each.
  for (uint64_t index = 0; index < pages.size();) {
    uint64_t end = index + 1;
    while (end < pages.size() && pages[end] == pages[index]) ++end;
    if (mprotect(base_ + index * page, (end - index) * page, pages[index]) != 0) {
      munmap(base_, size_);
      throw std::runtime_error(fmt::format("{}: cannot protect page 0x{:X} of the image", name, index * page));
    }
    index = end;
  }
  pages_ = std::move(pages);
}

bool MappedPeImage::UnwrittenPagesPristine(bool with_code) const {
  const uint64_t page = PageSize();
  for (uint64_t index = 0; index < pages_.size(); ++index) {
    const int protection = pages_[index];
    if ((protection & PROT_READ) == 0 || (protection & PROT_WRITE) != 0) continue;
    if (!with_code && (protection & PROT_EXEC) != 0) continue;
    if (std::memcmp(base_ + index * page, pristine_.data() + index * page, page) != 0) return false;
  }
  return true;
}

bool MappedPeImage::Park() const {
  return UnwrittenPagesPristine(true);
}

bool MappedPeImage::Restore() {
  if (!UnwrittenPagesPristine(false)) return false;
  const uint64_t page = PageSize();
  for (uint64_t index = 0; index < pages_.size(); ++index) {
    if ((pages_[index] & PROT_WRITE) != 0) std::memcpy(base_ + index * page, pristine_.data() + index * page, page);
  }
  return true;
}

MappedPeImage::~MappedPeImage() {
  if (base_ != nullptr) munmap(base_, size_);
}

}  // namespace quorvel::emu
