// Failed checks leave the module as error status codes whose extended data
// holds the module's name, the source file, the line and the failed condition.
#include "DebugRecords.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HardwareAccess.h"
#include "Library/ReportStatusCodeLib.h"

namespace {

// Bytes of the "[" and "] " around the base name.
constexpr UINTN TAG_DECORATION_SIZE = 3;

struct ASSERT_RECORD_FIT {
  UINTN TagSize;
  UINTN FileNameSize;
  UINTN DescriptionSize;
};

// Decides how much of each string goes into the record so that it never
// exceeds its buffer: the tag goes first, then the end of the description,
// and only a file name too long for the record on its own is cut.
ASSERT_RECORD_FIT FitAssertRecord(UINTN BaseNameSize, UINTN FileNameSize, UINTN DescriptionSize) {
  constexpr UINTN Room = DEBUG_ASSERT_RECORD_MAX_SIZE - DEBUG_ASSERT_RECORD_STRINGS_OFFSET;
  UINTN TagSize = BaseNameSize + TAG_DECORATION_SIZE - 1;
  if (TagSize + FileNameSize + DescriptionSize <= Room) {
    return {TagSize, FileNameSize, DescriptionSize};
  }
  if (FileNameSize + DescriptionSize <= Room) {
    return {0, FileNameSize, DescriptionSize};
  }
  if (FileNameSize < Room) {
    return {0, FileNameSize, Room - FileNameSize};
  }
  return {0, Room - 1, 1};
}

// Copies the first Size bytes of String and ends them with a NUL; returns the
// byte after them.
UINT8 *CopyCutString(UINT8 *Destination, const CHAR8 *String, UINTN Size) {
  CopyMem(Destination, String, Size);
  Destination[Size - 1] = '\0';
  return Destination + Size;
}

}  // namespace

VOID EFIAPI DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  // A null string has nothing to report; it is sent as an empty one.
  if (FileName == NULL) {
    FileName = "";
  }
  if (Description == NULL) {
    Description = "";
  }

  UINTN BaseNameSize = AsciiStrSize(gEfiCallerBaseName);
  ASSERT_RECORD_FIT Fit = FitAssertRecord(BaseNameSize, AsciiStrSize(FileName), AsciiStrSize(Description));

  UINT64 Storage[DEBUG_ASSERT_RECORD_MAX_SIZE / sizeof(UINT64)];
  UINT8 *Record = (UINT8 *)Storage;
  ZeroMem(Record, DEBUG_ASSERT_RECORD_STRINGS_OFFSET);
  UINT32 Line = (UINT32)LineNumber;
  CopyMem(Record + DEBUG_ASSERT_RECORD_LINE_OFFSET, &Line, sizeof(Line));

  UINT8 *Cursor = Record + DEBUG_ASSERT_RECORD_STRINGS_OFFSET;
  if (Fit.TagSize != 0) {
    *Cursor++ = '[';
    CopyMem(Cursor, gEfiCallerBaseName, BaseNameSize - 1);
    Cursor += BaseNameSize - 1;
    *Cursor++ = ']';
    *Cursor++ = ' ';
  }
  Cursor = CopyCutString(Cursor, FileName, Fit.FileNameSize);
  Cursor = CopyCutString(Cursor, Description, Fit.DescriptionSize);

  if (ReportErrorCodeEnabled()) {
    // A record that cannot be delivered is lost; the caller goes on either way.
    (VOID) ReportStatusCodeEx(DEBUG_ASSERT_STATUS_CODE_TYPE, DEBUG_ASSERT_STATUS_CODE_VALUE, 0, nullptr, nullptr,
                              Record, (UINTN)(Cursor - Record));
  }

  if ((DebugPropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint();
  } else if ((DebugPropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop();
  }
}
