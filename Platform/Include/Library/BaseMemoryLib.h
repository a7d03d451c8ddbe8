// Memory copy, fill and compare, and GUID helpers of the kit.
#pragma once

#include "Uefi.h"

VOID *EFIAPI CopyMem(VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);
VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length);
// Zero when the buffers match; otherwise the difference of the first
// differing bytes.
INTN EFIAPI CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);
EFI_GUID *EFIAPI CopyGuid(EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid);
BOOLEAN EFIAPI CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
