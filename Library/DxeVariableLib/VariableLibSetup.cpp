// The variable library's constructor and destructor: the flash regions of
// the variable store, then the SMM variable protocol (located now, or awaited
// through a protocol notification) inside SMM, or the runtime services and
// an exit-boot-services event outside it.
#include "Guid/QuorvelGuids.h"
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Library/FlashRegionLib/DxeFlashRegionLib/FlashMapLib.h"
#include "Library/ServiceTables.h"
#include "Protocol/SmmBase2.h"
#include "VariableLib.h"

MODULE_STATE UINT64 mVariableRegionBase = 0;
MODULE_STATE UINT64 mVariableRegionSize = 0;
MODULE_STATE UINT64 mVariableFvDataStart = 0;
MODULE_STATE EFI_SMM_SYSTEM_TABLE2 *mVariableSmst = nullptr;
MODULE_STATE EFI_SMM_VARIABLE_PROTOCOL *mSmmVariable = nullptr;
MODULE_STATE VOID *mSmmVariableRegistration = nullptr;
MODULE_STATE EFI_RUNTIME_SERVICES *mVariableRt = nullptr;
MODULE_STATE EFI_EVENT mVariableExitEvent = nullptr;

namespace {

// Lines under which the destructor's checks are reported.
constexpr UINTN VARIABLE_LIB_BOOT_SERVICES_CHECK_LINE = 443;
constexpr UINTN VARIABLE_LIB_CLOSE_EVENT_CHECK_LINE = 446;

// The variable store region is the one whose identity is all zeros.
constexpr EFI_GUID VARIABLE_REGION_ID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr UINT8 FIRST_INSTANCE = 1;

// Where HeaderLength lies in an EFI_FIRMWARE_VOLUME_HEADER, and the least
// a region must hold for the field to lie inside it.
constexpr UINTN FIRMWARE_VOLUME_HEADER_LENGTH_OFFSET = 48;
constexpr UINT64 FIRMWARE_VOLUME_HEADER_LENGTH_END = FIRMWARE_VOLUME_HEADER_LENGTH_OFFSET + sizeof(UINT16);

EFI_STATUS LocateSmmBase2(EFI_SMM_BASE2_PROTOCOL **SmmBase2) {
  *SmmBase2 = nullptr;
  if (gBS == NULL) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Status =
      gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, (VOID **)SmmBase2);
  if (!EFI_ERROR(Status) && *SmmBase2 == NULL) {
    Status = EFI_NOT_FOUND;
  }
  return Status;
}

// The firmware volume header is not validated; only its length is read.
// Without a counted firmware-volume region (the address query gives 0), or
// with one too short to hold the length field, nothing is read and the data
// start stays 0: the map says nothing of the flash past the region's end.
VOID RecordVariableRegions() {
  mVariableRegionBase = FlashMapGetRegionAddress(&gVariableRegionTypeGuid, &VARIABLE_REGION_ID, FIRST_INSTANCE);
  mVariableRegionSize = FlashMapGetRegionSize(&gVariableRegionTypeGuid, &VARIABLE_REGION_ID, FIRST_INSTANCE);
  UINT64 FvAddress = 0;
  UINT64 FvSize = 0;
  if (EFI_ERROR(FlashMapLocateRegionByType(&gVariableFvRegionTypeGuid, FIRST_INSTANCE, &FvAddress, &FvSize))) {
    return;
  }
  if (FvAddress == 0 || FvSize < FIRMWARE_VOLUME_HEADER_LENGTH_END) {
    return;
  }
  const UINT16 HeaderLength =
      ReadUnaligned16((const UINT16 *)(UINTN)(FvAddress + FIRMWARE_VOLUME_HEADER_LENGTH_OFFSET));
  mVariableFvDataStart = FvAddress + HeaderLength;
}

EFI_STATUS PrepareInsideSmm() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = LocateSmmBase2(&SmmBase2);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mVariableSmst = Smst;

  Status = mVariableSmst->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmVariableProtocolGuid), nullptr,
                                            (VOID **)&mSmmVariable);
  if (!EFI_ERROR(Status)) {
    return Status;
  }
  mSmmVariable = nullptr;
  VOID *Registration = nullptr;
  Status = mVariableSmst->SmmRegisterProtocolNotify(&gEfiSmmVariableProtocolGuid, VariableLibSmmVariableNotify,
                                                    &Registration);
  mSmmVariableRegistration = EFI_ERROR(Status) ? nullptr : Registration;
  return Status;
}

EFI_STATUS PrepareOutsideSmm() {
  mVariableRt = gRT;
  (VOID) VariableLibPointerHook(&mVariableRt);
  (VOID) VariableLibPointerHook(&mVariableRegionBase);
  (VOID) VariableLibPointerHook(&mVariableFvDataStart);
  if (gBS == NULL) {
    return EFI_NOT_READY;
  }
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableLibExitBootServicesNotify, nullptr,
                                         &gEfiEventExitBootServicesGuid, &Event);
  mVariableExitEvent = EFI_ERROR(Status) ? nullptr : Event;
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI VariableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  RecordVariableRegions();

  // A failed lookup or a FALSE answer means outside SMM.
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  BOOLEAN InSmm = FALSE;
  if (!EFI_ERROR(LocateSmmBase2(&SmmBase2))) {
    (VOID) SmmBase2->InSmm(SmmBase2, &InSmm);
  }
  return InSmm ? PrepareInsideSmm() : PrepareOutsideSmm();
}

// Runs only when the module fails to load; the recorded regions stay.
EFI_STATUS EFIAPI VariableLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  ASSERT_AT_LINE(gBS != NULL, VARIABLE_LIB_BOOT_SERVICES_CHECK_LINE);
  if (mVariableExitEvent != NULL && gBS != NULL) {
    EFI_STATUS Status = gBS->CloseEvent(mVariableExitEvent);
    ASSERT_EFI_ERROR_AT_LINE(Status, VARIABLE_LIB_CLOSE_EVENT_CHECK_LINE);
  }
  if (mVariableRt != NULL) {
    (VOID) VariableLibPointerReleaseHook(&mVariableRt);
    (VOID) VariableLibPointerReleaseHook(&mVariableRegionBase);
  }
  if (mVariableSmst != NULL && mSmmVariableRegistration != NULL) {
    // A NULL function cancels the registration the key names.
    (VOID) mVariableSmst->SmmRegisterProtocolNotify(&gEfiSmmVariableProtocolGuid, nullptr, &mSmmVariableRegistration);
  }
  return EFI_SUCCESS;
}
