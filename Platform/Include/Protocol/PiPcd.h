// The settings (PCD) protocols. EFI_PCD_PROTOCOL is laid out as the public PI
// specification (volume 3) gives it; the module calls only its Get64 member.
// The three other settings protocols are located and their pointers kept, but
// never called through, so they stay opaque here.
#pragma once

#include "Uefi/UefiBaseType.h"

// Gives the call signatures and table layout of the settings protocol, in which a setting is named
// by a token-space GUID plus a token number. Readers return the value directly and so have no
// status to report a failure, while writers return EFI_STATUS. The table holds function pointers
// only, in an order that callers and the firmware providing it must share.
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
typedef UINT8(EFIAPI *EFI_PCD_PROTOCOL_GET_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *EFI_PCD_PROTOCOL_GET_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *EFI_PCD_PROTOCOL_GET_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *EFI_PCD_PROTOCOL_GET_64)(const EFI_GUID *Guid, UINTN TokenNumber);
// Returns the address of the setting's data, not a copy, and carries no length; the matching
// GET_SIZE call supplies that.
typedef VOID *(EFIAPI *EFI_PCD_PROTOCOL_GET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *EFI_PCD_PROTOCOL_GET_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
// SizeOfValue is passed by pointer because it is read as the size of Buffer and can be written
// back, for instance with the largest size allowed when the request is too big.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue,
                                                         VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
// Runs when a watched token is set; TokenData points to the new value and TokenDataSize gives its
// length in bytes.
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                                UINTN TokenDataSize);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// Takes the same GUID, token and function as the registration, since together they identify which
// callback to remove.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// TokenNumber is both input and output: the caller passes the current token, starting from 0, and
// receives the next one.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
// The extra level of indirection lets the call replace the caller's GUID pointer with that of the
// next token space.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(const EFI_GUID **Guid);

// Needs no packing directive, because every member is an 8-byte pointer and no padding can arise.
struct EFI_PCD_PROTOCOL {
  EFI_PCD_PROTOCOL_SET_SKU SetSku;
  EFI_PCD_PROTOCOL_GET_8 Get8;
  EFI_PCD_PROTOCOL_GET_16 Get16;
  EFI_PCD_PROTOCOL_GET_32 Get32;
  EFI_PCD_PROTOCOL_GET_64 Get64;
  EFI_PCD_PROTOCOL_GET_POINTER GetPtr;
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;
  EFI_PCD_PROTOCOL_GET_SIZE GetSize;
  EFI_PCD_PROTOCOL_SET_8 Set8;
  EFI_PCD_PROTOCOL_SET_16 Set16;
  EFI_PCD_PROTOCOL_SET_32 Set32;
  EFI_PCD_PROTOCOL_SET_64 Set64;
  EFI_PCD_PROTOCOL_SET_POINTER SetPtr;
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetBool;
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};
// Four pointers come before Get64, so it sits at 4 * 8 = 32. A slot added or removed above it
// would make the module call a different service through the wrong signature.
static_assert(offsetof(EFI_PCD_PROTOCOL, Get64) == 32);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetNextTokenSpace) == 136);
// 18 slots of 8 bytes.
static_assert(sizeof(EFI_PCD_PROTOCOL) == 144);

// Located and kept, never called by the module.
struct PCD_PROTOCOL;
// An incomplete type: pointers to it can be stored and passed, but reading a member or taking its
// size does not compile.
struct GET_PCD_INFO_PROTOCOL;
struct EFI_GET_PCD_INFO_PROTOCOL;
