// The SMM and runtime status-code protocols (PI specification, volumes 2 and 4).
#pragma once

#include "Pi/PiStatusCode.h"

// Declares the two single-function interfaces that carry a status code, one for SMM and one for
// runtime. The SMM call takes its own protocol pointer first and the runtime call does not, so the
// two function types are not interchangeable.
struct EFI_SMM_STATUS_CODE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_REPORT_STATUS_CODE)(const EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                       EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, const EFI_GUID *CallerId,
                                                       EFI_STATUS_CODE_DATA *Data);
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};

// CallerId is not const here, unlike in the SMM type, so a caller holding a const GUID has to cast
// it.
typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
