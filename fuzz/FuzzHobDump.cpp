// fuzz-hobdump: the decoder behind `quorvel-emu hob dump` on the input as
// the bytes of a HOB list file, checked against the walk it documents:
// every HOB it lists lies inside the bytes, in order, each step at least a
// header long, and the walk ends either at an end HOB (with the bytes after
// it counted) or with an error. A crash, a sanitizer report or an exception
// is a finding too.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "QuorvelEmu/Decoders.h"

namespace {

constexpr uint16_t kEndOfHobList = 0xFFFF;
constexpr uint64_t kHobHeaderSize = 8;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "fuzz-hobdump: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    const quorvel::emu::HobListDecode decode = quorvel::emu::DecodeHobList(bytes);
    uint64_t next = 0;
    for (const quorvel::emu::HobRecord &hob : decode.hobs) {
      if (hob.offset != next) Fail("a HOB is not where the previous one ends");
      if (hob.length < kHobHeaderSize) Fail("a HOB shorter than its header was listed");
      if (hob.offset + hob.length > size) Fail("a listed HOB runs past the bytes");
      if (hob.guid && hob.length < 24) Fail("a GUID was read from a HOB too short to hold it");
      next = hob.offset + hob.length;
    }
    const bool ended = !decode.hobs.empty() && decode.hobs.back().type == kEndOfHobList;
    if (ended == decode.error.has_value()) Fail("the walk neither ended at an end HOB nor reported why");
    if (ended && decode.bytes_after_end != size - next) Fail("the bytes after the end HOB are miscounted");
    if (decode.error && decode.error->offset != next) Fail("the error is not where the walk stopped");
  } catch (const std::exception &error) {
    std::fprintf(stderr, "fuzz-hobdump: exception: %s\n", error.what());
    __builtin_trap();
  }
  return 0;
}
