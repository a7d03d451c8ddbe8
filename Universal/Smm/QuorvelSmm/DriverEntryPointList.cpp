// The driver entry under a jump context: ExitDriver ends the driver entry
// from any depth and resumes here with the recorded status.
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "QuorvelSmm.h"

MODULE_STATE EFI_STATUS mDriverEntryPointStatus = EFI_LOAD_ERROR;
MODULE_STATE BASE_LIBRARY_JUMP_BUFFER mJumpContext = {};
static_assert(alignof(BASE_LIBRARY_JUMP_BUFFER) >= BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT);

// Value with which ExitDriver resumes the entry-point list.
constexpr UINTN DRIVER_EXIT_JUMP_VALUE = (UINTN)-1;

EFI_STATUS EFIAPI ProcessModuleEntryPointList(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The recorded status starts as an error, so the driver entry's result is
  // the module's result.
  mDriverEntryPointStatus = EFI_LOAD_ERROR;
  if (SetJump(&mJumpContext) == 0) {
    ExitDriver(QuorvelSmmEntryPoint(ImageHandle, SystemTable));
    // ExitDriver never comes back; if it ever did, the frame is broken.
    ASSERT(FALSE);
  }
  return mDriverEntryPointStatus;
}

// A success always replaces the recorded status; an error replaces it only
// while no success has been recorded.
VOID EFIAPI ExitDriver(EFI_STATUS Status) {
  if (!EFI_ERROR(Status) || EFI_ERROR(mDriverEntryPointStatus)) {
    mDriverEntryPointStatus = Status;
  }
  LongJump(&mJumpContext, DRIVER_EXIT_JUMP_VALUE);
  ASSERT(FALSE);
}
