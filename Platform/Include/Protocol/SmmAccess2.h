// EFI_SMM_ACCESS2_PROTOCOL and the SMRAM descriptor (PI specification, volume 4).
#pragma once

#include "Uefi/UefiBaseType.h"

// Describes SMRAM ranges and the protocol that opens, closes, locks and lists them. The state
// values are single bits that combine in RegionState, so a closed and locked range carries 0x2 |
// 0x4 = 0x6.
constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
constexpr UINT64 EFI_CACHEABLE = 0x00000008;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  // Length in bytes; the range ends just before PhysicalStart + PhysicalSize.
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

struct EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL *This);
// SmramMapSize is in bytes, not descriptors. Callers usually ask twice: a buffer that is too small
// yields EFI_BUFFER_TOO_SMALL and the needed size, where 64 means two descriptors.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  // The two flags occupy offsets 32 and 33, and tail padding brings the structure to 40.
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 40);
