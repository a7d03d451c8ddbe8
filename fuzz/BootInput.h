// The input of fuzz-boot: a platform made of chunks, each a tag byte, a
// 16-bit little-endian payload length and the payload (cut at the end of the
// input). The tag is taken modulo the number of kinds, so any bytes decode:
//
//   0 raw HOB      u16 type, then the bytes after the HOB's length field;
//                  HobLength is the HOB's whole size (payload + 2)
//   1 GUID HOB     u8 name selector (ModuleGuids(); past the table the next
//                  16 bytes are the name), then the data; HobLength 24 + data
//   2 short HOB    u16 type, u8 length (0-7: the walk ends there), then bytes
//                  the walk never reaches
//   3 hand-off     u32 boot mode (the 56-byte hand-off table)
//   4 map HOB      u8 flags (bit 0: make the checksum right), the map bytes
//   5 recovery HOB u64 map address
//   6 variable     u8 name selector, u8 GUID selector, u32 attributes, data
//   7 flash bytes  u32 offset in the window, u8 flags (bit 0: the bytes are
//                  a map header whose checksum is made right), the bytes
//   8 map setting  u64 value of the dynamic setting with the map's address
//   9 devices      clock, chipset and fixed-UART fields (DecodeDevices)
//  10 platform     u8 flags (bit 0 in SMM, bit 1 SMST available), u16
//                  protocols left out, u8 steps (bit 0 load-image, bit 1
//                  exit-boot-services, bit 2 virtual-address-change)
//  11 flash fill   u8 erased value of the window
//
// HOBs go into the list in chunk order; the platform appends the end HOB;
// variables are listed by name and vendor GUID.
// The platform's promises are kept whatever the bytes: every HOB's length
// is its size or below 8, every address the module is handed (the recovery
// HOB's, the setting's, a variable-volume region's) lies in the flash window
// or is 0, and a map in flash ends inside the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QuorvelEmu/Scenario.h"

namespace quorvel::fuzz {

// The one flash window of every fuzzed platform.
constexpr uint64_t kFlashBase = 0x7F000000;
constexpr uint64_t kFlashSize = 0x20000;

emu::ScenarioSpec DecodeBootInput(const uint8_t *data, size_t size);
// The same decode into Scenario, whatever it held (the platform it gives is
// the one above), keeping the storage of its flash window for the next input.
void DecodeBootInput(const uint8_t *data, size_t size, emu::ScenarioSpec &scenario);
// What a decoded input leaves for the next one: Scenario emptied, every
// allocation of the decode freed but its flash window's storage, which the
// next DecodeBootInput takes. A target calls it at the end of each input, so
// that an input frees as many blocks as it allocates: libFuzzer runs an input
// that allocates more a second time, to look for a leak.
void ReleaseBootInput(emu::ScenarioSpec &scenario);

// The chunks that give Scenario's HOB list, variables, flash window, map
// setting, devices and platform flags (what of it the format can say), such
// that decoding them and encoding again gives the same bytes. Which field of
// the schema the format says, and why it leaves the others out, is
// tests/fuzz/BootInputTest.cpp's table; a field added to the schema fails
// that test until it is named there.
std::vector<uint8_t> EncodeBootInput(const emu::ScenarioSpec &scenario);

}  // namespace quorvel::fuzz
