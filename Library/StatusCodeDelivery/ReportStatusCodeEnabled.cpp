// Which classes of status codes this module sends.
#include "Library/ReportStatusCodeLib.h"

// Each function tests its own bit of this mask; InternalReportStatusCode asks them before any
// protocol lookup, so a cleared bit makes that class return EFI_UNSUPPORTED without being sent.
FIXED_SETTING UINT8 StatusCodeReportMask = 7;

BOOLEAN EFIAPI ReportProgressCodeEnabled() {
  return (StatusCodeReportMask & REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI ReportErrorCodeEnabled() {
  return (StatusCodeReportMask & REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI ReportDebugCodeEnabled() {
  return (StatusCodeReportMask & REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED) != 0 ? TRUE : FALSE;
}
