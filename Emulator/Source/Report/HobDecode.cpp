// The HOB list decoder: a bounded walk over untrusted bytes, and the bytes
// of the list a scenario builds.
#include <fmt/format.h>

#include <cstring>

#include "Memory/HobListRegion.h"
#include "Pi/PiHob.h"
#include "QuorvelEmu/Decoders.h"

namespace quorvel::emu {
namespace {

constexpr uint64_t kHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr uint64_t kGuidHobHeaderSize = sizeof(EFI_HOB_GUID_TYPE);
// A HANDOFF HOB has to reach only this far for its boot mode to be read; the fields after BootMode
// may be cut off.
constexpr uint64_t kBootModeEnd = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) + sizeof(EFI_BOOT_MODE);

// Copies the value out because a HOB can start at an unaligned offset. There is no bounds check:
// the caller must already know that at + sizeof(T) lies within bytes.
template <typename T>
T Read(const std::vector<uint8_t> &bytes, uint64_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

}  // namespace

std::string HobTypeName(uint16_t type) {
  switch (type) {
    case EFI_HOB_TYPE_HANDOFF:
      return "HANDOFF";
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
      return "MEMORY_ALLOCATION";
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
      return "RESOURCE_DESCRIPTOR";
    case EFI_HOB_TYPE_GUID_EXTENSION:
      return "GUID_EXTENSION";
    case EFI_HOB_TYPE_FV:
      return "FV";
    case EFI_HOB_TYPE_CPU:
      return "CPU";
    case EFI_HOB_TYPE_UNUSED:
      return "UNUSED";
    case EFI_HOB_TYPE_END_OF_HOB_LIST:
      return "END_OF_HOB_LIST";
    default:
      return "UNKNOWN";
  }
}

// Each step moves forward by at least the header size, so the walk ends
// after at most size / 8 HOBs.
HobListDecode DecodeHobList(const std::vector<uint8_t> &bytes) {
  HobListDecode decode;
  const uint64_t size = bytes.size();
  uint64_t offset = 0;
  for (;;) {
    // offset cannot pass size, since each HobLength is checked against the bytes left, so equality
    // is enough here and size - offset below cannot wrap. An empty input ends here at offset 0.
    if (offset == size) {
      decode.error = DecodeError{offset, "the list ends without an END_OF_HOB_LIST HOB"};
      return decode;
    }
    if (size - offset < kHeaderSize) {
      decode.error = DecodeError{
          offset, fmt::format("a HOB header needs 8 bytes, only {} remain in the file", size - offset)};
      return decode;
    }
    HobRecord hob;
    hob.offset = offset;
    hob.type = Read<uint16_t>(bytes, offset + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    hob.length = Read<uint16_t>(bytes, offset + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    // A HobLength of 0 would otherwise leave offset where it is and loop forever. Lengths that are
    // not multiples of 8 are accepted.
    if (hob.length < kHeaderSize) {
      decode.error = DecodeError{offset, fmt::format("{} HOB with HobLength {}, below the 8-byte header",
                                                     HobTypeName(hob.type), hob.length)};
      return decode;
    }
    // With 40 bytes and a HOB at offset 24, a HobLength of 16 just fits and 17 is refused. The
    // HOBs recorded before the bad one stay in the result.
    if (hob.length > size - offset) {
      decode.error = DecodeError{
          offset, fmt::format("{} HOB with HobLength {} runs past the end of the file ({} bytes remain)",
                              HobTypeName(hob.type), hob.length, size - offset)};
      return decode;
    }
    // DumpedHob::Data skips this header without a check of its own, so a GUID HOB shorter than 24
    // bytes must not get into the list.
    if (hob.type == EFI_HOB_TYPE_GUID_EXTENSION) {
      if (hob.length < kGuidHobHeaderSize) {
        decode.error = DecodeError{
            offset, fmt::format("GUID_EXTENSION HOB with HobLength {}, below the 24-byte GUID HOB header", hob.length)};
        return decode;
      }
      hob.guid = Read<EFI_GUID>(bytes, offset + offsetof(EFI_HOB_GUID_TYPE, Name));
    }
    // A HANDOFF HOB too short to hold BootMode is no error; it is recorded without one.
    if (hob.type == EFI_HOB_TYPE_HANDOFF && hob.length >= kBootModeEnd) {
      hob.boot_mode = Read<EFI_BOOT_MODE>(bytes, offset + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode));
    }
    // The end HOB is recorded too, before the test below: WriteScenarioFromHobs takes it from
    // hobs.back().
    decode.hobs.push_back(hob);
    offset += hob.length;
    if (hob.type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      decode.bytes_after_end = size - offset;
      return decode;
    }
  }
}

// Joins the HOBs in order with no padding between them; BuildsTheSameBytes compares this result
// with the dumped bytes, so anything added here would make its typed tables fail.
std::vector<uint8_t> ScenarioHobListBytes(const ScenarioSpec &scenario) {
  std::vector<uint8_t> bytes;
  for (const HobSpec &hob : scenario.hobs) {
    const std::vector<uint8_t> one = HobBytes(hob);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  if (scenario.append_end_hob) {
    const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, static_cast<UINT16>(kHeaderSize), 0};
    const auto *raw = reinterpret_cast<const uint8_t *>(&end);
    bytes.insert(bytes.end(), raw, raw + sizeof(end));
  }
  return bytes;
}

}  // namespace quorvel::emu
