// A status code with extended data: the data is wrapped in the PI data header
// in a buffer of its own, reported, and the buffer freed again.
#include "Guid/QuorvelGuids.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "StatusCodeDelivery.h"

// Lines under which inconsistent data arguments are reported.
constexpr UINTN REPORT_DATA_WITHOUT_BUFFER_CHECK_LINE = 443;
constexpr UINTN REPORT_BUFFER_WITHOUT_SIZE_CHECK_LINE = 444;

// Returns EFI_OUT_OF_RESOURCES when no buffer could be had, else what the
// delivery returned.
EFI_STATUS EFIAPI ReportStatusCodeEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     const EFI_GUID *CallerId, const EFI_GUID *ExtendedDataGuid,
                                     const VOID *ExtendedData, UINTN ExtendedDataSize) {
  ASSERT_AT_LINE(!((ExtendedData == NULL) && (ExtendedDataSize != 0)), REPORT_DATA_WITHOUT_BUFFER_CHECK_LINE);
  ASSERT_AT_LINE(!((ExtendedData != NULL) && (ExtendedDataSize == 0)), REPORT_BUFFER_WITHOUT_SIZE_CHECK_LINE);

  if (ExtendedDataSize > ~(UINTN)0 - sizeof(EFI_STATUS_CODE_DATA)) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS_CODE_DATA *Data = (EFI_STATUS_CODE_DATA *)AllocatePool(sizeof(EFI_STATUS_CODE_DATA) + ExtendedDataSize);
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Data->HeaderSize = (UINT16)sizeof(EFI_STATUS_CODE_DATA);
  Data->Size = (UINT16)ExtendedDataSize;
  CopyGuid(&Data->Type, ExtendedDataGuid != NULL ? ExtendedDataGuid : &gEfiStatusCodeSpecificDataGuid);
  // A size without data still gets a defined data area: zeros, never stale
  // pool contents.
  if (ExtendedData != NULL) {
    CopyMem(Data + 1, ExtendedData, ExtendedDataSize);
  } else {
    ZeroMem(Data + 1, ExtendedDataSize);
  }

  EFI_STATUS Status =
      InternalReportStatusCode(Type, Value, Instance, CallerId != NULL ? CallerId : &gEfiCallerIdGuid, Data);

  FreePool(Data);
  return Status;
}
