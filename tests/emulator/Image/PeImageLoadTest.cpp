// The loader of firmware images: the files it refuses (before anything is
// mapped or run), and what a loaded copy looks like in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "emulator/Image/ImageTestSupport.h"
#include "emulator/Image/PeImageBuilder.h"
#include "Image/PeImageParse.h"
#include "QuorvelEmu/PeImage.h"

namespace quorvel::emu::test {
namespace {

using x64::operator+;

const std::vector<uint8_t> kReturnZero = x64::kXorEaxEax + x64::kRet;

// What LoadPeModuleImage says about Path: the refusal, or "" when it loads.
std::string Refusal(const std::string &path) {
  try {
    (void)LoadPeModuleImage(path, ScenarioSpec{});
    return "";
  } catch (const PeImageError &error) {
    return error.what();
  } catch (const std::exception &error) {
    return std::string("not a PeImageError: ") + error.what();
  }
}

std::string WriteBytes(const std::vector<uint8_t> &bytes, const std::string &name) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quorvel-image-test-" + std::to_string(::getpid()) + "-" + name + ".efi");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  return path.string();
}

void Set32(std::vector<uint8_t> &file, size_t at, uint32_t value) {
  std::memcpy(&file[at], &value, sizeof(value));
}

// Where the optional header of a built file starts: after the PE signature
// and the 20-byte file header.
size_t OptionalAt(const std::vector<uint8_t> &file) {
  uint32_t pe_offset;
  std::memcpy(&pe_offset, &file[0x3C], sizeof(pe_offset));
  return pe_offset + 4 + 20;
}

// Every kind of file the loader must refuse is refused, with a message that
// names the file and what is wrong; nothing is loaded.
TEST(PeImageLoad, RefusesBadFiles) {
  struct Case {
    const char *why;
    std::function<void(PeImageBuilder &)> before;       // on the laid-out builder
    std::function<void(std::vector<uint8_t> &)> after;  // on the built bytes
    const char *message;
  };
  const auto none = [](PeImageBuilder &) {};
  const auto as_built = [](std::vector<uint8_t> &) {};
  const Case cases[] = {
      {"not a PE file at all", none,
       [](auto &file) {
         file.assign({'h', 'e', 'l', 'l', 'o'});
       },
       "not a PE image"},
      {"no MZ signature", none, [](auto &file) { file[0] = 'Z'; }, "no MZ signature"},
      {"PE header offset past the end", none, [](auto &file) { Set32(file, 0x3C, 0x100000); },
       "the PE header offset 0x100000 lies outside the file"},
      {"no PE signature", [](auto &b) { b.signature = 0x12345678; }, as_built, "no PE signature"},
      {"32-bit machine", [](auto &b) { b.machine = 0x014C; }, as_built, "built for i386 (machine 0x014C)"},
      {"ARM64 machine", [](auto &b) { b.machine = 0xAA64; }, as_built, "built for ARM64"},
      {"PE32, not PE32+", [](auto &b) { b.magic = 0x10B; }, as_built, "a PE32 (32-bit) image"},
      {"an object file", [](auto &b) { b.file_characteristics = 0x0020; }, as_built, "not an executable image"},
      {"linked for a fixed address", [](auto &b) { b.file_characteristics = 0x0023; }, as_built,
       "its relocations were stripped: it was linked for the fixed address 0x140000000"},
      {"Windows subsystem", [](auto &b) { b.subsystem = 3; }, as_built, "subsystem 3 is not an EFI subsystem"},
      {"imports",
       [](auto &b) {
         b.directories[1] = {0x1000, 40};
       },
       as_built, "it has an import directory"},
      {"delay imports",
       [](auto &b) {
         b.directories[13] = {0x1000, 32};
       },
       as_built, "delay-import directory"},
      {"thread-local storage",
       [](auto &b) {
         b.directories[9] = {0x1000, 40};
       },
       as_built, "it has a TLS directory"},
      {"optional header too short", [](auto &b) { b.optional_size = 100; }, as_built,
       "the optional header (100 bytes) is too short"},
      {"no sections", [](auto &b) { b.sections.clear(); }, as_built, "0 sections"},
      {"raw data one byte past the end of the file", none, [](auto &file) { file.pop_back(); },
       "section .data lies outside the file"},
      {"section one byte past the end of the image",
       [](auto &b) { b.size_of_image = b.sections[0].virtual_address + b.sections[0].virtual_size - 1; }, as_built,
       "section .text lies outside the image (0x1000..0x1003, the image is 0x1002 bytes)"},
      {"section over the headers",
       [](auto &b) {
         b.sections[0].virtual_address = 0;
         b.entry = 0;
       },
       as_built, "overlaps the headers"},
      {"section off its alignment",
       [](auto &b) {
         b.sections[0].virtual_address = 0x1200;
         b.entry = 0x1200;
       },
       as_built, "is not aligned to the section alignment 0x1000"},
      {"writable code", [](auto &b) { b.sections[0].characteristics = 0xE0000020; }, as_built,
       "section .text is writable and executable"},
      {"entry in a data section", [](auto &b) { b.entry = b.SectionNamed(".data").virtual_address; }, as_built,
       "the entry point 0x2000 is not in a code section"},
      {"no entry", [](auto &b) { b.entry = 0; }, as_built, "the entry point 0x0 is not in a code section"},
      {"PE header offset negative as a signed field", none, [](auto &file) { Set32(file, 0x3C, 0xFFFFFFFF); },
       "the PE header offset 0xFFFFFFFF lies outside the file"},
      {"FileAlignment below 512", none, [](auto &file) { Set32(file, OptionalAt(file) + 36, 0x100); },
       "FileAlignment 0x100 is not a power of two from 0x200 to 0x10000"},
      {"FileAlignment above 64 KiB", none, [](auto &file) { Set32(file, OptionalAt(file) + 36, 0x20000); },
       "FileAlignment 0x20000 is not a power of two"},
      {"FileAlignment not a power of two", none, [](auto &file) { Set32(file, OptionalAt(file) + 36, 0x300); },
       "FileAlignment 0x300 is not a power of two"},
      {"SectionAlignment below FileAlignment", none, [](auto &file) { Set32(file, OptionalAt(file) + 36, 0x2000); },
       "SectionAlignment 0x1000 is below FileAlignment 0x2000"},
      {"SizeOfHeaders not a multiple of FileAlignment", none,
       [](auto &file) { Set32(file, OptionalAt(file) + 60, 0x300); },
       "SizeOfHeaders 0x300 is not a multiple of FileAlignment 0x200"},
      {"SizeOfHeaders short of the section table", [](auto &b) { b.pe_offset = 0x180; },
       [](auto &file) { Set32(file, OptionalAt(file) + 60, 0x200); },
       "SizeOfHeaders 0x200 does not cover the headers, which end at 0x2D8"},
      {"SizeOfImage 0xFFFFFFFF", none, [](auto &file) { Set32(file, OptionalAt(file) + 56, 0xFFFFFFFF); },
       "SizeOfImage 0xFFFFFFFF is larger than the loader's limit of 0x1000000 bytes"},
      {"SizeOfImage one page past 16 MiB", none, [](auto &file) { Set32(file, OptionalAt(file) + 56, 0x1001000); },
       "SizeOfImage 0x1001000 is larger than the loader's limit"},
      {"SizeOfImage not a multiple of SectionAlignment", [](auto &b) { b.size_of_image += 0x10; }, as_built,
       "SizeOfImage 0x3010 is not a multiple of SectionAlignment 0x1000"},
      {"SizeOfImage a page more than the sections take", [](auto &b) { b.size_of_image += 0x1000; }, as_built,
       "SizeOfImage 0x4000 is larger than the 0x3000 bytes the headers and sections take"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    PeImageBuilder builder;
    builder.Text(kReturnZero).Data({1, 2, 3, 4}).Layout();
    c.before(builder);
    std::vector<uint8_t> file = builder.Build();
    c.after(file);
    const std::string path = WriteBytes(file, "refused");
    const std::string refusal = Refusal(path);
    EXPECT_NE(refusal.find(path + ": "), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(c.message), std::string::npos) << refusal;
    std::filesystem::remove(path);
  }
}

// Every header byte of the shipped image set to 0x00, to 0xFF and with its
// top bit flipped, and the file cut at each 512-byte boundary: the loader
// refuses each variant with a PeImageError or accepts one that keeps its
// limits (at most 16 MiB, a whole number of section alignments, every
// section and relocation inside the image). No other outcome is allowed.
TEST(PeImageLoad, VariantsOfTheShippedImage) {
  SKIP_WITHOUT_BUILT_IMAGE();
  std::ifstream in(kShippedImage, std::ios::binary);
  const std::vector<uint8_t> shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const PeImageDescription original = ParsePeImage(shipped, "shipped");
  std::vector<std::vector<uint8_t>> variants;
  for (size_t at = 0; at < original.size_of_headers; ++at) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<uint8_t> file = shipped;
      file[at] = kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<uint8_t>(file[at] ^ 0x80);
      if (file[at] != shipped[at]) variants.push_back(std::move(file));
    }
  }
  for (size_t cut = 0; cut < shipped.size(); cut += 0x200) {
    variants.emplace_back(shipped.begin(), shipped.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  size_t refused = 0;
  for (size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      const PeImageDescription image = ParsePeImage(variants[i], "variant");
      EXPECT_LE(image.size_of_image, 16u << 20);
      EXPECT_EQ(image.size_of_image % image.section_alignment, 0u);
      for (const PeSectionDescription &section : image.sections) {
        EXPECT_LE(uint64_t{section.rva} + section.memory_size, image.size_of_image) << section.name;
      }
      for (uint32_t rva : image.dir64_fixups) EXPECT_LE(uint64_t{rva} + 8, image.size_of_image);
    } catch (const PeImageError &error) {
      ++refused;
      EXPECT_EQ(std::string(error.what()).rfind("variant: ", 0), 0u) << error.what();
    } catch (const std::exception &error) {
      ADD_FAILURE() << "not a PeImageError: " << error.what();
    }
  }
  EXPECT_GT(refused, 0u) << "the variants reach the checks";
}

// Overlapping sections are refused, down to one byte of overlap; sections
// back to back are not (the second half of the pair needs image hosting).
TEST(PeImageLoad, RefusesOverlappingSections) {
  PeImageBuilder builder;
  builder.Text(std::vector<uint8_t>(0x1001, 0xC3)).Data({1}).Layout();
  builder.SectionNamed(".data").virtual_address = 0x2000;
  const std::string path = builder.WriteTo("overlap");
  EXPECT_NE(Refusal(path).find("sections .text (0x1000..0x2001) and .data (from 0x2000) overlap"), std::string::npos)
      << Refusal(path);
  std::filesystem::remove(path);
}

// Base relocations other than DIR64, relocations outside every section and
// broken relocation blocks are refused.
TEST(PeImageLoad, RefusesBadRelocations) {
  struct Case {
    const char *why;
    std::function<void(PeImageBuilder &)> add;
    std::function<void(PeImageBuilder &)> before;
    const char *message;
  };
  const auto none = [](PeImageBuilder &) {};
  const Case cases[] = {
      {"32-bit HIGHLOW relocation", [](auto &b) { b.Relocation(0x2000, 0x3000); }, none,
       "base relocation of type 3 at 0x2000"},
      {"8 bytes that end one byte past .data", [](auto &b) { b.Dir64(0x2000 + 16 - 7); }, none,
       "base relocation at 0x2009 lies outside every section"},
      {"block size below its header", [](auto &b) { b.Dir64(0x2000); },
       [](auto &b) { b.SectionNamed(".reloc").bytes[4] = 6; }, "has a bad size (6 bytes)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    PeImageBuilder builder;
    builder.Text(kReturnZero).Data(std::vector<uint8_t>(16, 0));
    c.add(builder);
    builder.Layout();
    c.before(builder);
    const std::string path = builder.WriteTo("relocation");
    EXPECT_NE(Refusal(path).find(c.message), std::string::npos) << Refusal(path);
    std::filesystem::remove(path);
  }
}

// A file that does not exist is refused by name.
TEST(PeImageLoad, RefusesMissingFile) {
  const std::string refusal = Refusal("/nonexistent/QuorvelSmm.efi");
  EXPECT_EQ(refusal.rfind("/nonexistent/QuorvelSmm.efi: ", 0), 0u) << refusal;
}

// The last valid cases of the limits above load: raw data that ends at the
// end of the file, a section that ends at the end of the image, sections back
// to back, and a DIR64 relocation of the last 8 bytes of a section.
TEST(PeImageLoad, LoadsAtTheLimits) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  struct Case {
    const char *why;
    std::function<void(PeImageBuilder &)> add;
    std::function<void(PeImageBuilder &)> before;
  };
  const Case cases[] = {
      {"raw data to the last byte of the file", [](auto &) {}, [](auto &) {}},
      {"section to the last byte of the image", [](auto &b) { b.sections.back().bytes.resize(0x1000); },
       [](auto &b) { b.size_of_image = b.sections.back().virtual_address + b.sections.back().virtual_size; }},
      {"sections back to back", [](auto &b) { b.sections[0].bytes.resize(0x1000, 0xC3); }, [](auto &) {}},
      {"relocation of the last 8 bytes of .data", [](auto &b) { b.Dir64(0x2000 + 16 - 8); }, [](auto &) {}},
      {"an image of 16 MiB, the loader's limit",
       [](auto &b) { b.Section(".bss", 0xC0000080, std::vector<uint8_t>((16u << 20) - 0x3000)); }, [](auto &) {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    PeImageBuilder builder;
    builder.Text(kReturnZero).Data(std::vector<uint8_t>(16, 0));
    c.add(builder);
    builder.Layout();
    c.before(builder);
    const std::string path = builder.WriteTo("limit");
    EXPECT_EQ(Refusal(path), "");
    std::filesystem::remove(path);
  }
}

// DIR64 relocations hold the address of this copy: a pointer the linker
// wrote for the preferred base points into the copy where it was loaded.
TEST(PeImageLoad, AppliesDir64Relocations) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  PeImageBuilder builder;
  std::vector<uint8_t> pointer(8);
  const uint64_t linked = kBuilderImageBase + 0x1001;  // .text + 1
  std::memcpy(pointer.data(), &linked, sizeof(linked));
  builder.Text(kReturnZero).Data(pointer).Dir64(0x2000);
  const std::string path = builder.WriteTo("dir64");
  auto first = LoadPeModuleImage(path, ScenarioSpec{});
  auto second = LoadPeModuleImage(path, ScenarioSpec{});
  for (const auto *image : {first.get(), second.get()}) {
    const PeImageLayout &layout = image->Layout();
    EXPECT_NE(layout.base, layout.preferred_base);
    EXPECT_EQ(layout.fixups, 1u);
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void *>(layout.base + 0x2000), sizeof(value));
    EXPECT_EQ(value, layout.base + 0x1001);
  }
  EXPECT_NE(first->Layout().base, second->Layout().base);
  std::filesystem::remove(path);
}

struct Mapping {
  uint64_t begin = 0, end = 0;
  std::string permissions;
};

Mapping MappingOf(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const uint64_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (address >= begin && address < end) return {begin, end, permissions.substr(0, 3)};
  }
  return {};
}

// Each page of a copy has the protections its section asks for: code
// readable and executable, read-only data read-only, data writable but not
// executable, the headers read-only; the processor-hint section is code the
// host carries out itself, so it is readable and not executable.
TEST(PeImageLoad, ProtectsEachSection) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  PeImageBuilder builder;
  builder.Text(kReturnZero).Rdata({1}).Data({2}).Hints(x64::kRet);
  const std::string path = builder.WriteTo("protections");
  auto image = LoadPeModuleImage(path, ScenarioSpec{});
  struct Case {
    const char *section;
    const char *permissions;
  };
  const Case cases[] = {{".text", "r-x"}, {".rdata", "r--"}, {".data", "rw-"}, {".cpuhint", "r--"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.section);
    uint64_t address = 0;
    for (const auto &section : image->Layout().sections) {
      if (section.name == c.section) address = section.address;
    }
    ASSERT_NE(address, 0u);
    EXPECT_EQ(MappingOf(address).permissions, c.permissions);
  }
  EXPECT_EQ(MappingOf(image->Layout().base).permissions, "r--") << "headers";
  std::filesystem::remove(path);
}

// Each load is a fresh copy from the file: what one copy's code did to its
// data is not in the next copy.
TEST(PeImageLoad, EachLoadIsAFreshCopy) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  // mov rax, [rip+counter]; inc rax; mov [rip+counter], rax; ret
  const uint32_t text = 0x1000, data = 0x2000;
  const std::vector<uint8_t> code = std::vector<uint8_t>{0x48, 0x8B, 0x05} + x64::Imm32(data - (text + 7)) +
                                    std::vector<uint8_t>{0x48, 0xFF, 0xC0, 0x48, 0x89, 0x05} +
                                    x64::Imm32(data - (text + 17)) + x64::kRet;
  PeImageBuilder builder;
  builder.Text(code).Data(std::vector<uint8_t>(8, 0));
  const std::string path = builder.WriteTo("counter");
  HostPlatform platform(ScenarioSpec{});
  auto first = LoadPeModuleImage(path, ScenarioSpec{});
  EXPECT_EQ(platform.StartImage(*first), 1u);
  EXPECT_EQ(platform.StartImage(*first), 2u) << "the same copy keeps its data";
  auto second = LoadPeModuleImage(path, ScenarioSpec{});
  EXPECT_EQ(platform.StartImage(*second), 1u) << "a new copy starts from the file";
  std::filesystem::remove(path);
}

// A copy that was unloaded is reused for the next load of the same file,
// and that load still starts from the file's bytes: the data the first copy
// wrote is gone. A file rewritten at the same path is loaded from its new
// bytes.
TEST(PeImageLoad, ReloadStartsFromTheFile) {
  SKIP_WITHOUT_IMAGE_HOSTING();
  // mov rax, [rip+counter]; inc rax; mov [rip+counter], rax; ret
  const uint32_t text = 0x1000, data = 0x2000;
  const std::vector<uint8_t> code = std::vector<uint8_t>{0x48, 0x8B, 0x05} + x64::Imm32(data - (text + 7)) +
                                    std::vector<uint8_t>{0x48, 0xFF, 0xC0, 0x48, 0x89, 0x05} +
                                    x64::Imm32(data - (text + 17)) + x64::kRet;
  const auto write = [&](uint8_t start) {
    PeImageBuilder builder;
    std::vector<uint8_t> counter(8, 0);
    counter[0] = start;
    builder.Text(code).Data(counter);
    return builder.WriteTo("reload");
  };
  const std::string path = write(0);
  HostPlatform platform(ScenarioSpec{});
  uint64_t base = 0;
  {
    auto first = LoadPeModuleImage(path, ScenarioSpec{});
    base = first->Layout().base;
    EXPECT_EQ(platform.StartImage(*first), 1u);
    EXPECT_EQ(platform.StartImage(*first), 2u);
  }
  {
    auto again = LoadPeModuleImage(path, ScenarioSpec{});
    EXPECT_EQ(again->Layout().base, base) << "the unloaded copy is reused";
    EXPECT_EQ(platform.StartImage(*again), 1u) << "and starts from the file";
  }
  ASSERT_EQ(write(41), path);
  auto rewritten = LoadPeModuleImage(path, ScenarioSpec{});
  EXPECT_EQ(platform.StartImage(*rewritten), 42u) << "a changed file is loaded from its new bytes";
  std::filesystem::remove(path);
}

// The image carries its fixed settings, numbers and byte arrays alike; a
// scenario that patches any of them is refused for the image, by name, with
// a message that says to use the host build.
TEST(PeImageLoad, RefusesSettingPatches) {
  struct Case {
    const char *why;
    void (*patch)(ScenarioSpec &);
    const char *message;
  };
  const Case cases[] = {
      {"a number", [](ScenarioSpec &s) { s.settings["PcdDebugPropertyMask"] = 0x2F; },
       "fixed setting 'PcdDebugPropertyMask' is built into the image; patching fixed settings needs the host build"},
      {"a byte array", [](ScenarioSpec &s) { s.setting_bytes["UartPciPath"] = {0x1C, 0, 0x40, 0, 0xFF, 0, 0, 0}; },
       "fixed setting 'UartPciPath' is built into the image; patching"},
      {"bytes and numbers",
       [](ScenarioSpec &s) {
         s.setting_bytes["UartPciPath"] = {0xFF};
         s.settings["UartRegisterBase"] = 0x2000;
         s.settings["UartBaudRate"] = 9600;
       },
       "fixed setting 'UartBaudRate' is built into the image (and so are 'UartPciPath', 'UartRegisterBase')"},
      {"one number and one byte array",
       [](ScenarioSpec &s) {
         s.setting_bytes["UartPciPath"] = {0xFF};
         s.settings["UartRegisterBase"] = 0x2000;
       },
       "fixed setting 'UartPciPath' is built into the image (and so is 'UartRegisterBase'); patching"},
  };
  PeImageBuilder builder;
  builder.Text(kReturnZero);
  const std::string path = builder.WriteTo("settings");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    ScenarioSpec scenario;
    c.patch(scenario);
    try {
      (void)LoadPeModuleImage(path, scenario);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument &error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorvel::emu::test
