// The COFF symbol table of a debug companion, and the check that a companion
// loads the same bytes as the image it describes.
#include "Image/PeImageSymbols.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Image/PeImageFormat.h"

namespace quorvel::emu {
namespace {

// Fields of a COFF symbol record (pe::kSymbolRecordSize bytes).
constexpr size_t kSymbolValue = 8;
constexpr size_t kSymbolSection = 12;
constexpr size_t kSymbolType = 14;
constexpr size_t kSymbolStorageClass = 16;
constexpr size_t kSymbolAuxCount = 17;
constexpr uint16_t kSymbolTypeFunction = 0x20;  // complex type "function" in the type's high byte
constexpr uint8_t kStorageExternal = 2;
constexpr uint8_t kStorageStatic = 3;
constexpr size_t kShortNameSize = 8;
constexpr const char *kDwarfPrefix = ".debug_";

// The counterpart of the parser's Reader::Read that reports failure by its result: a missing
// symbol table is an ordinary outcome here, not a reason to throw. Out is untouched on failure.
template <typename T>
bool ReadAt(const std::vector<uint8_t> &file, uint64_t offset, T &out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, file.data() + offset, sizeof(T));
  return true;
}

// Steps over the four-byte PE signature without comparing it, since ParsePeImage did that for any
// file that has a description.
bool ReadFileHeader(const std::vector<uint8_t> &file, pe::IMAGE_FILE_HEADER &header) {
  pe::IMAGE_DOS_HEADER dos{};
  if (!ReadAt(file, 0, dos) || dos.e_lfanew < 0) return false;
  return ReadAt(file, uint64_t(dos.e_lfanew) + sizeof(uint32_t), header);
}

// The companion is several megabytes of debug sections: read at the size the
// file gives in one go, not one byte at a time through a stream iterator. A
// file that changes size meanwhile gives what was read; the check against the
// image refuses a torn copy.
std::vector<uint8_t> ReadWholeFile(const std::string &path) {
  // Opened at the end, so that tellg gives the size; the read needs the seek back to 0.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes.data()), size);
  // Cuts the buffer to what was really read, so a file that shrank leaves no zero bytes at the
  // end.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// A name such as ".debug_info" is longer than eight bytes and is stored as "/N", so this test
// depends on SectionName having looked it up.
bool IsDwarf(const PeSectionDescription &section) { return section.name.rfind(kDwarfPrefix, 0) == 0; }

}  // namespace

std::string PlainSymbolName(const std::string &raw) {
  if (raw.empty()) return "";
  if (raw[0] != '?') return raw;
  // "?Name@@" then the type code: a global of the global namespace. A
  // nested name ("?Name@Outer@@") or a special one ("??0", "?$") has no
  // plain form here.
  const size_t end = raw.find('@');
  // In "?Count@@3HA" the first '@' is at 6 and "@@" follows, giving "Count". An end below 2 would
  // leave an empty name.
  if (end == std::string::npos || end < 2 || raw.compare(end, 2, "@@") != 0) return "";
  const std::string name = raw.substr(1, end - 1);
  if (name.find_first_of("?$") != std::string::npos) return "";
  return name;
}

// Gives the external and static symbols that lie in a loaded section, with their RVAs. A file
// without a usable symbol or string table gives an empty list, not an error.
std::vector<PeSymbol> ReadPeSymbols(const std::vector<uint8_t> &file, const PeImageDescription &image) {
  std::vector<PeSymbol> symbols;
  pe::IMAGE_FILE_HEADER header{};
  if (!ReadFileHeader(file, header) || header.PointerToSymbolTable == 0 || header.NumberOfSymbols == 0) {
    return symbols;
  }
  const uint64_t table = header.PointerToSymbolTable;
  const uint64_t strings = table + uint64_t{header.NumberOfSymbols} * pe::kSymbolRecordSize;
  uint32_t strings_size = 0;
  // The string table comes after all the records, so reading its size field inside the file also
  // proves that every record is inside; the loop reads them unchecked. The size counts its own
  // four bytes.
  if (!ReadAt(file, strings, strings_size) || strings_size > file.size() - strings) return symbols;
  for (uint32_t index = 0; index < header.NumberOfSymbols; ++index) {
    const uint64_t at = table + uint64_t{index} * pe::kSymbolRecordSize;
    const uint8_t *record = file.data() + at;
    std::string raw;
    uint32_t zero = 0, offset = 0;
    std::memcpy(&zero, record, sizeof(zero));
    // Four zero bytes mean that the next four are an offset into the string table; otherwise the
    // name itself fills up to eight bytes, without a terminator when it takes all of them.
    if (zero == 0) {
      std::memcpy(&offset, record + sizeof(zero), sizeof(offset));
      // An offset below 4 would point into the table's size field.
      if (offset < sizeof(uint32_t) || offset >= strings_size) continue;
      const char *begin = reinterpret_cast<const char *>(file.data() + strings + offset);
      raw.assign(begin, strnlen(begin, strings_size - offset));
    } else {
      const char *begin = reinterpret_cast<const char *>(record);
      raw.assign(begin, strnlen(begin, kShortNameSize));
    }
    uint32_t value = 0;
    int16_t section = 0;
    uint16_t type = 0;
    std::memcpy(&value, record + kSymbolValue, sizeof(value));
    std::memcpy(&section, record + kSymbolSection, sizeof(section));
    std::memcpy(&type, record + kSymbolType, sizeof(type));
    const uint8_t storage = record[kSymbolStorageClass];
    // Auxiliary records take slots of the same size after their symbol. With two of them at index
    // 5 this gives 7, and the loop goes on at 8. It comes before the filters below, so a symbol
    // they drop takes its auxiliary records with it.
    index += record[kSymbolAuxCount];
    if (storage != kStorageExternal && storage != kStorageStatic) continue;
    // Section numbers count from 1 in header order; 0 and negative ones mark undefined, absolute
    // and debugging symbols, which have no address in the image.
    if (section <= 0 || static_cast<size_t>(section) > image.sections.size()) continue;
    const PeSectionDescription &home = image.sections[static_cast<size_t>(section) - 1];
    // The value is an offset from the section's start, so one equal to the size, such as an end
    // marker, is outside and dropped.
    if (IsDwarf(home) || value >= home.memory_size) continue;
    std::string name = PlainSymbolName(raw);
    // Names that start with a dot or repeat the section's name stand for sections, not for code or
    // data.
    if (name.empty() || name[0] == '.' || name == home.name) continue;
    // The shift drops the base type in the low four bits: 0x20 and 0x24 both give 2 and count as
    // functions. Raw can be moved because PlainSymbolName returned its own string.
    symbols.push_back({std::move(name), std::move(raw), home.rva + value, (type >> 4) == (kSymbolTypeFunction >> 4)});
  }
  return symbols;
}

bool SameLoadedImage(const std::vector<uint8_t> &a, const PeImageDescription &a_image, const std::vector<uint8_t> &b,
                     const PeImageDescription &b_image) {
  if (a_image.entry_rva != b_image.entry_rva || a_image.preferred_base != b_image.preferred_base) return false;
  // DWARF sections are left out on both sides, so a stripped image can match a companion that
  // still has them. The others must come in the same order.
  std::vector<const PeSectionDescription *> a_loaded, b_loaded;
  for (const auto &section : a_image.sections) {
    if (!IsDwarf(section)) a_loaded.push_back(&section);
  }
  for (const auto &section : b_image.sections) {
    if (!IsDwarf(section)) b_loaded.push_back(&section);
  }
  // The loop below indexes both lists with one counter.
  if (a_loaded.size() != b_loaded.size()) return false;
  for (size_t i = 0; i < a_loaded.size(); ++i) {
    const PeSectionDescription &x = *a_loaded[i], &y = *b_loaded[i];
    if (x.name != y.name || x.rva != y.rva || x.memory_size != y.memory_size || x.file_size != y.file_size ||
        x.characteristics != y.characteristics) {
      return false;
    }
    // Both descriptions come from checked files: their file data lies
    // inside the file.
    if (!std::equal(a.begin() + x.file_offset, a.begin() + x.file_offset + x.file_size, b.begin() + y.file_offset)) {
      return false;
    }
  }
  return true;
}

// The companion sits beside the image: "dir/Smm.efi" gives "dir/SmmDebug.efi".
std::string CompanionPath(const std::string &path) {
  const std::filesystem::path file(path);
  return (file.parent_path() / (file.stem().string() + "Debug" + file.extension().string())).string();
}

// A text that changes when the companion is replaced, resized or rewritten, built from its device,
// inode, size and modification time. The content is not read, and any failure of stat gives
// "none".
std::string CompanionStamp(const std::string &path) {
  struct stat info {};
  if (stat(CompanionPath(path).c_str(), &info) != 0) return "none";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

// The image's own symbols win, and the companion is not opened then. Otherwise the companion must
// parse, load the same bytes and have symbols; failing any of these gives nullopt. The path
// returned is that of the file the symbols came from.
std::optional<PeSymbolSource> FindPeSymbols(const std::string &path, const std::vector<uint8_t> &file,
                                            const PeImageDescription &image) {
  std::vector<PeSymbol> own = ReadPeSymbols(file, image);
  if (!own.empty()) return PeSymbolSource{path, std::move(own)};
  const std::string companion = CompanionPath(path);
  std::error_code status;
  if (!std::filesystem::is_regular_file(companion, status)) return std::nullopt;
  const std::vector<uint8_t> bytes = ReadWholeFile(companion);
  PeImageDescription description;
  try {
    // A companion that could not be read arrives here as an empty buffer, which ParsePeImage
    // refuses as too short.
    description = ParsePeImage(bytes, companion);
  } catch (const std::exception &) {
    return std::nullopt;  // not an image: no companion
  }
  if (!SameLoadedImage(file, image, bytes, description)) return std::nullopt;
  std::vector<PeSymbol> symbols = ReadPeSymbols(bytes, description);
  if (symbols.empty()) return std::nullopt;
  return PeSymbolSource{companion, std::move(symbols)};
}

}  // namespace quorvel::emu
