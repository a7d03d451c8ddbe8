// The HOB list: captured once from the configuration table, then walked by
// each HOB's type and length up to the end HOB.
#include "Library/HobLib.h"

#include "Guid/QuorvelGuids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/UefiLib.h"

MODULE_STATE VOID *mHobList = nullptr;

EFI_STATUS EFIAPI HobLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiHobListGuid, &mHobList);
  ASSERT_EFI_ERROR(Status);
  ASSERT(mHobList != NULL);
  return EFI_SUCCESS;
}

// NULL until the constructor has found the list.
VOID *EFIAPI GetHobList() {
  return mHobList;
}

// A HOB shorter than its generic header cannot be stepped over safely, so it
// ends the walk as the end HOB would. A GUID-extension HOB too short to hold
// its name is never matched: its name would lie outside it.
VOID *EFIAPI GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  ASSERT(Guid != NULL);
  if (Guid == NULL) {
    return nullptr;
  }
  const UINT8 *Hob = (const UINT8 *)HobStart;
  while (Hob != NULL && !END_OF_HOB_LIST(Hob)) {
    UINT16 Length = GET_HOB_LENGTH(Hob);
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    if (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(&((const EFI_HOB_GUID_TYPE *)Hob)->Name, Guid)) {
      return (VOID *)Hob;
    }
    Hob += Length;
  }
  return nullptr;
}

VOID *EFIAPI GetFirstGuidHob(const EFI_GUID *Guid) {
  return GetNextGuidHob(Guid, GetHobList());
}

EFI_BOOT_MODE EFIAPI GetBootModeHob() {
  const VOID *HandOff = GetHobList();
  ASSERT(HandOff != NULL);
  if (HandOff == NULL) {
    return BOOT_WITH_FULL_CONFIGURATION;
  }
  // A list that does not start with a hand-off table holding a boot mode
  // has none to read; it counts as a normal boot.
  if (GET_HOB_TYPE(HandOff) != EFI_HOB_TYPE_HANDOFF ||
      GET_HOB_LENGTH(HandOff) < offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) + sizeof(EFI_BOOT_MODE)) {
    return BOOT_WITH_FULL_CONFIGURATION;
  }
  return ((const EFI_HOB_HANDOFF_INFO_TABLE *)HandOff)->BootMode;
}
