// HOB list access: the list captured at start-up and lookups by GUID.
#pragma once

#include "Uefi.h"

// The first HOB of the list, captured from the configuration table.
extern VOID *mHobList;

[[nodiscard]] EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

VOID *EFIAPI GetHobList();
// The first GUID-extension HOB named Guid at or after HobStart, or NULL.
VOID *EFIAPI GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);
// The first GUID-extension HOB named Guid in the captured list, or NULL.
VOID *EFIAPI GetFirstGuidHob(const EFI_GUID *Guid);
// BootMode of the hand-off information table, the first HOB of the list.
EFI_BOOT_MODE EFIAPI GetBootModeHob();

inline UINT16 GET_HOB_TYPE(const VOID *Hob) { return ((const EFI_HOB_GENERIC_HEADER *)Hob)->HobType; }
inline UINT16 GET_HOB_LENGTH(const VOID *Hob) { return ((const EFI_HOB_GENERIC_HEADER *)Hob)->HobLength; }
inline VOID *GET_NEXT_HOB(const VOID *Hob) { return (UINT8 *)Hob + GET_HOB_LENGTH(Hob); }
inline BOOLEAN END_OF_HOB_LIST(const VOID *Hob) { return GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST; }
inline VOID *GET_GUID_HOB_DATA(const VOID *GuidHob) { return (UINT8 *)GuidHob + sizeof(EFI_HOB_GUID_TYPE); }
inline UINT16 GET_GUID_HOB_DATA_SIZE(const VOID *GuidHob) {
  return (UINT16)(GET_HOB_LENGTH(GuidHob) - sizeof(EFI_HOB_GUID_TYPE));
}
