// Fluent builders of scenarios in code: the HOB list, PCI functions register
// by register, flash device maps field by field, flash windows and their
// contents. The scenario reader builds with them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuorvelEmu/Scenario.h"

namespace quorvel::emu {

// A HOB list in order: the hand-off table, GUID HOBs (with their natural or a
// forced length) and raw HOBs byte for byte.
class HobList {
 public:
  HobList &Handoff(uint32_t boot_mode);
  HobList &Guid(const EFI_GUID &name, std::vector<uint8_t> data);
  HobList &GuidWithLength(const EFI_GUID &name, std::vector<uint8_t> data, uint16_t length);
  HobList &Raw(std::vector<uint8_t> bytes);
  std::vector<HobSpec> Build() const { return hobs_; }
  operator std::vector<HobSpec>() const { return hobs_; }

 private:
  std::vector<HobSpec> hobs_;
};

// A PCI function built register by register. Each kind starts with its
// identification and header type; a UART function starts with an empty BAR
// of its UART's kind.
class PciFunction {
 public:
  static PciFunction Plain(uint8_t bus, uint8_t device, uint8_t function);
  static PciFunction Bridge(uint8_t bus, uint8_t device, uint8_t function);
  static PciFunction Uart(uint8_t bus, uint8_t device, uint8_t function, const UartSpec &uart = {},
                          uint8_t uart_bar = 0);
  PciFunction &Put8(uint16_t offset, uint8_t value);
  PciFunction &Put16(uint16_t offset, uint16_t value);
  PciFunction &Put32(uint16_t offset, uint32_t value);
  PciFunction &Command(uint16_t command);
  PciFunction &Bar(uint8_t index, uint32_t value);
  // Bridge registers: bus numbers (0x19, 0x1A), memory base and limit
  // (0x20, 0x22), I/O base and limit (0x1C, 0x1D) with their upper halves
  // (0x30, 0x32), each as the register holds it.
  PciFunction &Buses(uint8_t secondary, uint8_t subordinate);
  PciFunction &MemoryWindow(uint16_t base, uint16_t limit);
  PciFunction &IoWindow(uint8_t base, uint8_t limit, uint16_t base_upper = 0, uint16_t limit_upper = 0);
  // A power-management control/status register at Offset in power state
  // State (0 = D0 ... 3 = D3).
  PciFunction &PowerManagement(uint16_t offset, uint8_t state);
  PciFunctionSpec Build() const { return spec_; }
  operator PciFunctionSpec() const { return spec_; }

 private:
  PciFunctionSpec spec_;
};

// 252 bytes of platform-information HOB data with the four values in place,
// at these offsets.
std::vector<uint8_t> PlatformInfoData(uint32_t info_word, uint8_t info_byte, uint32_t pair0, uint32_t pair1);
constexpr size_t kPlatformInfoDataSize = 252;
constexpr size_t kPlatformInfoWordOffset = 100;
constexpr size_t kPlatformInfoByteOffset = 104;
constexpr size_t kPlatformInfoPairOffset = 244;

// A flash device map built field by field. Build() gives its bytes: the
// 28-byte header, then one entry every EntrySize bytes from EntryOffset
// (padding zero). Size is the number of bytes built and the checksum byte
// (header byte 16) makes the header bytes sum to 0, unless either is forced.
class FlashMap {
 public:
  FlashMap &BaseAddress(uint64_t base_address);
  FlashMap &Entry(const EFI_GUID &type, const EFI_GUID &id, uint64_t region_offset, uint64_t region_size,
                  uint32_t attributes = 0);
  // Sets the excluded attribute bit (0x2) of the last entry.
  FlashMap &Excluded();
  FlashMap &EntryOffset(uint32_t entry_offset);
  FlashMap &EntrySize(uint32_t entry_size);
  FlashMap &Size(uint32_t size);
  FlashMap &Checksum(uint8_t checksum_byte);
  // A checksum byte one off the right one.
  FlashMap &BadChecksum();
  // The first four bytes, in place of "QFDM".
  FlashMap &Signature(const std::string &four_characters);
  std::vector<uint8_t> Build() const;
  // How many bytes Build() gives.
  uint64_t BuiltSize() const;
  operator std::vector<uint8_t>() const { return Build(); }

 private:
  struct EntryFields {
    EFI_GUID type{};
    EFI_GUID id{};
    uint64_t region_offset = 0;
    uint64_t region_size = 0;
    uint32_t attributes = 0;
  };
  std::string signature_ = "QFDM";
  uint64_t base_address_ = 0;
  uint32_t entry_offset_ = 28;
  uint32_t entry_size_ = 52;
  std::optional<uint32_t> size_;
  std::optional<uint8_t> checksum_;
  bool bad_checksum_ = false;
  std::vector<EntryFields> entries_;
};

// The bytes of an EFI_FIRMWARE_VOLUME_HEADER (72 bytes: the fixed part and a
// block map of one entry and its terminator) whose HeaderLength field holds
// header_length, for a volume of fv_length bytes.
std::vector<uint8_t> FirmwareVolumeHeader(uint16_t header_length, uint64_t fv_length);

// A flash window at a fixed address, erased (0xFF) unless another fill is
// given; Put writes bytes at an offset from its base.
class FlashWindow {
 public:
  FlashWindow(uint64_t base, uint64_t size, uint8_t fill = 0xFF);
  FlashWindow &Put(uint64_t at, const std::vector<uint8_t> &bytes);
  FlashWindow &FirmwareVolume(uint64_t at, uint16_t header_length, uint64_t fv_length);
  FlashWindowSpec Build() const & { return spec_; }
  // The window's bytes handed over rather than copied (a flash part is MiBs).
  FlashWindowSpec Build() && { return std::move(spec_); }
  operator FlashWindowSpec() const { return spec_; }

 private:
  FlashWindowSpec spec_;
};

}  // namespace quorvel::emu
