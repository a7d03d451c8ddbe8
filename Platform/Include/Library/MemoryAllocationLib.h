// The SMRAM-aware pool allocator: buffers come from the SMM pool; a buffer is
// returned to the SMM pool when it lies inside an SMRAM range and to the
// boot-services pool otherwise.
#pragma once

#include "Protocol/SmmAccess2.h"
#include "Uefi.h"

extern EFI_SMRAM_DESCRIPTOR *mSmramRanges;
extern UINTN mSmramRangeCount;

[[nodiscard]] EFI_STATUS EFIAPI SmmMemoryAllocationLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI SmmMemoryAllocationLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// AllocationSize bytes of SMM pool (EfiRuntimeServicesData), or NULL.
VOID *EFIAPI AllocatePool(UINTN AllocationSize);
VOID EFIAPI FreePool(VOID *Buffer);
// TRUE when Buffer lies inside one of the SMRAM ranges.
BOOLEAN EFIAPI BufferInSmram(const VOID *Buffer);
