// ASCII string size, with the length bound that catches unterminated strings.
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"

FIXED_SETTING UINT32 MaximumAsciiStringLength = 1000000;

// Line numbers under which this routine's checks are reported; listeners and
// logs know them by these numbers.
constexpr UINTN ASCII_STR_SIZE_NULL_CHECK_LINE = 1078;
constexpr UINTN ASCII_STR_SIZE_LENGTH_CHECK_LINE = 1086;

// Returns the bytes before the first NUL plus one, and 0 for a null string.
// Every character past the bound raises a check; the count still goes on, so
// the size is always the true one.
UINTN EFIAPI AsciiStrSize(const CHAR8 *String) {
  ASSERT_AT_LINE(String != NULL, ASCII_STR_SIZE_NULL_CHECK_LINE);
  if (String == NULL) {
    return 0;
  }
  UINTN Length = 0;
  for (; String[Length] != '\0'; Length++) {
    if (MaximumAsciiStringLength != 0 && Length > MaximumAsciiStringLength) {
      ASSERT_AT_LINE(FALSE, ASCII_STR_SIZE_LENGTH_CHECK_LINE);
    }
  }
  return Length + 1;
}
