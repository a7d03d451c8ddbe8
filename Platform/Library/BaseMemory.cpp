// Memory copy, fill and compare. The host build reaches the C library through
// the compiler builtins; the image provides those routines itself.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"

VOID *EFIAPI CopyMem(VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length) {
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }
  ASSERT(DestinationBuffer != NULL);
  ASSERT(SourceBuffer != NULL);
  // Overlapping buffers are allowed, so the copy must be a move.
  return __builtin_memmove(DestinationBuffer, SourceBuffer, Length);
}

VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length == 0) {
    return Buffer;
  }
  ASSERT(Buffer != NULL);
  return __builtin_memset(Buffer, Value, Length);
}

VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length) {
  return SetMem(Buffer, Length, 0);
}

INTN EFIAPI CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length) {
  if (Length == 0 || DestinationBuffer == SourceBuffer) {
    return 0;
  }
  ASSERT(DestinationBuffer != NULL);
  ASSERT(SourceBuffer != NULL);
  const UINT8 *Left = (const UINT8 *)DestinationBuffer;
  const UINT8 *Right = (const UINT8 *)SourceBuffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}
