// fuzz-statuscode: the host platform's decoder of the status-code records the
// module sends (messages and assertions) and the message formatter behind it.
//
// Input: u8 mode, u32 type, u32 value, u16 record length and the record
// bytes, u16 format length and the format text, then 8-byte argument slots.
// The record goes to the decoders as given. Mode bit 0 aims the record's
// format pointer at the format text (NUL added), bit 1 its VaListMarker and
// bit 2 its BaseListMarker at the slots; bit 3 turns every slot whose upper
// half is 0xFFFFFFFE into a pointer into the format text (low half modulo
// its length), so string and GUID conversions meet readable memory too.
// Every other pointer stays as the bytes say: the decoder must read them
// without faulting. The format text is also formatted on its own, over the
// slots as values.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzBytes.h"
#include "QuorvelEmu/MessageFormat.h"
#include "Report/StatusCodeDecode.h"  // the platform's own header (Emulator/Source)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  FuzzBytes input(data, size);
  const uint8_t mode = input.U8();
  const uint32_t type = input.U32();
  const uint32_t value = input.U32();
  std::vector<uint8_t> record = input.Take(input.U16());
  std::vector<uint8_t> format_bytes = input.Take(input.U16());
  std::string format(format_bytes.begin(), format_bytes.end());
  std::vector<uint64_t> slots;
  while (input.Remaining() >= sizeof(uint64_t)) slots.push_back(input.U64());
  // A string the module would pass: NUL-terminated, in its own buffer.
  std::vector<char> format_text(format.begin(), format.end());
  format_text.push_back('\0');

  if (mode & 8) {
    for (uint64_t &slot : slots) {
      if ((slot >> 32) == 0xFFFFFFFE) {
        slot = reinterpret_cast<uint64_t>(format_text.data()) + (slot & 0xFFFFFFFF) % format_text.size();
      }
    }
  }
  std::vector<uint64_t> slot_memory(slots);
  slot_memory.push_back(0);  // never an empty buffer to point at
  const uint64_t slots_address = reinterpret_cast<uint64_t>(slot_memory.data());
  if (record.size() >= emu::kDebugInfoSize) {
    if (mode & 1) StoreAt<uint64_t>(record.data(), emu::kDebugInfoFormatOffset, reinterpret_cast<uint64_t>(format_text.data()));
    if (mode & 2) StoreAt<uint64_t>(record.data(), emu::kDebugInfoVaListOffset, slots_address);
    if (mode & 4) StoreAt<uint64_t>(record.data(), emu::kDebugInfoBaseListOffset, slots_address);
  }

  if (emu::IsAssertionCode(type, value)) {
    if (auto assertion = emu::DecodeAssertion(record)) (void)emu::AssertionConsoleLine(*assertion);
  }
  (void)emu::DecodeMessage(record);
  (void)emu::DecodeAssertion(record);
  (void)emu::FormatDebugMessage(format, emu::SlotsFromValues(slots));
  return 0;
}
