// Checks of a PE32+ file, from the DOS stub to the base relocations. Every
// offset and size read from the file is checked against the file (or the
// image) before it is used; all arithmetic is 64-bit, so no sum of 32-bit
// fields can wrap.
#include "Image/PeImageParse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "Image/PeImageFormat.h"
#include "QuorvelEmu/PeImage.h"

namespace quorvel::emu {
namespace {

using namespace pe;

// Bounds-checked reads of the file, and the one way to refuse it. It keeps references, so the
// bytes and the name must outlive it; in ParsePeImage both belong to the caller.
class Reader {
 public:
  Reader(const std::vector<uint8_t> &file, const std::string &name) : file_(file), name_(name) {}

  // Throws and does not come back, so code after a failed check can rely on that check:
  // ReadRelocations dereferences its optional right after refusing the empty case.
  [[noreturn]] void Refuse(const std::string &why) const { throw PeImageError(fmt::format("{}: {}", name_, why)); }

  // Compares by subtraction, so offset + size is not formed and cannot wrap. In a 100-byte file,
  // offset 96 with size 8 fails because 8 > 4; offset 100 with size 0 passes.
  bool Holds(uint64_t offset, uint64_t size) const { return offset <= file_.size() && size <= file_.size() - offset; }

  // Copies the value out, because a header may start at any offset and a cast pointer could be
  // misaligned. T must be trivially copyable; What names the field in the refusal.
  template <typename T>
  T Read(uint64_t offset, const char *what) const {
    if (!Holds(offset, sizeof(T))) {
      Refuse(fmt::format("the {} at offset 0x{:X} lies outside the file ({} bytes)", what, offset, file_.size()));
    }
    T value;
    std::memcpy(&value, file_.data() + offset, sizeof(T));
    return value;
  }

  const std::vector<uint8_t> &File() const { return file_; }

 private:
  const std::vector<uint8_t> &file_;
  const std::string &name_;
};

// Wording for the refusal message alone; the caller prints the number beside it, so a machine not
// listed here can still be identified.
std::string MachineName(uint16_t machine) {
  switch (machine) {
    case 0x014C:
      return "i386";
    case 0x01C4:
      return "ARM Thumb-2";
    case 0xAA64:
      return "ARM64";
    case 0x0200:
      return "IA-64";
    case 0x5064:
      return "RISC-V 64";
    default:
      return "an unknown machine";
  }
}

// A section name: eight bytes, or "/N" for a longer name at offset N of the
// COFF string table (linkers write the DWARF section names that way).
std::string SectionName(const Reader &reader, const IMAGE_FILE_HEADER &file_header,
                        const IMAGE_SECTION_HEADER &section) {
  // A name that fills all eight bytes has no terminator, hence the bounded length.
  std::string name(reinterpret_cast<const char *>(section.Name),
                   strnlen(reinterpret_cast<const char *>(section.Name), 8));
  if (name.size() < 2 || name[0] != '/' || file_header.PointerToSymbolTable == 0) return name;
  uint64_t offset = 0;
  // At most seven digits follow the slash, so the offset cannot overflow. Anything but a digit
  // means that the name is meant literally.
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return name;
    offset = offset * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  // The string table starts right after the symbol records, and N counts from its start, size
  // field included. With the symbols at 4096 and ten records of 18 bytes it starts at 4276, so
  // "/4" is read at 4280.
  const uint64_t table =
      uint64_t{file_header.PointerToSymbolTable} + uint64_t{file_header.NumberOfSymbols} * kSymbolRecordSize;
  const std::vector<uint8_t> &file = reader.File();
  // An offset outside the file is not a reason to refuse the image; the section just keeps its
  // "/N" name.
  if (!reader.Holds(table + offset, 1)) return name;
  const char *text = reinterpret_cast<const char *>(file.data() + table + offset);
  // Bounded by the rest of the file, so a name without a terminator ends where the file does.
  return std::string(text, strnlen(text, file.size() - (table + offset)));
}

// Either flag is enough, matching ProtectionOf, which makes a section with either one executable
// unless it is listed in no_execute.
bool IsCode(const PeSectionDescription &section) {
  return (section.characteristics & (kSectionCode | kSectionExecute)) != 0;
}

// The section whose memory holds [Rva, Rva + Size), if any.
const PeSectionDescription *SectionHolding(const PeImageDescription &image, uint64_t rva, uint64_t size) {
  // The range must fit in one section: one that runs from a section into its neighbour gives
  // nullptr. It goes by memory size, so the zero-filled tail past the file data counts. The result
  // points into image.sections and is valid while that vector is unchanged.
  for (const auto &section : image.sections) {
    if (rva >= section.rva && rva + size <= uint64_t{section.rva} + section.memory_size) return &section;
  }
  return nullptr;
}

void CheckDirectories(const Reader &reader, const IMAGE_OPTIONAL_HEADER64 &optional, uint32_t directories) {
  struct Forbidden {
    uint32_t index;
    const char *why;
  };
  const Forbidden forbidden[] = {
      {kDirectoryImport,
       "it has an import directory: an SMM image calls other code only through the tables it is "
       "handed, so imports cannot be resolved"},
      {kDirectoryBoundImport, "it has a bound-import directory; imports cannot be resolved"},
      {kDirectoryImportAddressTable, "it has an import address table; imports cannot be resolved"},
      {kDirectoryDelayImport, "it has a delay-import directory; imports cannot be resolved"},
      {kDirectoryTls, "it has a TLS directory; firmware has no thread-local storage"},
  };
  // Directories is the count the header really holds, so an index beyond it is absent, and so is
  // an entry of size 0.
  for (const auto &entry : forbidden) {
    if (entry.index < directories && optional.DataDirectory[entry.index].Size != 0) reader.Refuse(entry.why);
  }
}

// Appends the sections in header order, which ReadPeSymbols relies on to look up symbols by
// section number. The header size, image size and section alignment must already be set and
// checked: the alignment is a divisor here.
void ReadSections(const Reader &reader, const IMAGE_FILE_HEADER &file_header, uint64_t table,
                  PeImageDescription &image) {
  for (uint16_t index = 0; index < file_header.NumberOfSections; ++index) {
    const auto header =
        reader.Read<IMAGE_SECTION_HEADER>(table + uint64_t{index} * sizeof(IMAGE_SECTION_HEADER), "section header");
    PeSectionDescription section;
    // Set before the checks, since their messages name the section.
    section.name = SectionName(reader, file_header, header);
    section.rva = header.VirtualAddress;
    section.characteristics = header.Characteristics;
    section.memory_size = header.VirtualSize != 0 ? header.VirtualSize : header.SizeOfRawData;
    // A section of uninitialized data has no file bytes even if its raw size is not 0. Its file
    // offset and size stay 0, nothing is copied for it, and its fresh anonymous memory stays zero.
    const bool has_file_data = (header.Characteristics & kSectionUninitializedData) == 0 && header.SizeOfRawData != 0;
    if (has_file_data) {
      // The whole raw range must be in the file, even when the next lines take less of it.
      if (!reader.Holds(header.PointerToRawData, header.SizeOfRawData)) {
        reader.Refuse(fmt::format("section {} lies outside the file (bytes 0x{:X}..0x{:X} of a {}-byte file)",
                                  section.name, header.PointerToRawData,
                                  uint64_t{header.PointerToRawData} + header.SizeOfRawData, reader.File().size()));
      }
      section.file_offset = header.PointerToRawData;
      // Raw sizes are usually rounded up to the file alignment. With a virtual size of 0x123 and a
      // raw size of 0x200, 0x123 bytes are copied; without the minimum the copy would run past the
      // section's memory. With 0x1000 and 0x200, 0x200 are copied and the rest stays zero.
      section.file_size = std::min(header.SizeOfRawData, section.memory_size);
    }
    // Summed in 64 bits: 0xFFFFF000 + 0x2000 gives 0x100001000, which the image-size check
    // refuses, where a 32-bit sum would wrap to 0x1000 and pass.
    const uint64_t end = uint64_t{section.rva} + section.memory_size;
    if (section.memory_size == 0) reader.Refuse(fmt::format("section {} is empty", section.name));
    // MappedPeImage copies the headers first and the sections after them, so an overlapping
    // section would overwrite header bytes.
    if (section.rva < image.size_of_headers) {
      reader.Refuse(fmt::format("section {} at 0x{:X} overlaps the headers (0x{:X} bytes)", section.name, section.rva,
                                image.size_of_headers));
    }
    // MappedPeImage copies to base + rva without a check of its own; this is what keeps that copy
    // inside the mapping.
    if (end > image.size_of_image) {
      reader.Refuse(fmt::format("section {} lies outside the image (0x{:X}..0x{:X}, the image is 0x{:X} bytes)",
                                section.name, section.rva, end, image.size_of_image));
    }
    if (section.rva % image.section_alignment != 0) {
      reader.Refuse(fmt::format("section {} at 0x{:X} is not aligned to the section alignment 0x{:X}", section.name,
                                section.rva, image.section_alignment));
    }
    // Covers one section by itself. Two sections that share a page can still ask for both between
    // them, which MappedPeImage checks page by page.
    if ((section.characteristics & kSectionWrite) != 0 && (section.characteristics & kSectionExecute) != 0) {
      reader.Refuse(fmt::format("section {} is writable and executable", section.name));
    }
    image.sections.push_back(std::move(section));
  }

  // Pointers are sorted instead of the sections, to keep the header order. They are taken after
  // the last push_back, which could have moved the elements.
  std::vector<const PeSectionDescription *> by_address;
  for (const auto &section : image.sections) by_address.push_back(&section);
  std::sort(by_address.begin(), by_address.end(), [](auto *a, auto *b) { return a->rva < b->rva; });
  // Once sorted by address, comparing neighbours is enough to find an overlap. Sections may touch:
  // one at 0x1000 of 0x1000 bytes ends where one at 0x2000 begins.
  for (size_t i = 1; i < by_address.size(); ++i) {
    const PeSectionDescription &before = *by_address[i - 1];
    const PeSectionDescription &after = *by_address[i];
    if (uint64_t{before.rva} + before.memory_size > after.rva) {
      reader.Refuse(fmt::format("sections {} (0x{:X}..0x{:X}) and {} (from 0x{:X}) overlap", before.name, before.rva,
                                uint64_t{before.rva} + before.memory_size, after.name, after.rva));
    }
  }
}

// The bytes of the file that back [Rva, Rva + Size) of the image, when one
// section's file data holds them all.
std::optional<uint64_t> FileOffsetOf(const PeImageDescription &image, uint64_t rva, uint64_t size) {
  // Goes by file_size, not memory_size, because the zero-filled tail has no bytes in the file. For
  // a section at RVA 0x5000 with file offset 0x2400, RVA 0x5010 gives 0x2410.
  for (const auto &section : image.sections) {
    if (rva >= section.rva && rva + size <= uint64_t{section.rva} + section.file_size) {
      return section.file_offset + (rva - section.rva);
    }
  }
  return std::nullopt;
}

// Walks the relocation blocks in the file and collects the RVA of each DIR64 entry for
// MappedPeImage to adjust. It looks up addresses in image.sections, so ReadSections must have run.
void ReadRelocations(const Reader &reader, const IMAGE_DATA_DIRECTORY &directory, PeImageDescription &image) {
  if (directory.Size == 0) return;
  const std::optional<uint64_t> start = FileOffsetOf(image, directory.VirtualAddress, directory.Size);
  if (!start) {
    reader.Refuse(fmt::format("the base-relocation directory (0x{:X}, {} bytes) lies outside the sections' file data",
                              directory.VirtualAddress, directory.Size));
  }
  uint64_t at = *start;
  const uint64_t end = *start + directory.Size;
  while (at < end) {
    // Fewer bytes than a block header are left, so SizeOfBlock cannot be read from inside the
    // directory.
    if (end - at < sizeof(IMAGE_BASE_RELOCATION)) {
      reader.Refuse(fmt::format("the base-relocation directory ends inside a block header at offset 0x{:X}", at));
    }
    const auto block = reader.Read<IMAGE_BASE_RELOCATION>(at, "base-relocation block");
    // The lower bound also keeps the loop moving: a block of size 0 would be read again forever.
    // The upper bound keeps the entries inside the directory, and the even size leaves no half
    // entry.
    if (block.SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION) || block.SizeOfBlock > end - at ||
        block.SizeOfBlock % sizeof(uint16_t) != 0) {
      reader.Refuse(
          fmt::format("base-relocation block at offset 0x{:X} has a bad size ({} bytes)", at, block.SizeOfBlock));
    }
    // A block of 12 bytes has an 8-byte header and so two entries.
    const uint64_t entries = (block.SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / sizeof(uint16_t);
    for (uint64_t i = 0; i < entries; ++i) {
      const auto entry = reader.Read<uint16_t>(at + sizeof(IMAGE_BASE_RELOCATION) + i * sizeof(uint16_t), "relocation");
      // The top four bits are the type and the low twelve the offset in the block's page: entry
      // 0xA123 in a block at 0x3000 is type 10 at 0x3123.
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{block.VirtualAddress} + (entry & 0x0FFF);
      // Absolute entries are padding that fills up a block, so they are skipped before their
      // address is checked.
      if (type == kRelocationAbsolute) continue;
      if (type != kRelocationDir64) {
        reader.Refuse(fmt::format("base relocation of type {} at 0x{:X}: only DIR64 ({}) is valid in an x86-64 image",
                                  type, target, kRelocationDir64));
      }
      // All eight bytes must lie in one section, because MappedPeImage reads and writes eight
      // bytes there unchecked.
      if (SectionHolding(image, target, sizeof(uint64_t)) == nullptr) {
        reader.Refuse(fmt::format("base relocation at 0x{:X} lies outside every section", target));
      }
      // The cast loses nothing: the target lies in a section, and sections end within the 32-bit
      // image size.
      image.dir64_fixups.push_back(static_cast<uint32_t>(target));
    }
    at += block.SizeOfBlock;
  }
}

}  // namespace

// The checks run in order of dependence, each using fields the earlier ones accepted, and the
// first failure throws. Moving one up can let an unchecked value become an offset or a divisor.
PeImageDescription ParsePeImage(const std::vector<uint8_t> &file, const std::string &name) {
  const Reader reader(file, name);
  // Read would refuse this file too, but its message would not say that the file is no PE image.
  if (file.size() < sizeof(IMAGE_DOS_HEADER)) {
    reader.Refuse(fmt::format("not a PE image: {} bytes is too short for the DOS header", file.size()));
  }
  const auto dos = reader.Read<IMAGE_DOS_HEADER>(0, "DOS header");
  if (dos.e_magic != kDosSignature) reader.Refuse("not a PE image: no MZ signature");
  // The field is signed. A negative offset is caught by the first comparison, before the cast
  // would turn it into a huge unsigned number.
  if (dos.e_lfanew < static_cast<int32_t>(sizeof(IMAGE_DOS_HEADER)) ||
      !reader.Holds(static_cast<uint64_t>(dos.e_lfanew), sizeof(uint32_t) + sizeof(IMAGE_FILE_HEADER))) {
    reader.Refuse(fmt::format("not a PE image: the PE header offset 0x{:X} lies outside the file",
                              static_cast<uint32_t>(dos.e_lfanew)));
  }
  const uint64_t pe_at = static_cast<uint64_t>(dos.e_lfanew);
  if (reader.Read<uint32_t>(pe_at, "PE signature") != kPeSignature) {
    reader.Refuse(fmt::format("not a PE image: no PE signature at offset 0x{:X}", pe_at));
  }
  const auto file_header = reader.Read<IMAGE_FILE_HEADER>(pe_at + sizeof(uint32_t), "file header");
  if (file_header.Machine != kMachineX64) {
    reader.Refuse(fmt::format("built for {} (machine 0x{:04X}), not for x86-64 (0x{:04X})",
                              MachineName(file_header.Machine), file_header.Machine, kMachineX64));
  }
  if ((file_header.Characteristics & kFileExecutableImage) == 0) {
    reader.Refuse("not an executable image (an object file?)");
  }

  const uint64_t optional_at = pe_at + sizeof(uint32_t) + sizeof(IMAGE_FILE_HEADER);
  // The magic is read by itself first, because the PE32 layout differs and its fields would be
  // misread through the 64-bit structure.
  const uint16_t magic = reader.Read<uint16_t>(optional_at, "optional header");
  if (magic == kOptionalMagicPe32) reader.Refuse("a PE32 (32-bit) image, not PE32+");
  if (magic != kOptionalMagicPe32Plus) {
    reader.Refuse(fmt::format("optional-header magic 0x{:X} is not PE32+ (0x{:X})", magic, kOptionalMagicPe32Plus));
  }
  if (file_header.SizeOfOptionalHeader < kOptionalHeaderFixedSize ||
      !reader.Holds(optional_at, file_header.SizeOfOptionalHeader)) {
    reader.Refuse(fmt::format("the optional header ({} bytes) is too short or lies outside the file",
                              file_header.SizeOfOptionalHeader));
  }
  // Directories beyond what the header holds count as empty.
  IMAGE_OPTIONAL_HEADER64 optional{};
  std::memcpy(&optional, file.data() + optional_at,
              std::min<size_t>(file_header.SizeOfOptionalHeader, sizeof(IMAGE_OPTIONAL_HEADER64)));
  // The smallest of the claimed count, the format's limit and what fits in the header. With 112
  // fixed bytes, a 152-byte header has room for (152 - 112) / 8 = 5 directories whatever it
  // claims.
  const uint32_t directories =
      std::min<uint32_t>({optional.NumberOfRvaAndSizes, kDirectoryCount,
                          static_cast<uint32_t>((file_header.SizeOfOptionalHeader - kOptionalHeaderFixedSize) /
                                                sizeof(IMAGE_DATA_DIRECTORY))});

  // The copy goes into the image arena and not to the linked address, so an image that cannot be
  // moved is of no use.
  if ((file_header.Characteristics & kFileRelocsStripped) != 0) {
    reader.Refuse(
        fmt::format("its relocations were stripped: it was linked for the fixed address 0x{:X} and cannot "
                    "be loaded anywhere else",
                    optional.ImageBase));
  }
  // The range test relies on the EFI subsystem numbers being consecutive.
  if (optional.Subsystem < kSubsystemEfiApplication || optional.Subsystem > kSubsystemEfiRom) {
    reader.Refuse(fmt::format("subsystem {} is not an EFI subsystem ({}..{})", optional.Subsystem,
                              kSubsystemEfiApplication, kSubsystemEfiRom));
  }
  CheckDirectories(reader, optional, directories);

  PeImageDescription image;
  image.preferred_base = optional.ImageBase;
  image.size_of_image = optional.SizeOfImage;
  image.size_of_headers = optional.SizeOfHeaders;
  image.section_alignment = optional.SectionAlignment;
  image.entry_rva = optional.AddressOfEntryPoint;
  image.subsystem = optional.Subsystem;
  // The image size decides how much MappedPeImage maps and how much it keeps as the pristine copy,
  // so this limit bounds both.
  if (image.size_of_image > kMaxImageSize) {
    reader.Refuse(fmt::format("SizeOfImage 0x{:X} is larger than the loader's limit of 0x{:X} bytes (16 MiB)",
                              image.size_of_image, kMaxImageSize));
  }
  // A power of two shares no bit with the number below it: 0x200 & 0x1FF is 0, while 0x300 & 0x2FF
  // is 0x200.
  const uint32_t file_alignment = optional.FileAlignment;
  if (file_alignment < kMinFileAlignment || file_alignment > kMaxFileAlignment ||
      (file_alignment & (file_alignment - 1)) != 0) {
    reader.Refuse(fmt::format("FileAlignment 0x{:X} is not a power of two from 0x{:X} to 0x{:X}", file_alignment,
                              kMinFileAlignment, kMaxFileAlignment));
  }
  // Zero would pass the bit test, and later code divides by this value, so it is refused by name.
  if (image.section_alignment == 0 || (image.section_alignment & (image.section_alignment - 1)) != 0) {
    reader.Refuse(fmt::format("SectionAlignment 0x{:X} is not a power of two", image.section_alignment));
  }
  if (image.section_alignment < file_alignment) {
    reader.Refuse(fmt::format("SectionAlignment 0x{:X} is below FileAlignment 0x{:X}", image.section_alignment,
                              file_alignment));
  }
  // MappedPeImage copies this many bytes from the file into the image, so both must be large
  // enough.
  if (image.size_of_headers == 0 || image.size_of_headers > image.size_of_image ||
      image.size_of_headers > file.size()) {
    reader.Refuse(fmt::format("the headers' size 0x{:X} does not fit the file ({} bytes) and the image (0x{:X} bytes)",
                              image.size_of_headers, file.size(), image.size_of_image));
  }
  if (image.size_of_headers % file_alignment != 0) {
    reader.Refuse(fmt::format("SizeOfHeaders 0x{:X} is not a multiple of FileAlignment 0x{:X}",
                              image.size_of_headers, file_alignment));
  }
  if (file_header.NumberOfSections == 0 || file_header.NumberOfSections > kMaxSections) {
    reader.Refuse(fmt::format("{} sections (an image has 1..{})", file_header.NumberOfSections, kMaxSections));
  }
  // The section table starts after the size the file states for the optional header, which may
  // differ from the structure's size.
  const uint64_t table = optional_at + file_header.SizeOfOptionalHeader;
  const uint64_t headers_end = table + uint64_t{file_header.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER);
  // With SizeOfHeaders already within the file, this also proves that every section header can be
  // read.
  if (headers_end > image.size_of_headers) {
    reader.Refuse(fmt::format("SizeOfHeaders 0x{:X} does not cover the headers, which end at 0x{:X} with the "
                              "section table",
                              image.size_of_headers, headers_end));
  }
  ReadSections(reader, file_header, table, image);

  // The image is what its headers and sections take, rounded up to the
  // section alignment: nothing less (checked per section) and nothing more.
  if (image.size_of_image % image.section_alignment != 0) {
    reader.Refuse(fmt::format("SizeOfImage 0x{:X} is not a multiple of SectionAlignment 0x{:X}", image.size_of_image,
                              image.section_alignment));
  }
  uint64_t used = image.size_of_headers;
  for (const PeSectionDescription &section : image.sections) {
    used = std::max<uint64_t>(used, uint64_t{section.rva} + section.memory_size);
  }
  // Rounds up to the alignment: 0x5123 bytes used with alignment 0x1000 give (0x5123 + 0xFFF) /
  // 0x1000 = 6 units, or 0x6000.
  const uint64_t implied = (used + image.section_alignment - 1) / image.section_alignment * image.section_alignment;
  if (image.size_of_image > implied) {
    reader.Refuse(fmt::format("SizeOfImage 0x{:X} is larger than the 0x{:X} bytes the headers and sections take",
                              image.size_of_image, implied));
  }

  // Asks for one byte, as the length of the entry code is not known.
  const PeSectionDescription *entry_section = SectionHolding(image, image.entry_rva, 1);
  if (image.entry_rva == 0 || entry_section == nullptr || !IsCode(*entry_section)) {
    reader.Refuse(fmt::format("the entry point 0x{:X} is not in a code section", image.entry_rva));
  }
  // An image with no such directory, or an empty one, is accepted and gets no fix-ups.
  if (kDirectoryBaseRelocation < directories) {
    ReadRelocations(reader, optional.DataDirectory[kDirectoryBaseRelocation], image);
  }
  return image;
}

}  // namespace quorvel::emu
