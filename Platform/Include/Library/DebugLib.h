// The checking and message forms that every part of the module reports
// through, and the routines behind them. A failed check and a message both
// leave the module as status codes; nothing here writes to a console.
#pragma once

#include "Uefi.h"

constexpr UINTN DEBUG_INIT = 0x00000001;
constexpr UINTN DEBUG_WARN = 0x00000002;
constexpr UINTN DEBUG_LOAD = 0x00000004;
constexpr UINTN DEBUG_FS = 0x00000008;
constexpr UINTN DEBUG_POOL = 0x00000010;
constexpr UINTN DEBUG_PAGE = 0x00000020;
constexpr UINTN DEBUG_INFO = 0x00000040;
constexpr UINTN DEBUG_DISPATCH = 0x00000080;
constexpr UINTN DEBUG_VARIABLE = 0x00000100;
constexpr UINTN DEBUG_BM = 0x00000400;
constexpr UINTN DEBUG_BLKIO = 0x00001000;
constexpr UINTN DEBUG_NET = 0x00004000;
constexpr UINTN DEBUG_UNDI = 0x00010000;
constexpr UINTN DEBUG_LOADFILE = 0x00020000;
constexpr UINTN DEBUG_EVENT = 0x00080000;
constexpr UINTN DEBUG_GCD = 0x00100000;
constexpr UINTN DEBUG_CACHE = 0x00200000;
constexpr UINTN DEBUG_VERBOSE = 0x00400000;
constexpr UINTN DEBUG_ERROR = 0x80000000;

// Bits of DebugPropertyMask.
constexpr UINT8 DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED = 0x01;
constexpr UINT8 DEBUG_PROPERTY_DEBUG_PRINT_ENABLED = 0x02;
constexpr UINT8 DEBUG_PROPERTY_DEBUG_CODE_ENABLED = 0x04;
constexpr UINT8 DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED = 0x10;
constexpr UINT8 DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED = 0x20;

extern FIXED_SETTING_DECL UINT8 DebugPropertyMask;
extern FIXED_SETTING_DECL UINT32 FixedDebugPrintLevel;

// The base name of the module being built; every assertion record carries it.
extern const CHAR8 gEfiCallerBaseName[];

typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_END(Marker) __builtin_ms_va_end(Marker)
typedef UINTN *BASE_LIST;

extern "C" {
VOID EFIAPI DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
VOID EFIAPI DebugPrint(UINTN ErrorLevel, const CHAR8 *Format, ...);
VOID EFIAPI DebugPrintMarker(UINTN ErrorLevel, const CHAR8 *Format, VA_LIST VaListMarker, BASE_LIST BaseListMarker);
BOOLEAN EFIAPI DebugAssertEnabled();
BOOLEAN EFIAPI DebugPrintEnabled();
BOOLEAN EFIAPI DebugPrintLevelEnabled(UINTN ErrorLevel);
}

// The condition text is expanded one level before it is turned into a string,
// so that NULL and FALSE appear in the record as "((void *) 0)" and
// "((BOOLEAN)(0==1))".
#define DEBUG_STRINGIFY_EXPANDED(Text) #Text

#define ASSERT_AT_LINE_TEXT(Expression, Line, Text)   \
  do {                                                \
    if (DebugAssertEnabled()) {                       \
      if (!(Expression)) {                            \
        DebugAssert(__FILE__, (Line), Text);          \
      }                                               \
    }                                                 \
  } while (FALSE)

#define ASSERT_AT_LINE_EXPANDED(Expression, Line) \
  ASSERT_AT_LINE_TEXT(Expression, Line, DEBUG_STRINGIFY_EXPANDED(Expression))

// ASSERT (condition), reported with the line of the check.
#define ASSERT(Expression) ASSERT_AT_LINE_EXPANDED(Expression, __LINE__)
// The same check where the record must carry a fixed line number.
#define ASSERT_AT_LINE(Expression, Line) ASSERT_AT_LINE_EXPANDED(Expression, Line)

#define ASSERT_EFI_ERROR_AT_LINE(StatusParameter, Line)                                   \
  do {                                                                                    \
    if (DebugAssertEnabled()) {                                                           \
      if (EFI_ERROR(StatusParameter)) {                                                   \
        if (DebugPrintEnabled() && DebugPrintLevelEnabled(DEBUG_ERROR)) {                 \
          DebugPrint(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", (StatusParameter)); \
        }                                                                                 \
        DebugAssert(__FILE__, (Line), "!EFI_ERROR (Status)");                             \
      }                                                                                   \
    }                                                                                     \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter) ASSERT_EFI_ERROR_AT_LINE(StatusParameter, __LINE__)

#define DEBUG_PRINT_AT_LEVEL(Level, ...)     \
  do {                                       \
    if (DebugPrintLevelEnabled(Level)) {     \
      DebugPrint((Level), __VA_ARGS__);      \
    }                                        \
  } while (FALSE)

// DEBUG ((Level, Format, Arguments...)).
#define DEBUG(Expression)           \
  do {                              \
    if (DebugPrintEnabled()) {      \
      DEBUG_PRINT_AT_LEVEL Expression; \
    }                               \
  } while (FALSE)
