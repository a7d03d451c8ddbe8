// The two records in which diagnostics leave the module: the extended data of
// an assertion status code and that of a message status code.
#pragma once

#include "Uefi.h"

// An assertion record is built in a buffer of this size and never exceeds it.
constexpr UINTN DEBUG_ASSERT_RECORD_MAX_SIZE = 200;
// Offset of the 32-bit line number; bytes before it and up to the strings are
// reserved.
constexpr UINTN DEBUG_ASSERT_RECORD_LINE_OFFSET = 20;
// Offset of the strings: "[" base name "] ", file name, NUL, description, NUL.
constexpr UINTN DEBUG_ASSERT_RECORD_STRINGS_OFFSET = 40;

#pragma pack(push, 1)
struct DEBUG_PRINT_RECORD {
  UINT32 ErrorLevel;
  UINT32 Reserved;
  UINT64 Format;          // address of the format string
  UINT64 VaListMarker;    // address of the first variable argument slot
  UINT64 BaseListMarker;  // address of a packed argument list, or 0
};
#pragma pack(pop)
static_assert(sizeof(DEBUG_PRINT_RECORD) == 32);
static_assert(offsetof(DEBUG_PRINT_RECORD, Format) == 8);
static_assert(offsetof(DEBUG_PRINT_RECORD, VaListMarker) == 16);
static_assert(offsetof(DEBUG_PRINT_RECORD, BaseListMarker) == 24);

// Status code of an assertion: an unrecovered error in a DXE driver that found
// an illegal software state.
constexpr EFI_STATUS_CODE_TYPE DEBUG_ASSERT_STATUS_CODE_TYPE = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr EFI_STATUS_CODE_VALUE DEBUG_ASSERT_STATUS_CODE_VALUE =
    EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
// Status code of a message.
constexpr EFI_STATUS_CODE_TYPE DEBUG_PRINT_STATUS_CODE_TYPE = EFI_DEBUG_CODE;
constexpr EFI_STATUS_CODE_VALUE DEBUG_PRINT_STATUS_CODE_VALUE = EFI_SOFTWARE_DXE_BS_DRIVER;
