// The run-time print level. Inside SMM it comes from UEFI variables; before
// the SMM system table is known, from the debug-level HOB. Once a source has
// really supplied it, it stays fixed; until then it is worked out again for
// every message, so that variable services that appear later are used.
#include "DebugLevel.h"
#include "Guid/QuorvelGuids.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/ServiceTables.h"
#include "Protocol/SmmVariable.h"

FIXED_SETTING UINT32 DefaultDebugPrintLevel = 0;

MODULE_STATE UINT32 mDebugPrintErrorLevel = 0;
MODULE_STATE BOOLEAN mDebugPrintErrorLevelKnown = FALSE;

namespace {

constexpr CHAR16 VYR_DEBUG_VARIABLE_NAME[] = u"VYRDebug";
constexpr CHAR16 DEBUG_MESSAGE_CONFIG_VARIABLE_NAME[] = u"DebugMessageConfig";
constexpr CHAR16 EFI_DEBUG_VARIABLE_NAME[] = u"EFIDebug";

// Size of the level variables "VYRDebug" and "EFIDebug".
constexpr UINTN DEBUG_LEVEL_VARIABLE_SIZE = sizeof(UINT64);
// Bits that "EFIDebug" may add to the level.
constexpr UINT32 EFI_DEBUG_LEVEL_MASK = 0x7F800000;
// The debug-level HOB: the generic header, the name and 8 bytes of data, of
// which the first 4 hold the level.
constexpr UINT16 DEBUG_LEVEL_HOB_LENGTH = 32;

// The variable reader inside SMM: the SMM variable protocol when it is
// installed, else the runtime services' GetVariable when they provide one.
// Returns NULL with the lookup's status when there is neither.
EFI_GET_VARIABLE FindVariableReader(EFI_STATUS *LookupStatus) {
  EFI_SMM_VARIABLE_PROTOCOL *SmmVariable = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (gSmst != NULL) {
    Status =
        gSmst->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmVariableProtocolGuid), nullptr, (VOID **)&SmmVariable);
    if (!EFI_ERROR(Status) && SmmVariable == NULL) {
      Status = EFI_NOT_FOUND;
    }
  }
  *LookupStatus = Status;
  if (!EFI_ERROR(Status)) {
    return SmmVariable->SmmGetVariable;
  }
  if (gRT != NULL && gRT->GetVariable != nullptr) {
    return gRT->GetVariable;
  }
  return nullptr;
}

EFI_STATUS ReadVariable(EFI_GET_VARIABLE Reader, const CHAR16 *Name, const EFI_GUID *Guid, UINTN Size, VOID *Data) {
  UINTN DataSize = Size;
  return Reader(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(Guid), nullptr, &DataSize, Data);
}

}  // namespace

EFI_STATUS EFIAPI GetDebugLevelFromVariables(UINT32 *Level) {
  EFI_STATUS Status;
  EFI_GET_VARIABLE Reader = FindVariableReader(&Status);
  if (Reader == nullptr) {
    *Level = DefaultDebugPrintLevel;
    return Status;
  }

  // A shorter variable fills only part of the value; the rest reads as 0.
  UINT64 VyrDebug = 0;
  Status =
      ReadVariable(Reader, VYR_DEBUG_VARIABLE_NAME, &gDebugMessageConfigGuid, DEBUG_LEVEL_VARIABLE_SIZE, &VyrDebug);
  if (!EFI_ERROR(Status)) {
    *Level = (UINT32)VyrDebug;
    return EFI_SUCCESS;
  }

  DEBUG_MESSAGE_CONFIG Config;
  ZeroMem(&Config, sizeof(Config));
  Status = ReadVariable(Reader, DEBUG_MESSAGE_CONFIG_VARIABLE_NAME, &gDebugMessageConfigGuid, sizeof(Config), &Config);
  if (!EFI_ERROR(Status)) {
    *Level = DebugMessageConfigToLevel(&Config);
    return EFI_SUCCESS;
  }

  *Level = DefaultDebugPrintLevel;
  return Status;
}

UINT32 EFIAPI GetDebugPrintErrorLevel() {
  if (mDebugPrintErrorLevelKnown) {
    return mDebugPrintErrorLevel;
  }

  if (gSmst == NULL) {
    // Only the first HOB of that name counts, and only with the exact length.
    const VOID *Hob = GetFirstGuidHob(&gDebugMessageConfigGuid);
    if (Hob != NULL && GET_HOB_LENGTH(Hob) == DEBUG_LEVEL_HOB_LENGTH) {
      mDebugPrintErrorLevel = ReadUnaligned32((const UINT32 *)GET_GUID_HOB_DATA(Hob));
      mDebugPrintErrorLevelKnown = TRUE;
    }
    return mDebugPrintErrorLevel;
  }

  UINT32 Level;
  EFI_STATUS LevelStatus = GetDebugLevelFromVariables(&Level);

  // "EFIDebug" only adds bits, and on its own never fixes the level.
  EFI_STATUS LookupStatus;
  EFI_GET_VARIABLE Reader = FindVariableReader(&LookupStatus);
  if (Reader != nullptr) {
    UINT64 EfiDebug = 0;
    EFI_STATUS Status =
        ReadVariable(Reader, EFI_DEBUG_VARIABLE_NAME, &gEfiGenericVariableGuid, DEBUG_LEVEL_VARIABLE_SIZE, &EfiDebug);
    if (!EFI_ERROR(Status)) {
      mDebugPrintErrorLevel = ((UINT32)EfiDebug & EFI_DEBUG_LEVEL_MASK) | Level;
    } else {
      mDebugPrintErrorLevel = Level;
    }
  }

  if (!EFI_ERROR(LevelStatus)) {
    mDebugPrintErrorLevelKnown = TRUE;
  }
  return mDebugPrintErrorLevel;
}

EFI_STATUS EFIAPI DebugPrintErrorLevelConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  if (!mDebugPrintErrorLevelKnown) {
    mDebugPrintErrorLevel = DefaultDebugPrintLevel;
  }
  (VOID) GetDebugPrintErrorLevel();
  return EFI_SUCCESS;
}
