// The SMRAM-aware pool allocator. Buffers come from the SMM pool; a buffer is
// given back to the SMM pool when it lies inside one of the SMRAM ranges and
// to the boot-services pool otherwise, so the allocator keeps the SMRAM map.
// Without a map (its lookup or fetch failed) nothing tells the two pools
// apart; every buffer this allocator hands out comes from the SMM pool, so
// that is where a buffer goes back while the SMM table is known. Handing an
// SMRAM buffer to the boot-services pool would leak it and make that pool
// read a block header it never wrote.
#include "Guid/QuorvelGuids.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ServiceTables.h"

MODULE_STATE EFI_SMRAM_DESCRIPTOR *mSmramRanges = nullptr;
MODULE_STATE UINTN mSmramRangeCount = 0;
// Set while a failed free is being reported: the report frees its own buffer,
// and a free that fails again must not report itself without end.
MODULE_STATE BOOLEAN mReportingFreeFailure = FALSE;

EFI_STATUS EFIAPI SmmMemoryAllocationLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (gBS != NULL) {
    Status = gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmAccess2ProtocolGuid), nullptr, (VOID **)&SmmAccess);
  }
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || SmmAccess == NULL) {
    return EFI_SUCCESS;
  }

  // First ask for the size of the map, then fetch it into SMM pool.
  UINTN Size = 0;
  Status = SmmAccess->GetCapabilities(SmmAccess, &Size, nullptr);
  ASSERT(Status == EFI_BUFFER_TOO_SMALL);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0 || gSmst == NULL) {
    return EFI_SUCCESS;
  }
  VOID *Ranges = nullptr;
  Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Ranges);
  mSmramRanges = EFI_ERROR(Status) ? nullptr : (EFI_SMRAM_DESCRIPTOR *)Ranges;
  ASSERT(mSmramRanges != NULL);
  if (mSmramRanges == NULL) {
    return EFI_SUCCESS;
  }
  Status = SmmAccess->GetCapabilities(SmmAccess, &Size, mSmramRanges);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    (VOID) gSmst->SmmFreePool(mSmramRanges);
    mSmramRanges = nullptr;
    return EFI_SUCCESS;
  }
  mSmramRangeCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmMemoryAllocationLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  if (mSmramRanges != NULL) {
    FreePool(mSmramRanges);
    mSmramRanges = nullptr;
    mSmramRangeCount = 0;
  }
  return EFI_SUCCESS;
}

VOID *EFIAPI AllocatePool(UINTN AllocationSize) {
  if (gSmst == NULL) {
    return nullptr;
  }
  VOID *Buffer = nullptr;
  EFI_STATUS Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, AllocationSize, &Buffer);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return Buffer;
}

BOOLEAN EFIAPI BufferInSmram(const VOID *Buffer) {
  UINT64 Address = (UINT64)(UINTN)Buffer;
  for (UINTN Index = 0; Index < mSmramRangeCount; Index++) {
    const EFI_SMRAM_DESCRIPTOR *Range = &mSmramRanges[Index];
    if (Address >= Range->PhysicalStart && Address - Range->PhysicalStart < Range->PhysicalSize) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID EFIAPI FreePool(VOID *Buffer) {
  EFI_STATUS Status;
  const BOOLEAN ToSmmPool = mSmramRangeCount == 0 ? (BOOLEAN)(gSmst != NULL) : BufferInSmram(Buffer);
  if (ToSmmPool) {
    Status = gSmst != NULL ? gSmst->SmmFreePool(Buffer) : EFI_NOT_READY;
  } else {
    Status = gBS != NULL ? gBS->FreePool(Buffer) : EFI_NOT_READY;
  }
  if (EFI_ERROR(Status) && !mReportingFreeFailure) {
    mReportingFreeFailure = TRUE;
    ASSERT_EFI_ERROR(Status);
    mReportingFreeFailure = FALSE;
  }
}
