// Internal routines and state of status-code delivery: the class filter and
// the choice between the SMM and the runtime status-code protocol.
#pragma once

#include "Protocol/StatusCode.h"
#include "Uefi.h"

// The SMM protocol's report function once it has been found, else NULL.
extern EFI_SMM_REPORT_STATUS_CODE mReportStatusCode;
// The SMM protocol instance, passed in front of every report through
// mReportStatusCode.
extern EFI_SMM_STATUS_CODE_PROTOCOL *mStatusCodeProtocol;

// Sends one report whose extended data is already wrapped in Data. Returns
// EFI_UNSUPPORTED for a class that is not enabled or when no protocol takes
// it, else the protocol's status.
[[nodiscard]] EFI_STATUS EFIAPI InternalReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                         UINT32 Instance, const EFI_GUID *CallerId,
                                                         EFI_STATUS_CODE_DATA *Data);

// Looks up the SMM status-code protocol into mStatusCodeProtocol and returns
// its report function, or NULL when it is not installed.
EFI_SMM_REPORT_STATUS_CODE EFIAPI InternalGetReportStatusCode();
