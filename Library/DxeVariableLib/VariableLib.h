// Preparation of UEFI variable access: where the variable regions of the
// flash device lie, and the SMM variable protocol inside SMM or the runtime
// services and the end of boot services outside it.
#pragma once

#include "Protocol/SmmVariable.h"
#include "Uefi.h"

// The gVariableRegionTypeGuid region with the all-zero identity; 0 when the
// flash map has none.
extern UINT64 mVariableRegionBase;
extern UINT64 mVariableRegionSize;
// The first byte after the firmware volume header at the start of the
// gVariableFvRegionTypeGuid region; 0 when the map has no such region or
// the region is too short to hold the header's length field.
extern UINT64 mVariableFvDataStart;
extern EFI_SMM_SYSTEM_TABLE2 *mVariableSmst;
extern EFI_SMM_VARIABLE_PROTOCOL *mSmmVariable;
extern VOID *mSmmVariableRegistration;
extern EFI_RUNTIME_SERVICES *mVariableRt;
extern EFI_EVENT mVariableExitEvent;
extern BOOLEAN mVariableBootServicesEnded;

[[nodiscard]] EFI_STATUS EFIAPI VariableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI VariableLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI VariableLibSmmVariableNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
VOID EFIAPI VariableLibExitBootServicesNotify(EFI_EVENT Event, VOID *Context);

// Platform hooks on the library's stored pointers; empty in this module,
// they answer EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS EFIAPI VariableLibPointerHook(VOID *StoredPointer);
[[nodiscard]] EFI_STATUS EFIAPI VariableLibPointerReleaseHook(VOID *StoredPointer);
