// The memory routines that the compiler may call on its own (structure copies,
// zero-initialised locals). The firmware image has no C library, so it
// provides them here; the host build uses the C library's.
#include "Uefi.h"

#if !defined(QUORVEL_HOST_BUILD)

// no_builtin keeps the compiler from turning these loops back into calls to
// the very routines they implement.
extern "C" {

__attribute__((no_builtin)) void *memmove(void *Destination, const void *Source, size_t Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (To < From) {
    for (size_t Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    for (size_t Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

__attribute__((no_builtin)) void *memcpy(void *Destination, const void *Source, size_t Length) {
  return memmove(Destination, Source, Length);
}

__attribute__((no_builtin)) void *memset(void *Buffer, int Value, size_t Length) {
  UINT8 *To = (UINT8 *)Buffer;
  for (size_t Index = 0; Index < Length; Index++) {
    To[Index] = (UINT8)Value;
  }
  return Buffer;
}

__attribute__((no_builtin)) int memcmp(const void *Left, const void *Right, size_t Length) {
  const UINT8 *A = (const UINT8 *)Left;
  const UINT8 *B = (const UINT8 *)Right;
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return (int)A[Index] - (int)B[Index];
    }
  }
  return 0;
}

}  // extern "C"

#endif  // !QUORVEL_HOST_BUILD
