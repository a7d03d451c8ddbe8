// Routing of a report: the SMM status-code protocol once it is installed;
// until then the runtime one, looked up through boot services each time.
#include "Guid/QuorvelGuids.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/ServiceTables.h"
#include "StatusCodeDelivery.h"

MODULE_STATE EFI_SMM_REPORT_STATUS_CODE mReportStatusCode = nullptr;
MODULE_STATE EFI_SMM_STATUS_CODE_PROTOCOL *mStatusCodeProtocol = nullptr;

namespace {

BOOLEAN ClassEnabled(EFI_STATUS_CODE_TYPE Type) {
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return ReportProgressCodeEnabled();
    case EFI_ERROR_CODE:
      return ReportErrorCodeEnabled();
    case EFI_DEBUG_CODE:
      return ReportDebugCodeEnabled();
    default:
      return FALSE;
  }
}

}  // namespace

EFI_SMM_REPORT_STATUS_CODE EFIAPI InternalGetReportStatusCode() {
  // Without the SMM system table there is no SMM protocol database to ask.
  if (gSmst == NULL) {
    return nullptr;
  }
  EFI_STATUS Status = gSmst->SmmLocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmStatusCodeProtocolGuid), nullptr,
                                               (VOID **)&mStatusCodeProtocol);
  if (EFI_ERROR(Status) || mStatusCodeProtocol == NULL) {
    return nullptr;
  }
  return mStatusCodeProtocol->ReportStatusCode;
}

EFI_STATUS EFIAPI InternalReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                           const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  if (!ClassEnabled(Type)) {
    return EFI_UNSUPPORTED;
  }

  // Function pointers compare with nullptr: NULL here is an object pointer.
  if (mReportStatusCode == nullptr) {
    mReportStatusCode = InternalGetReportStatusCode();
  }
  if (mReportStatusCode != nullptr) {
    return mReportStatusCode(mStatusCodeProtocol, Type, Value, Instance, CallerId, Data);
  }

  if (gBS == NULL || gBS->LocateProtocol == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS_CODE_PROTOCOL *RuntimeStatusCode = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID *>(&gEfiStatusCodeRuntimeProtocolGuid), nullptr,
                                          (VOID **)&RuntimeStatusCode);
  if (EFI_ERROR(Status) || RuntimeStatusCode == NULL) {
    return EFI_UNSUPPORTED;
  }
  return RuntimeStatusCode->ReportStatusCode(Type, Value, Instance, const_cast<EFI_GUID *>(CallerId), Data);
}
