// Reading and checking a PE32+ file before anything of it is mapped: what
// the loader needs to map it, and a PeImageError for every file it must
// refuse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::emu {

struct PeSectionDescription {
  std::string name;
  uint32_t rva = 0;
  uint32_t memory_size = 0;  // bytes in memory (the virtual size, or the raw size when that is 0)
  uint32_t file_offset = 0;
  uint32_t file_size = 0;  // bytes copied from the file (never more than memory_size)
  uint32_t characteristics = 0;
};

struct PeImageDescription {
  uint64_t preferred_base = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t section_alignment = 0;
  uint32_t entry_rva = 0;
  uint16_t subsystem = 0;
  std::vector<PeSectionDescription> sections;  // in header order
  std::vector<uint32_t> dir64_fixups;          // RVAs of the 64-bit addresses to relocate
};

// Checks File (named Name in messages) and describes it; throws PeImageError.
PeImageDescription ParsePeImage(const std::vector<uint8_t> &file, const std::string &name);

}  // namespace quorvel::emu
