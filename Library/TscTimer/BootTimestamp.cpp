// The boot timestamp: the TSC value an earlier boot phase recorded in the
// boot-timestamp HOB, or else a fresh sample kept by the module itself.
#include "Guid/QuorvelGuids.h"
#include "Library/HobLib.h"
#include "Library/TscTimer/TscTimer.h"

MODULE_STATE UINT64 *mBootTimestamp = nullptr;
MODULE_STATE UINT64 mSampledBootTimestamp = 0;

EFI_STATUS EFIAPI BootTimestampConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  // A HOB too short to hold a timestamp records none; pointing into it would
  // make the timestamp the bytes of whatever follows.
  VOID *Hob = GetFirstGuidHob(&gBootTimestampHobGuid);
  if (Hob != NULL && GET_GUID_HOB_DATA_SIZE(Hob) >= sizeof(UINT64)) {
    mBootTimestamp = (UINT64 *)GET_GUID_HOB_DATA(Hob);
    return EFI_SUCCESS;
  }

  // A counter that reads 0 right after reset is sampled again, a few times.
  mBootTimestamp = &mSampledBootTimestamp;
  for (UINTN Sample = 0; Sample < BOOT_TIMESTAMP_SAMPLES; Sample++) {
    *mBootTimestamp = GetPerformanceCounter();
    if (*mBootTimestamp != 0) {
      break;
    }
  }
  return EFI_SUCCESS;
}
