// Configuration registers keep their reserved, read-only and
// write-one-to-clear bits as the PCI Local Bus, PCI-to-PCI bridge and PCI
// Power Management specifications give them, and the chipset's ACPI
// registers keep theirs. The literals are the standards' own, not the
// model's constants, so a wrong shared constant fails here.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Devices/ChipsetAcpi.h"
#include "Devices/PciFunctionModels.h"

namespace quorvel::emu {
namespace {

// Checks modelled PCI configuration registers one write at a time. Each table row gives a register
// image, one write and the value the same register must read afterwards; the test builds a model
// from the row, performs the write and compares the read-back. The kind chooses which model class
// is built and, for the chipset, at which PCI function it sits. A new model is made for every row,
// so no row depends on what an earlier one wrote and rows may stand in any order.
enum class Kind { Device, Bridge, ChipsetDecode, ChipsetAcpiBase };

// One byte of the starting image. Wider registers are given low byte first: {0x06, 0x10} and
// {0x07, 0x82} start the status register at 0x8210.
struct ByteSet {
  uint16_t offset;
  uint8_t value;
};

// Rows fill these fields by position, so reordering them changes what the table means. The width
// is in bytes and serves both the write and the read-back; the last field is the value expected
// after the write.
struct ReservedCase {
  const char *why;
  Kind kind;
  std::vector<ByteSet> start;  // bytes of the header before the write
  uint16_t offset;
  uint8_t width;
  uint32_t written;
  uint32_t read;
};

// Builds the function a row describes from a 4096-byte image that is zero except for the bytes set
// here.
std::unique_ptr<PciFunctionModel> Make(const ReservedCase &c) {
  std::vector<uint8_t> config(4096, 0);
  // Vendor ID 0x8086, low byte first, with the device ID left 0. The row that writes 0x12345678 at
  // offset 0 expects exactly this back, 0x00008086.
  config[0x00] = 0x86;
  config[0x01] = 0x80;
  // Header type: 1 marks the type-1 layout of a bridge, 0 the ordinary type-0 layout.
  config[0x0E] = c.kind == Kind::Bridge ? 0x01 : 0x00;
  // Applied after the defaults, so a row can override them. The index is unchecked: offsets must
  // stay below 4096.
  for (const ByteSet &set : c.start) config[set.offset] = set.value;
  // Both chipset kinds build the same class, so the function number is what separates them: the
  // ACPI base at 0x40 is tested on function 2, the ACPI control at 0x44 on function 0.
  const PciLocation at{0, 31, c.kind == Kind::ChipsetAcpiBase ? uint8_t{2} : uint8_t{0}};
  switch (c.kind) {
    // The PMC starts as 0, which supports neither D1 nor D2. A row sets byte 0x43 to 0x02, PMC bit
    // 9, to allow D1.
    case Kind::Device:
      // A power-management capability at 0x40: PMC at 0x42, PMCSR at 0x44.
      return std::make_unique<PciFunctionModel>(at, config, 0x44);
    case Kind::Bridge:
      return std::make_unique<PciBridgeModel>(at, config, 0);
    case Kind::ChipsetDecode:
    case Kind::ChipsetAcpiBase:
      return std::make_unique<ChipsetFunctionModel>(at, config);
  }
  // Every enumerator returns above. The test dereferences the result unchecked, so a new kind
  // needs its own case.
  return nullptr;
}

TEST(PciReservedBits, AsTheStandardsGiveThem) {
  // Worked example, the dword write at 0x04: the status starts at 0xFA10 and the upper half 0xFFFF
  // clears its error bits 15:11, leaving 0x0210, while the lower half 0x0006 goes to the command
  // register, giving 0x02100006. For PMCSR, 0x7FFF keeps bits 1:0, 8 and 12:9, which is 0x1F03.
  const ReservedCase cases[] = {
      // Type-0 and common header.
      {"command bits 15:11 are reserved and read 0", Kind::Device, {}, 0x04, 2, 0xFFFF, 0x07FF},
      {"status: a 1 clears detected parity error (bit 15)", Kind::Device, {{0x06, 0x10}, {0x07, 0x82}}, 0x06, 2,
       0x8000, 0x0210},
      {"status: a 0 leaves the error bits, DEVSEL and capability list stand", Kind::Device,
       {{0x06, 0x10}, {0x07, 0x82}}, 0x06, 2, 0x06FF, 0x8210},
      {"a dword at the command register writes command and clears status errors", Kind::Device,
       {{0x06, 0x10}, {0x07, 0xFA}}, 0x04, 4, 0xFFFF0006, 0x02100006},
      {"vendor and device ID are read-only", Kind::Device, {}, 0x00, 4, 0x12345678, 0x00008086},
      {"BIST of a function without self-test is read-only", Kind::Device, {}, 0x0F, 1, 0x40, 0x00},
      {"BIST start of a function with self-test", Kind::Device, {{0x0F, 0x80}}, 0x0F, 1, 0x40, 0xC0},
      {"cache line size and latency timer are read-write", Kind::Device, {}, 0x0C, 2, 0x4010, 0x4010},
      {"a memory BAR keeps its type bits 3:0", Kind::Device, {{0x10, 0x0C}}, 0x10, 4, 0xFFFFFFFF, 0xFFFFFFFC},
      {"an I/O BAR keeps bit 0 set and reserved bit 1 clear", Kind::Device, {{0x14, 0x01}}, 0x14, 4, 0xFFFFFFFF,
       0xFFFFFFFD},
      {"expansion ROM: enable bit and address, bits 10:1 reserved", Kind::Device, {}, 0x30, 4, 0xFFFFFFFF,
       0xFFFFF801},
      {"subsystem IDs are read-only", Kind::Device, {{0x2C, 0x34}}, 0x2C, 4, 0xFFFFFFFF, 0x00000034},
      {"the capabilities pointer is read-only", Kind::Device, {{0x34, 0x40}}, 0x34, 1, 0x00, 0x40},
      {"bytes 0x35-0x3B are reserved", Kind::Device, {}, 0x38, 4, 0xFFFFFFFF, 0x00000000},
      {"interrupt line is read-write, interrupt pin read-only", Kind::Device, {{0x3D, 0x01}}, 0x3C, 2, 0xFF0B,
       0x010B},
      {"Min_Gnt and Max_Lat are read-only", Kind::Device, {}, 0x3E, 2, 0xFFFF, 0x0000},
      // Power management control/status (PMCSR at 0x44).
      {"PMCSR: power state, PME_En and Data_Select written; No_Soft_Reset, reserved bits and Data_Scale not",
       Kind::Device, {}, 0x44, 2, 0x7FFF, 0x1F03},
      {"PMCSR: PME_Status (bit 15) is cleared by writing 1", Kind::Device, {{0x45, 0x80}}, 0x44, 2, 0x8000, 0x0000},
      {"PMCSR: D1 is discarded where PMC says it is not supported", Kind::Device, {}, 0x44, 2, 0x0001, 0x0000},
      {"PMCSR: D1 is taken where PMC bit 9 supports it", Kind::Device, {{0x43, 0x02}}, 0x44, 2, 0x0001, 0x0001},
      {"PMCSR: D2 is discarded without PMC bit 10", Kind::Device, {{0x43, 0x02}}, 0x44, 2, 0x0002, 0x0000},
      // Type-1 header of a PCI-to-PCI bridge.
      {"bus numbers and secondary latency timer are read-write", Kind::Bridge, {}, 0x18, 4, 0x40302010,
       0x40302010},
      {"I/O base and limit keep their decode nibble (16-bit)", Kind::Bridge, {}, 0x1C, 2, 0xFFFF, 0xF0F0},
      {"I/O base and limit keep their decode nibble (32-bit)", Kind::Bridge, {{0x1C, 0x01}, {0x1D, 0x01}}, 0x1C, 2,
       0xFFFF, 0xF1F1},
      {"I/O upper 16 bits are read-write with 32-bit decoding", Kind::Bridge, {{0x1C, 0x01}, {0x1D, 0x01}}, 0x30, 4,
       0x56781234, 0x56781234},
      {"I/O upper 16 bits read 0 with 16-bit decoding", Kind::Bridge, {}, 0x30, 4, 0x56781234, 0x00000000},
      {"secondary status: reserved bits 4:0 read-only, bit 14 cleared by a 1", Kind::Bridge, {{0x1F, 0x40}}, 0x1E, 2,
       0x401F, 0x0000},
      {"secondary status: a 0 leaves received system error", Kind::Bridge, {{0x1F, 0x40}}, 0x1E, 2, 0x0000, 0x4000},
      {"memory base and limit: bits 3:0 are reserved", Kind::Bridge, {}, 0x20, 4, 0xFFFFFFFF, 0xFFF0FFF0},
      {"prefetchable window keeps its 64-bit type nibble", Kind::Bridge, {{0x24, 0x01}, {0x26, 0x01}}, 0x24, 4,
       0xFFFFFFFF, 0xFFF1FFF1},
      {"prefetchable upper base is read-write for a 64-bit window", Kind::Bridge, {{0x24, 0x01}, {0x26, 0x01}}, 0x28,
       4, 0xDEADBEEF, 0xDEADBEEF},
      {"prefetchable upper limit reads 0 for a 32-bit window", Kind::Bridge, {}, 0x2C, 4, 0xDEADBEEF, 0x00000000},
      {"bridge control bits 15:12 are reserved", Kind::Bridge, {}, 0x3E, 2, 0xFFFF, 0x0FFF},
      {"a bridge's capabilities pointer and reserved bytes are read-only", Kind::Bridge, {{0x34, 0x50}}, 0x34, 4,
       0xFFFFFFFF, 0x00000050},
      // The chipset's ACPI registers.
      {"ACPI base: bit 0 reads 1, bits 6:1 and 31:16 reserved", Kind::ChipsetAcpiBase, {}, 0x40, 4, 0xFFFFFFFF,
       0x0000FF81},
      {"ACPI control: enable (bit 7) and SCI routing (2:0); bits 6:3 reserved", Kind::ChipsetDecode, {}, 0x44, 1,
       0xFF, 0x87},
  };
  for (const ReservedCase &c : cases) {
    // Names the row in a failure message, since all rows share the one expectation below.
    SCOPED_TRACE(c.why);
    std::unique_ptr<PciFunctionModel> function = Make(c);
    function->WriteConfig(c.offset, c.width, c.written);
    // A failed expectation does not end the loop, so one run reports every row that is wrong.
    EXPECT_EQ(function->ReadConfig(c.offset, c.width), c.read);
  }
}

}  // namespace
}  // namespace quorvel::emu
