// A small PE32+ writer for the loader and trap tests: a .text section with
// the entry at its start, optional .rdata, .data and processor-hint
// sections, DIR64 relocations, and every header field open to a test that
// wants to break it. Sections lie one page apart from RVA 0x1000; file data
// is aligned to 0x200.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::emu::test {

constexpr uint32_t kTextFlags = 0x60000020;   // code, execute, read
constexpr uint32_t kRdataFlags = 0x40000040;  // initialised data, read
constexpr uint32_t kDataFlags = 0xC0000040;   // initialised data, read, write
constexpr uint32_t kBssFlags = 0xC0000080;    // uninitialised data, read, write
constexpr uint64_t kBuilderImageBase = 0x140000000;
constexpr uint32_t kBuilderPage = 0x1000;
constexpr uint32_t kBuilderFileAlignment = 0x200;
constexpr uint32_t kBuilderHeadersSize = 0x400;

struct BuiltSection {
  std::string name;
  uint32_t characteristics = 0;
  std::vector<uint8_t> bytes;
  // Filled by Layout(); a test may change them before Build().
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_pointer = 0;
  uint32_t raw_size = 0;
};

class PeImageBuilder {
 public:
  PeImageBuilder &Text(std::vector<uint8_t> code) { return Section(".text", kTextFlags, std::move(code)); }
  PeImageBuilder &Rdata(std::vector<uint8_t> bytes) { return Section(".rdata", kRdataFlags, std::move(bytes)); }
  PeImageBuilder &Data(std::vector<uint8_t> bytes) { return Section(".data", kDataFlags, std::move(bytes)); }
  PeImageBuilder &Hints(std::vector<uint8_t> code) { return Section(".cpuhint", kTextFlags, std::move(code)); }
  PeImageBuilder &Section(std::string name, uint32_t characteristics, std::vector<uint8_t> bytes) {
    sections.push_back({std::move(name), characteristics, std::move(bytes)});
    return *this;
  }
  // A DIR64 relocation of the 8 bytes at Rva.
  PeImageBuilder &Dir64(uint32_t rva) {
    relocations.push_back(static_cast<uint16_t>(0xA000 | (rva & 0xFFF)));
    relocation_pages.push_back(rva & ~0xFFFu);
    return *this;
  }
  // Any relocation entry (type << 12 | offset) in the block of Page.
  PeImageBuilder &Relocation(uint32_t page, uint16_t entry) {
    relocations.push_back(entry);
    relocation_pages.push_back(page);
    return *this;
  }

  // Places the sections (and a .reloc section for the relocations); done by
  // Build() when not called before.
  PeImageBuilder &Layout() {
    if (laid_out) return *this;
    laid_out = true;
    if (!relocations.empty()) {
      std::vector<uint8_t> block;
      for (size_t i = 0; i < relocations.size(); ++i) {
        // One block per relocation: simple, and valid.
        Put32(block, relocation_pages[i]);
        Put32(block, 12);
        Put16(block, relocations[i]);
        Put16(block, 0);  // padding entry (type 0)
      }
      Section(".reloc", 0x42000040, std::move(block));
    }
    uint32_t rva = kBuilderPage;
    uint32_t raw = kBuilderHeadersSize;
    for (auto &section : sections) {
      section.virtual_address = rva;
      section.virtual_size = static_cast<uint32_t>(section.bytes.size());
      const bool bss = (section.characteristics & 0x80) != 0;
      section.raw_size = bss ? 0 : AlignUp(section.virtual_size, kBuilderFileAlignment);
      section.raw_pointer = bss ? 0 : raw;
      raw += section.raw_size;
      rva += AlignUp(section.virtual_size == 0 ? 1 : section.virtual_size, kBuilderPage);
    }
    size_of_image = rva;
    if (!relocations.empty()) {
      const BuiltSection &reloc = sections.back();
      directories[5] = {reloc.virtual_address, reloc.virtual_size};
    }
    entry = sections.empty() ? 0 : sections.front().virtual_address;
    return *this;
  }

  std::vector<uint8_t> Build() {
    Layout();
    uint32_t file_size = kBuilderHeadersSize;
    for (const auto &section : sections) {
      if (section.raw_size != 0) file_size = std::max(file_size, section.raw_pointer + section.raw_size);
    }
    std::vector<uint8_t> file(file_size, 0);
    file[0] = 'M';
    file[1] = 'Z';
    Set32(file, 0x3C, pe_offset);
    Set32(file, pe_offset, signature);
    const uint32_t header = pe_offset + 4;
    Set16(file, header + 0, machine);
    Set16(file, header + 2, static_cast<uint16_t>(sections.size()));
    Set16(file, header + 16, optional_size);
    Set16(file, header + 18, file_characteristics);
    const uint32_t optional = header + 20;
    Set16(file, optional + 0, magic);
    Set32(file, optional + 16, entry);
    Set64(file, optional + 24, kBuilderImageBase);
    Set32(file, optional + 32, section_alignment);
    Set32(file, optional + 36, kBuilderFileAlignment);
    Set32(file, optional + 56, size_of_image);
    Set32(file, optional + 60, kBuilderHeadersSize);
    Set16(file, optional + 68, subsystem);
    Set32(file, optional + 108, 16);
    for (uint32_t i = 0; i < 16; ++i) {
      Set32(file, optional + 112 + 8 * i, directories[i].rva);
      Set32(file, optional + 116 + 8 * i, directories[i].size);
    }
    uint32_t table = optional + optional_size;
    for (const auto &section : sections) {
      std::memcpy(file.data() + table, section.name.data(), std::min<size_t>(section.name.size(), 8));
      Set32(file, table + 8, section.virtual_size);
      Set32(file, table + 12, section.virtual_address);
      Set32(file, table + 16, section.raw_size);
      Set32(file, table + 20, section.raw_pointer);
      Set32(file, table + 36, section.characteristics);
      if (section.raw_size != 0 && section.raw_pointer + section.bytes.size() <= file.size()) {
        std::memcpy(file.data() + section.raw_pointer, section.bytes.data(), section.bytes.size());
      }
      table += 40;
    }
    return file;
  }

  // Writes the image to a file of its own under the temporary directory.
  std::string WriteTo(const std::string &name) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quorvel-image-test-" + std::to_string(::getpid()) + "-" + name + ".efi");
    const std::vector<uint8_t> file = Build();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
    return path.string();
  }

  BuiltSection &SectionNamed(const std::string &name) {
    Layout();
    for (auto &section : sections) {
      if (section.name == name) return section;
    }
    throw std::runtime_error("no section " + name);
  }

  struct Directory {
    uint32_t rva = 0, size = 0;
  };

  std::vector<BuiltSection> sections;
  std::vector<uint16_t> relocations;
  std::vector<uint32_t> relocation_pages;
  Directory directories[16];
  uint32_t pe_offset = 0x40;
  uint32_t signature = 0x00004550;
  uint16_t machine = 0x8664;
  uint16_t optional_size = 240;
  uint16_t file_characteristics = 0x0022;  // executable, large-address aware
  uint16_t magic = 0x20B;
  uint16_t subsystem = 12;
  uint32_t section_alignment = kBuilderPage;
  uint32_t entry = 0;
  uint32_t size_of_image = 0;

 private:
  static uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
  }
  static void Put16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
  }
  static void Put32(std::vector<uint8_t> &out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value));
    Put16(out, static_cast<uint16_t>(value >> 16));
  }
  static void Set16(std::vector<uint8_t> &file, uint32_t at, uint16_t value) { std::memcpy(&file[at], &value, 2); }
  static void Set32(std::vector<uint8_t> &file, uint32_t at, uint32_t value) { std::memcpy(&file[at], &value, 4); }
  static void Set64(std::vector<uint8_t> &file, uint32_t at, uint64_t value) { std::memcpy(&file[at], &value, 8); }

  bool laid_out = false;
};

// x86-64 machine code for test entries, in the UEFI calling convention (the
// result in RAX).
namespace x64 {
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::vector<uint8_t> Imm32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}
inline std::vector<uint8_t> MovEdx(uint32_t value) {
  return std::vector<uint8_t>{0xBA} + Imm32(value);
}
inline std::vector<uint8_t> MovEax(uint32_t value) {
  return std::vector<uint8_t>{0xB8} + Imm32(value);
}
inline std::vector<uint8_t> MovRax(uint64_t value) {
  return std::vector<uint8_t>{0x48, 0xB8} + Imm32(static_cast<uint32_t>(value)) +
         Imm32(static_cast<uint32_t>(value >> 32));
}
// call rel32 from code at From (the address of the call) to To.
inline std::vector<uint8_t> Call(uint32_t from, uint32_t to) {
  return std::vector<uint8_t>{0xE8} + Imm32(to - (from + 5));
}
const std::vector<uint8_t> kRet = {0xC3};
const std::vector<uint8_t> kXorEaxEax = {0x31, 0xC0};
const std::vector<uint8_t> kSubRsp40 = {0x48, 0x83, 0xEC, 0x28};  // keeps RSP 16-byte aligned at calls
const std::vector<uint8_t> kAddRsp40 = {0x48, 0x83, 0xC4, 0x28};
}  // namespace x64

}  // namespace quorvel::emu::test
