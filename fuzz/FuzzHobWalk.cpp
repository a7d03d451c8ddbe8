// fuzz-hobwalk: the kit's HOB lookups (GetNextGuidHob, GetFirstGuidHob,
// GetBootModeHob and the GUID-HOB accessors) over a list made from the input,
// checked against a bounded walk written from the same rules.
//
// Input: u8 mode, u8 name selector (ModuleGuids(); past the table the next 16
// bytes are the name), then the list. Mode bit 0 set: the rest is a sequence
// of framed HOBs, each u16 type, u16 content length and the content (cut to
// what is left), HobLength written as the HOB's whole size; bit 0 clear: the
// rest is the list byte for byte, lengths as the bytes say (short GUID HOBs,
// lengths below 8, odd lengths). An end HOB is appended either way. The
// walker trusts the platform to
// frame the list (no length past the end, an end HOB last), so a list that
// breaks that promise for the walk is refused (-1); every other list is
// walked in a buffer of its exact size, so any read past it is reported.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FuzzBytes.h"
#include "QuorvelEmu/ModuleHeaders.h"

namespace {

using namespace quorvel::fuzz;

[[noreturn]] void Fail(const char *what, size_t offset) {
  std::fprintf(stderr, "fuzz-hobwalk: %s (offset %zu)\n", what, offset);
  __builtin_trap();
}

// The offset of the first GUID HOB named Name at or after From that the
// walker's rules find, or SIZE_MAX. The list is framed (HobListFramed).
size_t ReferenceFind(const std::vector<uint8_t> &list, size_t from, const EFI_GUID &name) {
  size_t at = from;
  for (;;) {
    uint16_t type = LoadAt<uint16_t>(list.data(), at);
    if (type == kHobTypeEnd) return SIZE_MAX;
    uint16_t length = LoadAt<uint16_t>(list.data(), at + 2);
    if (length < kHobHeaderSize) return SIZE_MAX;
    if (type == kHobTypeGuid && length >= kGuidHobHeaderSize &&
        std::memcmp(list.data() + at + kGuidHobNameOffset, &name, sizeof(name)) == 0) {
      return at;
    }
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzBytes input(data, size);
  const uint8_t mode = input.U8();
  const uint8_t selector = input.U8();
  const EFI_GUID name = selector < ModuleGuids().size() ? ModuleGuids()[selector] : input.Guid();

  std::vector<uint8_t> bytes;
  if (mode & 1) {
    while (!input.Empty()) {
      PutU16(bytes, input.U16());
      std::vector<uint8_t> content = input.Take(std::min<size_t>(input.U16(), 0xFFFF - 4));
      PutU16(bytes, static_cast<uint16_t>(4 + content.size()));
      bytes.insert(bytes.end(), content.begin(), content.end());
    }
  } else {
    bytes = input.Rest();
  }
  PutU16(bytes, kHobTypeEnd);
  PutU16(bytes, kHobHeaderSize);
  PutU32(bytes, 0);
  if (!HobListFramed(bytes.data(), bytes.size())) return -1;

  // An exact-size copy, so that AddressSanitizer sees any read past the list.
  std::vector<uint8_t> list(bytes);
  uint8_t *start = list.data();

  // Every match in order, as a caller walks them with GetNextGuidHob.
  size_t expected = ReferenceFind(list, 0, name);
  const VOID *hob = GetNextGuidHob(&name, start);
  while (hob != NULL || expected != SIZE_MAX) {
    size_t offset = hob == NULL ? SIZE_MAX : static_cast<size_t>(static_cast<const uint8_t *>(hob) - start);
    if (offset != expected) Fail("GetNextGuidHob found another HOB than the walk rules give", offset);
    if (GET_HOB_TYPE(hob) != kHobTypeGuid || GET_HOB_LENGTH(hob) < kGuidHobHeaderSize) {
      Fail("GetNextGuidHob gave a HOB that is no whole GUID HOB", offset);
    }
    if (offset + GET_HOB_LENGTH(hob) > list.size()) Fail("a found HOB runs past the list", offset);
    const uint8_t *hob_data = static_cast<const uint8_t *>(GET_GUID_HOB_DATA(hob));
    if (hob_data + GET_GUID_HOB_DATA_SIZE(hob) != static_cast<const uint8_t *>(hob) + GET_HOB_LENGTH(hob)) {
      Fail("the GUID HOB data does not end with the HOB", offset);
    }
    const VOID *next = GET_NEXT_HOB(hob);
    expected = ReferenceFind(list, offset + GET_HOB_LENGTH(hob), name);
    hob = GetNextGuidHob(&name, next);
  }

  // The captured-list lookups over the same list.
  VOID *saved = mHobList;
  mHobList = start;
  const VOID *first = GetFirstGuidHob(&name);
  size_t first_expected = ReferenceFind(list, 0, name);
  if ((first == NULL) != (first_expected == SIZE_MAX) ||
      (first != NULL && static_cast<const uint8_t *>(first) - start != static_cast<ptrdiff_t>(first_expected))) {
    Fail("GetFirstGuidHob differs from the walk rules", first_expected);
  }
  EFI_BOOT_MODE mode_found = GetBootModeHob();
  uint16_t first_type = LoadAt<uint16_t>(start, 0);
  EFI_BOOT_MODE mode_expected = 0;
  if (first_type == kHobTypeHandoff && list.size() >= 4 && LoadAt<uint16_t>(start, 2) >= 16) {
    mode_expected = LoadAt<uint32_t>(start, 12);
  }
  if (mode_found != mode_expected) Fail("GetBootModeHob differs from the hand-off table", 0);
  mHobList = saved;
  return 0;
}
