// The driver's own job: copy four values out of the platform-information HOB
// into a record in SMRAM and publish it as the interface of
// gSmmQuorvelProtocolGuid for other SMM drivers to read.
#include "Guid/QuorvelGuids.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/ServiceTables.h"
#include "Protocol/SmmBase2.h"
#include "QuorvelSmm.h"

MODULE_STATE EFI_SMM_BASE2_PROTOCOL *mPlatformInfoSmmBase2 = nullptr;
MODULE_STATE EFI_SMM_SYSTEM_TABLE2 *mPlatformInfoSmst = nullptr;
MODULE_STATE PLATFORM_INFO_RECORD *mPlatformInfo = nullptr;

namespace {

// Where the values lie in the HOB data, and how much data they need.
constexpr UINTN PLATFORM_INFO_WORD_OFFSET = 100;
constexpr UINTN PLATFORM_INFO_BYTE_OFFSET = 104;
constexpr UINTN PLATFORM_INFO_PAIR0_OFFSET = 244;
constexpr UINTN PLATFORM_INFO_PAIR1_OFFSET = 248;
constexpr UINTN PLATFORM_INFO_HOB_DATA_SIZE = 252;
static_assert(PLATFORM_INFO_PAIR1_OFFSET + sizeof(UINT32) == PLATFORM_INFO_HOB_DATA_SIZE);

// Gives back a record that was never published; nothing refers to it.
VOID ReleasePlatformInfoRecord() {
  (VOID) mPlatformInfoSmst->SmmFreePool(mPlatformInfo);
  mPlatformInfo = nullptr;
}

VOID CopyPlatformInfo(PLATFORM_INFO_RECORD *Record, const UINT8 *Data) {
  Record->InfoWord = ReadUnaligned32((const UINT32 *)(Data + PLATFORM_INFO_WORD_OFFSET));
  Record->InfoByte = Data[PLATFORM_INFO_BYTE_OFFSET];
  Record->InfoPair[0] = ReadUnaligned32((const UINT32 *)(Data + PLATFORM_INFO_PAIR0_OFFSET));
  Record->InfoPair[1] = ReadUnaligned32((const UINT32 *)(Data + PLATFORM_INFO_PAIR1_OFFSET));
}

}  // namespace

// Returns EFI_SUCCESS when the record is published and when there is no
// usable HOB (nothing is published then); otherwise the error of the service
// call that failed.
EFI_STATUS EFIAPI QuorvelSmmEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_HANDLE Handle = nullptr;

  DEBUG((DEBUG_INFO, "\nQuorvel Smm  Driver - Entry\n"));

  EFI_STATUS Status =
      gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, (VOID **)&mPlatformInfoSmmBase2);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Every SMM call below goes through this table, so without it there is
  // nothing the publisher can do.
  Status = mPlatformInfoSmmBase2->GetSmstLocation(mPlatformInfoSmmBase2, &mPlatformInfoSmst);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    mPlatformInfoSmst = nullptr;
    return Status;
  }

  Status =
      mPlatformInfoSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(PLATFORM_INFO_RECORD), (VOID **)&mPlatformInfo);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    mPlatformInfo = nullptr;
    return Status;
  }
  ZeroMem(mPlatformInfo, sizeof(PLATFORM_INFO_RECORD));

  const VOID *GuidHob = GetFirstGuidHob(&gPlatformInfoHobGuid);
  if (GuidHob == NULL) {
    ASSERT(GuidHob != NULL);
    DEBUG((DEBUG_ERROR, "\n Error:Platform Info Not found, Did not published gSmmQuorvelProtocolGuid\n"));
    ReleasePlatformInfoRecord();
    return EFI_SUCCESS;
  }
  // A HOB too short for the values would have them read from whatever
  // follows it; such a HOB is refused like a missing one.
  if (GET_GUID_HOB_DATA_SIZE(GuidHob) < PLATFORM_INFO_HOB_DATA_SIZE) {
    DEBUG((DEBUG_ERROR, "\n Error:Platform Info HOB too short, Did not published gSmmQuorvelProtocolGuid\n"));
    ReleasePlatformInfoRecord();
    return EFI_SUCCESS;
  }
  CopyPlatformInfo(mPlatformInfo, (const UINT8 *)GET_GUID_HOB_DATA(GuidHob));

  Status = mPlatformInfoSmst->SmmInstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(&gSmmQuorvelProtocolGuid),
                                                          EFI_NATIVE_INTERFACE, mPlatformInfo);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    ReleasePlatformInfoRecord();
    return Status;
  }

  DEBUG((DEBUG_INFO, "\nQuorvel Smm  Driver - Exit\n"));
  return EFI_SUCCESS;
}
