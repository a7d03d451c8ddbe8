// Finding or publishing the shared check-point list head, in the SMM protocol
// database inside SMM and in the UEFI one outside. The head is never freed
// and the protocol never removed.
#include "Guid/QuorvelGuids.h"
#include "Library/CheckPointList/CheckPointList.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ServiceTables.h"
#include "Protocol/SmmBase2.h"

MODULE_STATE LIST_ENTRY *mCpList = nullptr;

namespace {

// Assertion records of the head allocation carry these fixed line numbers,
// which firmware listeners match on.
constexpr UINTN CP_LIST_SMM_ALLOCATION_LINE = 543;
constexpr UINTN CP_LIST_DXE_ALLOCATION_LINE = 564;

// The two environments differ only in the database the head lives in.
struct CP_LIST_DATABASE {
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
};

// TRUE when the SMM base protocol exists and says the module runs in SMM.
BOOLEAN InsideSmm(EFI_SMM_BASE2_PROTOCOL **SmmBase2) {
  *SmmBase2 = nullptr;
  if (gBS == NULL) {
    return FALSE;
  }
  EFI_STATUS Status =
      gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmBase2ProtocolGuid), nullptr, (VOID **)SmmBase2);
  if (EFI_ERROR(Status) || *SmmBase2 == NULL) {
    *SmmBase2 = nullptr;
    return FALSE;
  }
  BOOLEAN InSmram = FALSE;
  (VOID)(*SmmBase2)->InSmm(*SmmBase2, &InSmram);
  return InSmram;
}

// Adopts the published head, or allocates an empty one and publishes it.
// The allocation check carries its environment's line number.
template <UINTN AllocationLine>
EFI_STATUS AdoptOrPublish(const CP_LIST_DATABASE &Database) {
  EFI_STATUS Status =
      Database.LocateProtocol(const_cast<EFI_GUID *>(&gCheckPointListProtocolGuid), nullptr, (VOID **)&mCpList);
  if (!EFI_ERROR(Status)) {
    return Status;
  }

  mCpList = (LIST_ENTRY *)AllocatePool(sizeof(LIST_ENTRY));
  ASSERT_AT_LINE(mCpList != NULL, AllocationLine);
  if (mCpList == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitializeListHead(mCpList);

  EFI_HANDLE Handle = nullptr;
  return Database.InstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(&gCheckPointListProtocolGuid),
                                           EFI_NATIVE_INTERFACE, mCpList);
}

}  // namespace

EFI_STATUS EFIAPI CpListLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  if (InsideSmm(&SmmBase2)) {
    // The SMM system table is needed for this call only.
    EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
    EFI_STATUS Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Smst == NULL) {
      return EFI_NOT_FOUND;
    }
    return AdoptOrPublish<CP_LIST_SMM_ALLOCATION_LINE>({Smst->SmmLocateProtocol, Smst->SmmInstallProtocolInterface});
  }
  if (gBS == NULL) {
    return EFI_NOT_READY;
  }
  return AdoptOrPublish<CP_LIST_DXE_ALLOCATION_LINE>({gBS->LocateProtocol, gBS->InstallProtocolInterface});
}
