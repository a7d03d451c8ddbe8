// Status-code delivery: extended data wrapped in the PI data header and sent
// to the SMM status-code protocol, or to the runtime one while the SMM one is
// missing.
#pragma once

#include "Uefi.h"

constexpr UINT8 REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED = 0x01;
constexpr UINT8 REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED = 0x02;
constexpr UINT8 REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED = 0x04;

extern FIXED_SETTING_DECL UINT8 StatusCodeReportMask;

extern "C" {
[[nodiscard]] EFI_STATUS EFIAPI ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     const EFI_GUID *CallerId, const EFI_GUID *ExtendedDataGuid,
                                     const VOID *ExtendedData, UINTN ExtendedDataSize);
BOOLEAN EFIAPI ReportProgressCodeEnabled();
BOOLEAN EFIAPI ReportErrorCodeEnabled();
BOOLEAN EFIAPI ReportDebugCodeEnabled();
}
