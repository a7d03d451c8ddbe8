// The variable library's callbacks: the SMM variable protocol appearing in
// the SMM protocol database, and the end of boot services outside SMM. Each
// writes one value.
#include "Guid/QuorvelGuids.h"
#include "Library/ServiceTables.h"
#include "VariableLib.h"

MODULE_STATE BOOLEAN mVariableBootServicesEnded = FALSE;

// The registration stays in place; a later install locates again.
EFI_STATUS EFIAPI VariableLibSmmVariableNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  return mVariableSmst->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmVariableProtocolGuid), nullptr,
                                          (VOID **)&mSmmVariable);
}

// The event closed is the one the firmware signalled, not the stored one.
VOID EFIAPI VariableLibExitBootServicesNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  mVariableBootServicesEnded = TRUE;
  (VOID) gBS->CloseEvent(Event);
}
