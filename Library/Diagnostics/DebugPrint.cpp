// Messages leave the module as debug status codes whose extended data holds
// only addresses: the level, the format string and the argument slots. The
// listener formats the text while the report is in progress.
#include "DebugLevel.h"
#include "DebugRecords.h"
#include "Guid/QuorvelGuids.h"
#include "Library/DebugLib.h"
#include "Library/ReportStatusCodeLib.h"

// Line under which a missing format string is reported.
constexpr UINTN DEBUG_PRINT_FORMAT_CHECK_LINE = 112;

VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  DebugPrintMarker(ErrorLevel, Format, Marker, nullptr);
  VA_END(Marker);
}

VOID EFIAPI DebugPrintMarker(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST VaListMarker, BASE_LIST BaseListMarker) {
  ASSERT_AT_LINE(Format != NULL, DEBUG_PRINT_FORMAT_CHECK_LINE);

  if ((ErrorLevel & (UINTN)GetDebugPrintErrorLevel()) == 0) {
    return;
  }

  // The record lives in this frame; the report is synchronous, so the
  // listener reads it, the format and the arguments before it returns.
  DEBUG_PRINT_RECORD Record;
  Record.ErrorLevel = (UINT32)ErrorLevel;
  Record.Reserved = 0;
  Record.Format = (UINT64)(UINTN)Format;
  Record.VaListMarker = (UINT64)(UINTN)VaListMarker;
  Record.BaseListMarker = (UINT64)(UINTN)BaseListMarker;

  if (ReportDebugCodeEnabled()) {
    (VOID) ReportStatusCodeEx(DEBUG_PRINT_STATUS_CODE_TYPE, DEBUG_PRINT_STATUS_CODE_VALUE, 0, nullptr,
                              &gDebugInfoDataGuid, &Record, sizeof(Record));
  }
}
