// fuzz-flashmapdump: the decoder behind `quorvel-emu flashmap dump` on the
// input as the bytes of a map file. The decoder runs the module's own
// queries on a copy; it must always end, list only entries that lie inside
// the map it walked with a stride of at least one entry, and leave the
// module's map globals as they were. A crash, a sanitizer report, an
// exception, a hang or an allocation beyond the fuzzer's limit is a finding
// too.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "QuorvelEmu/Decoders.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "fuzz-flashmapdump: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  FLASH_MAP_HEADER *const map_before = mFlashMap;
  try {
    const quorvel::emu::FlashMapDecode decode = quorvel::emu::DecodeFlashMap(bytes);
    if (!decode.entries.empty()) {
      if (decode.entry_size < FLASH_MAP_MINIMUM_ENTRY_SIZE) Fail("entries were walked with a stride below one entry");
      if (decode.entries.size() > decode.size / decode.entry_size + 1) Fail("more entries than the map holds");
      for (const quorvel::emu::FlashMapEntryRecord &entry : decode.entries) {
        if (entry.offset + FLASH_MAP_MINIMUM_ENTRY_SIZE > decode.size) Fail("an entry lies past the map's Size");
      }
    }
    if (decode.size > size && !decode.entries.empty()) Fail("a map larger than the file was walked");
  } catch (const std::exception &error) {
    std::fprintf(stderr, "fuzz-flashmapdump: exception: %s\n", error.what());
    __builtin_trap();
  }
  if (mFlashMap != map_before) Fail("the module's map pointer was not put back");
  return 0;
}
