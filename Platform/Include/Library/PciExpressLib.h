// PCI configuration access through the PCI Express memory window.
#pragma once

#include "IndustryStandard/Pci.h"
#include "Uefi.h"

// Bus << 20 | Device << 15 | Function << 12 | Register.
constexpr UINTN PCI_LIB_ADDRESS(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  // The fields are ORed without masking, so a device above 31 or a function above 7 spills into
  // the field above it. Device 31, function 2, register 0x10 on bus 0 gives 0xF8000 | 0x2000 |
  // 0x10 = 0xFA010.
  return (Bus << PCI_EXPRESS_BUS_SHIFT) | (Device << PCI_EXPRESS_DEVICE_SHIFT) |
         (Function << PCI_EXPRESS_FUNCTION_SHIFT) | Register;
}

// Const in the image but writable in the host build, so code must not assume the value is a
// compile-time constant.
extern FIXED_SETTING_DECL UINT64 PciExpressBaseAddress;
extern UINTN mPciExpressBase;

[[nodiscard]] EFI_STATUS EFIAPI PciExpressLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

UINT8 EFIAPI PciRead8(UINTN Address);
UINT16 EFIAPI PciRead16(UINTN Address);
UINT32 EFIAPI PciRead32(UINTN Address);
UINT8 EFIAPI PciWrite8(UINTN Address, UINT8 Value);
UINT16 EFIAPI PciWrite16(UINTN Address, UINT16 Value);
UINT32 EFIAPI PciWrite32(UINTN Address, UINT32 Value);
UINT8 EFIAPI PciOr8(UINTN Address, UINT8 OrData);
UINT16 EFIAPI PciOr16(UINTN Address, UINT16 OrData);
UINT16 EFIAPI PciAnd16(UINTN Address, UINT16 AndData);
