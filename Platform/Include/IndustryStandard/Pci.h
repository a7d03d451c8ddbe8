// PCI configuration space as the PCI Local Bus specification lays it out:
// the header every function starts with, the type-0 header of an ordinary
// function, the command and base-address register bits, the power-management
// control register's power state, and the PCI Express memory-mapped
// configuration address. Shared by the module's PCI code and the host
// platform's function models; freestanding, base types only. The bridge
// (type-1) header is in PciBridge.h.
#pragma once

#include "Uefi/UefiBaseType.h"

// ---------------------------------------------------------------------------
// The first 16 bytes, alike in every header type.
#pragma pack(push, 1)
struct PCI_COMMON_HEADER {
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 Command;
  UINT16 Status;
  UINT8 RevisionId;
  UINT8 ClassCode[3];  // programming interface, sub-class, base class
  UINT8 CacheLineSize;
  UINT8 LatencyTimer;
  UINT8 HeaderType;
  UINT8 Bist;
};
#pragma pack(pop)
static_assert(sizeof(PCI_COMMON_HEADER) == 16);
static_assert(offsetof(PCI_COMMON_HEADER, VendorId) == 0x00);
static_assert(offsetof(PCI_COMMON_HEADER, DeviceId) == 0x02);
static_assert(offsetof(PCI_COMMON_HEADER, Command) == 0x04);
static_assert(offsetof(PCI_COMMON_HEADER, Status) == 0x06);
static_assert(offsetof(PCI_COMMON_HEADER, RevisionId) == 0x08);
static_assert(offsetof(PCI_COMMON_HEADER, ClassCode) == 0x09);
static_assert(offsetof(PCI_COMMON_HEADER, CacheLineSize) == 0x0C);
static_assert(offsetof(PCI_COMMON_HEADER, HeaderType) == 0x0E);
static_assert(offsetof(PCI_COMMON_HEADER, Bist) == 0x0F);

// ---------------------------------------------------------------------------
// The type-0 header of a function that is not a bridge.
constexpr UINTN PCI_TYPE0_BAR_COUNT = 6;

#pragma pack(push, 1)
struct PCI_TYPE0_HEADER {
  PCI_COMMON_HEADER Common;
  UINT32 Bar[PCI_TYPE0_BAR_COUNT];
  UINT32 CardbusCisPointer;
  UINT16 SubsystemVendorId;
  UINT16 SubsystemId;
  UINT32 ExpansionRomBase;
  UINT8 CapabilityPointer;
  UINT8 Reserved[7];
  UINT8 InterruptLine;
  UINT8 InterruptPin;
  UINT8 MinimumGrant;
  UINT8 MaximumLatency;
};
#pragma pack(pop)
static_assert(sizeof(PCI_TYPE0_HEADER) == 64);
static_assert(offsetof(PCI_TYPE0_HEADER, Bar) == 0x10);
static_assert(offsetof(PCI_TYPE0_HEADER, CardbusCisPointer) == 0x28);
static_assert(offsetof(PCI_TYPE0_HEADER, SubsystemVendorId) == 0x2C);
static_assert(offsetof(PCI_TYPE0_HEADER, ExpansionRomBase) == 0x30);
static_assert(offsetof(PCI_TYPE0_HEADER, CapabilityPointer) == 0x34);
static_assert(offsetof(PCI_TYPE0_HEADER, InterruptLine) == 0x3C);
static_assert(offsetof(PCI_TYPE0_HEADER, MaximumLatency) == 0x3F);

// ---------------------------------------------------------------------------
// Register offsets, for configuration accesses.
constexpr UINT16 PCI_VENDOR_ID_OFFSET = offsetof(PCI_COMMON_HEADER, VendorId);
constexpr UINT16 PCI_DEVICE_ID_OFFSET = offsetof(PCI_COMMON_HEADER, DeviceId);
constexpr UINT16 PCI_COMMAND_OFFSET = offsetof(PCI_COMMON_HEADER, Command);
constexpr UINT16 PCI_REVISION_ID_OFFSET = offsetof(PCI_COMMON_HEADER, RevisionId);
constexpr UINT16 PCI_CLASS_CODE_OFFSET = offsetof(PCI_COMMON_HEADER, ClassCode);
constexpr UINT16 PCI_HEADER_TYPE_OFFSET = offsetof(PCI_COMMON_HEADER, HeaderType);
constexpr UINT16 PCI_CACHE_LINE_SIZE_OFFSET = offsetof(PCI_COMMON_HEADER, CacheLineSize);
constexpr UINT16 PCI_LATENCY_TIMER_OFFSET = offsetof(PCI_COMMON_HEADER, LatencyTimer);
constexpr UINT16 PCI_BIST_OFFSET = offsetof(PCI_COMMON_HEADER, Bist);
constexpr UINT16 PCI_TYPE0_EXPANSION_ROM_OFFSET = offsetof(PCI_TYPE0_HEADER, ExpansionRomBase);
// The interrupt line lies at the same offset in both header layouts.
constexpr UINT16 PCI_INTERRUPT_LINE_OFFSET = offsetof(PCI_TYPE0_HEADER, InterruptLine);
// The header both layouts share the size of; device-specific registers
// and capabilities follow it.
constexpr UINT16 PCI_STANDARD_HEADER_SIZE = sizeof(PCI_TYPE0_HEADER);
// Base-address register N of a type-0 header lies at this offset + 4 * N.
constexpr UINT16 PCI_BAR0_OFFSET = offsetof(PCI_TYPE0_HEADER, Bar);
constexpr UINT16 PCI_BAR_REGISTER_SIZE = sizeof(UINT32);

// ---------------------------------------------------------------------------
// Command register bits.
constexpr UINT16 PCI_COMMAND_IO_SPACE = 0x0001;
constexpr UINT16 PCI_COMMAND_MEMORY_SPACE = 0x0002;
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT16 PCI_COMMAND_INTERRUPT_DISABLE = 0x0400;

// Header type: bits 6-0 the layout of the rest of the header, bit 7 set on a
// device with more than one function.
constexpr UINT8 PCI_HEADER_TYPE_LAYOUT_MASK = 0x7F;
constexpr UINT8 PCI_HEADER_TYPE_DEVICE = 0x00;
constexpr UINT8 PCI_HEADER_TYPE_BRIDGE = 0x01;
constexpr UINT8 PCI_HEADER_TYPE_MULTI_FUNCTION = 0x80;

// Base-address registers: bit 0 set for an I/O BAR. An I/O BAR holds its
// address in bits 31-2, a memory BAR in bits 31-4 above its type (bits 2-1:
// 32 or 64 bits wide) and prefetchable bit (bit 3).
constexpr UINT32 PCI_BAR_IO_SPACE = 0x00000001;
constexpr UINT32 PCI_BAR_IO_ADDRESS_MASK = 0xFFFFFFFC;
constexpr UINT32 PCI_BAR_MEMORY_ADDRESS_MASK = 0xFFFFFFF0;

// The power-management control/status register of the power-management
// capability: bits 1-0 the power state, 0 for D0 (full power), 3 for D3hot.
constexpr UINT16 PCI_POWER_STATE_MASK = 0x0003;
constexpr UINT16 PCI_POWER_STATE_D0 = 0x0000;

// ---------------------------------------------------------------------------
// PCI Express memory-mapped configuration: each function has 4 KiB of
// configuration space at bus << 20 | device << 15 | function << 12 from the
// window's base.
constexpr UINTN PCI_EXPRESS_BUS_SHIFT = 20;
constexpr UINTN PCI_EXPRESS_DEVICE_SHIFT = 15;
constexpr UINTN PCI_EXPRESS_FUNCTION_SHIFT = 12;
constexpr UINTN PCI_MAX_DEVICE = 0x1F;
constexpr UINTN PCI_MAX_FUNCTION = 0x07;
constexpr UINTN PCI_EXPRESS_CONFIG_SPACE_SIZE = 0x1000;
