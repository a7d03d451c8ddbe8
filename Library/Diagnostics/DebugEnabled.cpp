// The fixed debug properties and the tests that the checking and message
// forms make at every call site.
#include "Library/DebugLib.h"

FIXED_SETTING UINT8 DebugPropertyMask = 7;
FIXED_SETTING UINT32 FixedDebugPrintLevel = 0xFF9FFFCF;

BOOLEAN EFIAPI DebugAssertEnabled() {
  return (DebugPropertyMask & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI DebugPrintEnabled() {
  return (DebugPropertyMask & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI DebugPrintLevelEnabled(UINTN ErrorLevel) {
  return (ErrorLevel & (UINTN)FixedDebugPrintLevel) != 0 ? TRUE : FALSE;
}
