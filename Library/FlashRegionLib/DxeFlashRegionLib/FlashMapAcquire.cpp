// Finding the flash device map at load: the map HOB, or in recovery mode the
// recovery HOB or the dynamic setting; deciding whether the module runs in
// SMM; arranging that the queries stop once boot services end (outside SMM
// only); and handing the map to the sharing step.
#include "FlashMapLib.h"
#include "Guid/QuorvelGuids.h"
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/ServiceTables.h"
#include "Library/SettingsAccess/SettingsAccess.h"
#include "Protocol/SmmBase2.h"

MODULE_STATE BOOLEAN mFlashMapInSmm = FALSE;
MODULE_STATE EFI_SMM_SYSTEM_TABLE2 *mFlashMapSmst = nullptr;
MODULE_STATE EFI_EVENT mFlashMapExitEvent = nullptr;

namespace {

// Line under which a normal boot without a map HOB is reported; listeners
// and logs know the check by this number.
constexpr UINTN FLASH_MAP_NO_MAP_CHECK_LINE = 571;

// The dynamic setting that holds the map's address in recovery mode.
constexpr UINTN FLASH_MAP_ADDRESS_TOKEN = 0x30000017;

// The map that lies in the map HOB's data, or NULL when the HOB cannot hold
// it: too short for the header, or shorter than the map says it is. Nothing
// outside the HOB is ever read through such a map. (The HOB lookup only
// returns GUID HOBs long enough for their name, so the data size is sound.)
FLASH_MAP_HEADER *MapInsideHob(VOID *GuidHob) {
  const UINTN DataSize = GET_GUID_HOB_DATA_SIZE(GuidHob);
  if (DataSize < sizeof(FLASH_MAP_HEADER)) {
    return nullptr;
  }
  FLASH_MAP_HEADER *Map = (FLASH_MAP_HEADER *)GET_GUID_HOB_DATA(GuidHob);
  if (Map->Size > DataSize) {
    return nullptr;
  }
  return Map;
}

// The map's address in recovery mode: the first 8 data bytes of the recovery
// HOB, else the dynamic setting. A recovery HOB too short to hold an address
// gives none (0).
UINT64 RecoveryMapAddress() {
  VOID *RecoveryHob = GetFirstGuidHob(&gRecoveryFlashDeviceMapHobGuid);
  if (RecoveryHob == NULL) {
    return LibPcdGetEx64(&gFlashMapTokenSpaceGuid, FLASH_MAP_ADDRESS_TOKEN);
  }
  if (GET_GUID_HOB_DATA_SIZE(RecoveryHob) < sizeof(UINT64)) {
    return 0;
  }
  return ReadUnaligned64((const UINT64 *)GET_GUID_HOB_DATA(RecoveryHob));
}

}  // namespace

EFI_STATUS EFIAPI FlashMapLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;

  VOID *MapHob = GetFirstGuidHob(&gFlashDeviceMapHobGuid);
  if (MapHob != NULL) {
    mFlashMap = MapInsideHob(MapHob);
  } else {
    if (GetBootModeHob() != BOOT_IN_RECOVERY_MODE) {
      ASSERT_AT_LINE(FALSE, FLASH_MAP_NO_MAP_CHECK_LINE);
      return EFI_NOT_FOUND;
    }
    mFlashMap = (FLASH_MAP_HEADER *)(UINTN)RecoveryMapAddress();
  }

  // A failed lookup of the SMM base protocol counts as outside SMM.
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (gBS != NULL) {
    Status = gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, (VOID **)&SmmBase2);
  }
  mFlashMapInSmm = FALSE;
  if (!EFI_ERROR(Status) && SmmBase2 != NULL) {
    BOOLEAN InSmm = FALSE;
    (VOID) SmmBase2->InSmm(SmmBase2, &InSmm);
    mFlashMapInSmm = InSmm;
  }

  if (mFlashMapInSmm) {
    EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
    Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    mFlashMapSmst = Smst;
  } else if (gBS != NULL) {
    // Not looked at: without the event the queries simply keep serving.
    EFI_EVENT Event = nullptr;
    Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FlashMapExitBootServicesNotify, nullptr,
                                &gEfiEventExitBootServicesGuid, &Event);
    mFlashMapExitEvent = EFI_ERROR(Status) ? nullptr : Event;
  }

  (VOID) FlashMapShare(&mFlashMap);
  return EFI_SUCCESS;
}

VOID EFIAPI FlashMapExitBootServicesNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  (VOID) gBS->CloseEvent(mFlashMapExitEvent);
  mFlashMapBootServicesEnded = TRUE;
}

EFI_STATUS EFIAPI FlashMapLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  if (mFlashMapExitEvent != NULL && gBS != NULL) {
    (VOID) gBS->CloseEvent(mFlashMapExitEvent);
  }
  return EFI_SUCCESS;
}
