// PCI configuration access through the PCI Express memory window: every
// configuration register is a memory location at the window base plus its
// PCI_LIB_ADDRESS.
#include "Library/HardwareAccess.h"
#include "Library/PciExpressLib.h"

// Turns PCI configuration reads and writes into MMIO accesses at mPciExpressBase plus the given
// address. The constructor must run first, since the base is 0 until then. The Or and And helpers
// combine the read and write of their own width.
FIXED_SETTING UINT64 PciExpressBaseAddress = 0x80000000;

MODULE_STATE UINTN mPciExpressBase = 0;

EFI_STATUS EFIAPI PciExpressLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  mPciExpressBase = (UINTN)PciExpressBaseAddress;
  return EFI_SUCCESS;
}

// With a base of 0x80000000, Address 0x1004 reads memory at 0x80001004.
UINT8 EFIAPI PciRead8(UINTN Address) {
  return MmioRead8(mPciExpressBase + Address);
}
UINT16 EFIAPI PciRead16(UINTN Address) {
  return MmioRead16(mPciExpressBase + Address);
}
UINT32 EFIAPI PciRead32(UINTN Address) {
  return MmioRead32(mPciExpressBase + Address);
}

UINT8 EFIAPI PciWrite8(UINTN Address, UINT8 Value) {
  return MmioWrite8(mPciExpressBase + Address, Value);
}
UINT16 EFIAPI PciWrite16(UINTN Address, UINT16 Value) {
  return MmioWrite16(mPciExpressBase + Address, Value);
}
UINT32 EFIAPI PciWrite32(UINTN Address, UINT32 Value) {
  return MmioWrite32(mPciExpressBase + Address, Value);
}

// The read and the write are two separate bus accesses.
UINT8 EFIAPI PciOr8(UINTN Address, UINT8 OrData) {
  return PciWrite8(Address, (UINT8)(PciRead8(Address) | OrData));
}

UINT16 EFIAPI PciOr16(UINTN Address, UINT16 OrData) {
  return PciWrite16(Address, (UINT16)(PciRead16(Address) | OrData));
}

// Clears the bits that are 0 in AndData: 0x0107 with 0xFFFB becomes 0x0103.
UINT16 EFIAPI PciAnd16(UINTN Address, UINT16 AndData) {
  return PciWrite16(Address, (UINT16)(PciRead16(Address) & AndData));
}
