// The type-1 configuration header of a PCI-to-PCI bridge, as the PCI-to-PCI
// Bridge Architecture specification lays it out: bus numbers and the I/O and
// memory windows it passes on to its secondary bus. Shared by the module's
// serial-port location and the host platform's bridge model.
#pragma once

#include "IndustryStandard/Pci.h"

#pragma pack(push, 1)
struct PCI_TYPE1_HEADER {
  PCI_COMMON_HEADER Common;
  UINT32 Bar[2];
  UINT8 PrimaryBus;
  UINT8 SecondaryBus;
  UINT8 SubordinateBus;
  UINT8 SecondaryLatencyTimer;
  UINT8 IoBase;
  UINT8 IoLimit;
  UINT16 SecondaryStatus;
  UINT16 MemoryBase;
  UINT16 MemoryLimit;
  UINT16 PrefetchableMemoryBase;
  UINT16 PrefetchableMemoryLimit;
  UINT32 PrefetchableBaseUpper;
  UINT32 PrefetchableLimitUpper;
  UINT16 IoBaseUpper;
  UINT16 IoLimitUpper;
  UINT8 CapabilityPointer;
  UINT8 Reserved[3];
  UINT32 ExpansionRomBase;
  UINT8 InterruptLine;
  UINT8 InterruptPin;
  UINT16 BridgeControl;
};
#pragma pack(pop)
static_assert(sizeof(PCI_TYPE1_HEADER) == 64);
static_assert(offsetof(PCI_TYPE1_HEADER, Bar) == 0x10);
static_assert(offsetof(PCI_TYPE1_HEADER, PrimaryBus) == 0x18);
static_assert(offsetof(PCI_TYPE1_HEADER, SecondaryBus) == 0x19);
static_assert(offsetof(PCI_TYPE1_HEADER, SubordinateBus) == 0x1A);
static_assert(offsetof(PCI_TYPE1_HEADER, IoBase) == 0x1C);
static_assert(offsetof(PCI_TYPE1_HEADER, IoLimit) == 0x1D);
static_assert(offsetof(PCI_TYPE1_HEADER, SecondaryStatus) == 0x1E);
static_assert(offsetof(PCI_TYPE1_HEADER, MemoryBase) == 0x20);
static_assert(offsetof(PCI_TYPE1_HEADER, MemoryLimit) == 0x22);
static_assert(offsetof(PCI_TYPE1_HEADER, PrefetchableMemoryBase) == 0x24);
static_assert(offsetof(PCI_TYPE1_HEADER, PrefetchableBaseUpper) == 0x28);
static_assert(offsetof(PCI_TYPE1_HEADER, PrefetchableLimitUpper) == 0x2C);
static_assert(offsetof(PCI_TYPE1_HEADER, IoBaseUpper) == 0x30);
static_assert(offsetof(PCI_TYPE1_HEADER, IoLimitUpper) == 0x32);
static_assert(offsetof(PCI_TYPE1_HEADER, CapabilityPointer) == 0x34);
static_assert(offsetof(PCI_TYPE1_HEADER, ExpansionRomBase) == 0x38);
static_assert(offsetof(PCI_TYPE1_HEADER, BridgeControl) == 0x3E);

// Register offsets, for configuration accesses.
constexpr UINT16 PCI_BRIDGE_PRIMARY_BUS_OFFSET = offsetof(PCI_TYPE1_HEADER, PrimaryBus);
constexpr UINT16 PCI_BRIDGE_SECONDARY_BUS_OFFSET = offsetof(PCI_TYPE1_HEADER, SecondaryBus);
constexpr UINT16 PCI_BRIDGE_SUBORDINATE_BUS_OFFSET = offsetof(PCI_TYPE1_HEADER, SubordinateBus);
constexpr UINT16 PCI_BRIDGE_IO_BASE_OFFSET = offsetof(PCI_TYPE1_HEADER, IoBase);
constexpr UINT16 PCI_BRIDGE_IO_LIMIT_OFFSET = offsetof(PCI_TYPE1_HEADER, IoLimit);
constexpr UINT16 PCI_BRIDGE_MEMORY_BASE_OFFSET = offsetof(PCI_TYPE1_HEADER, MemoryBase);
constexpr UINT16 PCI_BRIDGE_MEMORY_LIMIT_OFFSET = offsetof(PCI_TYPE1_HEADER, MemoryLimit);
constexpr UINT16 PCI_BRIDGE_IO_BASE_UPPER_OFFSET = offsetof(PCI_TYPE1_HEADER, IoBaseUpper);
constexpr UINT16 PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET = offsetof(PCI_TYPE1_HEADER, IoLimitUpper);
constexpr UINT16 PCI_BRIDGE_SECONDARY_STATUS_OFFSET = offsetof(PCI_TYPE1_HEADER, SecondaryStatus);
constexpr UINT16 PCI_BRIDGE_PREFETCHABLE_BASE_OFFSET = offsetof(PCI_TYPE1_HEADER, PrefetchableMemoryBase);
constexpr UINT16 PCI_BRIDGE_PREFETCHABLE_LIMIT_OFFSET = offsetof(PCI_TYPE1_HEADER, PrefetchableMemoryLimit);
constexpr UINT16 PCI_BRIDGE_PREFETCHABLE_BASE_UPPER_OFFSET = offsetof(PCI_TYPE1_HEADER, PrefetchableBaseUpper);
constexpr UINT16 PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER_OFFSET = offsetof(PCI_TYPE1_HEADER, PrefetchableLimitUpper);
constexpr UINT16 PCI_BRIDGE_EXPANSION_ROM_OFFSET = offsetof(PCI_TYPE1_HEADER, ExpansionRomBase);
constexpr UINT16 PCI_BRIDGE_CONTROL_OFFSET = offsetof(PCI_TYPE1_HEADER, BridgeControl);

// I/O base and limit: bits 7-4 are address bits 15-12; bits 3-0 say how wide
// the bridge decodes I/O addresses (0: 16 bits, 1: 32 bits, the upper 16 in
// the two upper registers). The window is 4 KiB-aligned; its limit covers
// the whole last 4 KiB.
constexpr UINT8 PCI_BRIDGE_IO_ADDRESS_MASK = 0xF0;
constexpr UINT8 PCI_BRIDGE_IO_DECODE_MASK = 0x0F;
constexpr UINT8 PCI_BRIDGE_IO_DECODE_32BIT = 0x01;
constexpr UINT8 PCI_BRIDGE_IO_ADDRESS_SHIFT = 8;
constexpr UINT8 PCI_BRIDGE_IO_UPPER_SHIFT = 16;
constexpr UINT32 PCI_BRIDGE_IO_GRANULARITY = 0x1000;

// Memory base and limit: bits 15-4 are address bits 31-20; bits 3-0 read 0.
// The window is 1 MiB-aligned; its limit covers the whole last 1 MiB.
constexpr UINT16 PCI_BRIDGE_MEMORY_ADDRESS_MASK = 0xFFF0;
constexpr UINT8 PCI_BRIDGE_MEMORY_ADDRESS_SHIFT = 16;
constexpr UINT32 PCI_BRIDGE_MEMORY_GRANULARITY = 0x100000;
