// Reads of integers that may lie at any byte address (HOB data, packed
// records).
#include "Library/BaseLib.h"
#include "Library/DebugLib.h"

UINT16 EFIAPI ReadUnaligned16(const UINT16 *Buffer) {
  ASSERT(Buffer != NULL);
  UINT16 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

UINT32 EFIAPI ReadUnaligned32(const UINT32 *Buffer) {
  ASSERT(Buffer != NULL);
  UINT32 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

UINT64 EFIAPI ReadUnaligned64(const UINT64 *Buffer) {
  ASSERT(Buffer != NULL);
  UINT64 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
