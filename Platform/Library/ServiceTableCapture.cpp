// The shared firmware tables and the constructors that capture them from the
// system table the image was started with.
#include "Guid/QuorvelGuids.h"
#include "Library/DebugLib.h"
#include "Library/ServiceTables.h"
#include "Library/UefiLib.h"
#include "Protocol/SmmBase2.h"

MODULE_STATE EFI_HANDLE gImageHandle = nullptr;
MODULE_STATE EFI_SYSTEM_TABLE *gST = nullptr;
MODULE_STATE EFI_BOOT_SERVICES *gBS = nullptr;
MODULE_STATE EFI_RUNTIME_SERVICES *gRT = nullptr;
MODULE_STATE EFI_SMM_SYSTEM_TABLE2 *gSmst = nullptr;
MODULE_STATE VOID *gDS = nullptr;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  gRT = SystemTable != NULL ? SystemTable->RuntimeServices : nullptr;
  ASSERT(gRT != NULL);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  ASSERT(gImageHandle != NULL);
  gST = SystemTable;
  ASSERT(gST != NULL);
  gBS = SystemTable != NULL ? SystemTable->BootServices : nullptr;
  ASSERT(gBS != NULL);
  return EFI_SUCCESS;
}

// The SMM system table comes from the SMM base protocol; the lookup goes
// through the system table given here, since nothing else may be set yet.
EFI_STATUS EFIAPI SmmServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  EFI_SMM_BASE2_PROTOCOL *InternalSmmBase2 = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (SystemTable != NULL && SystemTable->BootServices != NULL) {
    Status = SystemTable->BootServices->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr,
                                                       (VOID **)&InternalSmmBase2);
  }
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    InternalSmmBase2 = nullptr;
  }
  ASSERT(InternalSmmBase2 != NULL);
  if (InternalSmmBase2 != NULL) {
    EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
    Status = InternalSmmBase2->GetSmstLocation(InternalSmmBase2, &Smst);
    gSmst = EFI_ERROR(Status) ? nullptr : Smst;
  }
  ASSERT(gSmst != NULL);
  return EFI_SUCCESS;
}

// Returns the lookup's status: EFI_NOT_FOUND when the table is absent.
EFI_STATUS EFIAPI DxeServicesTableLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &gDS);
  ASSERT_EFI_ERROR(Status);
  ASSERT(gDS != NULL);
  return Status;
}
