// fuzz-peimage: the PE32+ loader's checks on the input as the bytes of an
// image file, then, for a file it accepts, the mapping of a copy (headers
// and sections copied, DIR64 relocations applied, pages protected). A
// refused file comes out as the PeImageError the loader documents; a crash,
// a sanitizer report, another exception, or an accepted image that breaks
// the loader's own limits is a finding.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "Image/PeImageMap.h"
#include "Image/PeImageParse.h"
#include "QuorvelEmu/PeImage.h"

namespace {

using namespace quorvel::emu;

constexpr uint64_t kMaxImageSize = 16u << 20;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "fuzz-peimage: %s\n", what);
  __builtin_trap();
}

// What every accepted image holds, whatever the file said.
void CheckAccepted(const PeImageDescription &image) {
  if (image.size_of_image > kMaxImageSize) Fail("an image larger than 16 MiB was accepted");
  if (image.section_alignment == 0 || image.size_of_image % image.section_alignment != 0) {
    Fail("SizeOfImage is not a multiple of the section alignment");
  }
  for (const PeSectionDescription &section : image.sections) {
    if (uint64_t{section.rva} + section.memory_size > image.size_of_image) Fail("a section lies past the image");
    if (section.file_size > section.memory_size) Fail("a section copies more than it holds");
  }
  for (uint32_t rva : image.dir64_fixups) {
    if (uint64_t{rva} + sizeof(uint64_t) > image.size_of_image) Fail("a relocation lies past the image");
  }
  if (image.entry_rva >= image.size_of_image) Fail("the entry lies past the image");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  try {
    const PeImageDescription image = ParsePeImage(file, "fuzz.efi");
    CheckAccepted(image);
    const MappedPeImage mapped(image, file, "fuzz.efi", {});
    (void)mapped.Base();
  } catch (const PeImageError &error) {
    (void)error.what();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "fuzz-peimage: undocumented exception: %s\n", error.what());
    __builtin_trap();
  }
  return 0;
}
