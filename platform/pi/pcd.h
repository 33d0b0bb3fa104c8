// Platform configuration database (PCD) protocols.
//
// PCD_PROTOCOL (gPcdProtocolGuid) serves dynamic tokens by token number and,
// through its ...Ex members, dynamic-ex tokens by (token space GUID, token
// number). EFI_PCD_PROTOCOL (gEfiPcdProtocolGuid) is the PI interface, which
// serves only dynamic-ex tokens, the token space GUID first in every call.
// Both are used through their slot positions, so the member orders below are
// pinned by static assertions.
//
// A getter returns the value (0, FALSE or NULL for a token that has none); a
// setter returns EFI_SUCCESS, or EFI_INVALID_PARAMETER when the value does not
// fit the token.
#ifndef AMTBOOT_PLATFORM_PI_PCD_H
#define AMTBOOT_PLATFORM_PI_PCD_H

#include "platform/efi_types.h"

// Declares two firmware protocols that read, set and watch platform configuration tokens, each as
// a GUID, a set of function pointer types and a structure in slot order. A caller locates one of
// them by its GUID and must then use the matching structure, because the two differ in both slot
// numbers and arguments. Callbacks registered through CallbackOnSet run as part of later set
// calls, and the GetNext members walk the tokens and token spaces. The slot constants and
// assertions tie the Boolean members to the positions used for calls.
inline constexpr EFI_GUID gPcdProtocolGuid =
    EFI_GUID_INIT(0x11B34006, 0xD85B, 0x4D0A, 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7);
// Finds the interface without plain token-number calls. Reading it as a PCD_PROTOCOL would still
// reach GetBool in slot 6, but would pass a token number where a GUID pointer is expected.
inline constexpr EFI_GUID gEfiPcdProtocolGuid =
    EFI_GUID_INIT(0x13A3F0F6, 0x264A, 0x3EF0, 0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34);

// Token number 0 is never a token; GetNextToken starts and ends with it.
#define PCD_INVALID_TOKEN_NUMBER ((UINTN)0)

// Called after a set of a token registered with CallbackOnSet, with the new
// value. CallBackGuid is NULL for a dynamic (non-ex) token.
typedef VOID(EFIAPI *PCD_PROTOCOL_CALLBACK)(const EFI_GUID *CallBackGuid, UINTN CallBackToken, VOID *TokenData,
                                            UINTN TokenDataSize);

// ---- PCD_PROTOCOL ------------------------------------------------------------
typedef VOID(EFIAPI *PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// Getters return the bare value with no status, so a stored 0 looks the same as a token without a
// value. The number in the name is the width in bits and should match the token's own width.
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET64)(UINTN TokenNumber);
// The pointer comes without a length; GetSize for the same token gives it in bytes. It refers to
// the database's storage, so the caller does not free it.
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_SIZE)(UINTN TokenNumber);
// The Ex forms add the token space GUID because a dynamic-ex token number is unique only within
// its space: the same number under two GUIDs names two tokens.
typedef UINT8(EFIAPI *PCD_PROTOCOL_GET_EX_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_GET_EX_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_GET_EX_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_GET_EX_64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PROTOCOL_GET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_GET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_GET_EX_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
// Unlike the getters, setters report a status, so a rejected value can be noticed here.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);
// On EFI_INVALID_PARAMETER (too large) *SizeOfBuffer is set to the token's maximum.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is a pointer because it works both ways: the caller's byte count going in, and the
// token's maximum coming back when the data is too large. Reload it before trying again with
// another buffer.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer,
                                                        VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
// Guid is NULL to watch a dynamic token, matching the NULL the callback then receives.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_CALLBACK_ONE_OPTION)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                             PCD_PROTOCOL_CALLBACK CallBackFunction);
// A registration is identified by GUID, token number and function together, so pass the same three
// values that were given to CallbackOnSet.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                         PCD_PROTOCOL_CALLBACK CallBackFunction);
// Updates *TokenNumber in place. To walk a space, set it to 0, call repeatedly, and stop when it
// is 0 again; without that check the walk would start over.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
// Moves the caller's pointer to another GUID rather than copying one into a buffer, so *Guid has
// to be a pointer variable. NULL in it starts the walk.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_GET_NEXT_TOKENSPACE)(const EFI_GUID **Guid);

// Groups run in a fixed order: plain getters (slots 1 to 7), Ex getters (8 to 14), plain setters
// (15 to 20), Ex setters (21 to 26), then callbacks and enumeration. A new member anywhere would
// move the later slots.
typedef struct {
  PCD_PROTOCOL_SET_SKU SetSku;
  PCD_PROTOCOL_GET8 Get8;
  PCD_PROTOCOL_GET16 Get16;
  PCD_PROTOCOL_GET32 Get32;
  PCD_PROTOCOL_GET64 Get64;
  PCD_PROTOCOL_GET_POINTER GetPtr;
  PCD_PROTOCOL_GET_BOOLEAN GetBool;
  PCD_PROTOCOL_GET_SIZE GetSize;
  PCD_PROTOCOL_GET_EX_8 Get8Ex;
  PCD_PROTOCOL_GET_EX_16 Get16Ex;
  PCD_PROTOCOL_GET_EX_32 Get32Ex;
  PCD_PROTOCOL_GET_EX_64 Get64Ex;
  PCD_PROTOCOL_GET_EX_POINTER GetPtrEx;
  PCD_PROTOCOL_GET_EX_BOOLEAN GetBoolEx;
  PCD_PROTOCOL_GET_EX_SIZE GetSizeEx;
  PCD_PROTOCOL_SET8 Set8;
  PCD_PROTOCOL_SET16 Set16;
  PCD_PROTOCOL_SET32 Set32;
  PCD_PROTOCOL_SET64 Set64;
  PCD_PROTOCOL_SET_POINTER SetPtr;
  PCD_PROTOCOL_SET_BOOLEAN SetBool;
  PCD_PROTOCOL_SET_EX_8 Set8Ex;
  PCD_PROTOCOL_SET_EX_16 Set16Ex;
  PCD_PROTOCOL_SET_EX_32 Set32Ex;
  PCD_PROTOCOL_SET_EX_64 Set64Ex;
  PCD_PROTOCOL_SET_EX_POINTER SetPtrEx;
  PCD_PROTOCOL_SET_EX_BOOLEAN SetBoolEx;
  PCD_PROTOCOL_CALLBACK_ONE_OPTION CallbackOnSet;
  PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  PCD_PROTOCOL_GET_NEXT_TOKENSPACE GetNextTokenSpace;
} PCD_PROTOCOL;

// Slot positions the driver calls: Boolean get is slot 6, Boolean set slot 20.
#define PCD_PROTOCOL_SLOT_GET_BOOL 6
// Not interchangeable with the other protocol's number: slot 20 lies beyond the 18 members of
// EFI_PCD_PROTOCOL, and its setter slot, 13, is GetBoolEx here.
#define PCD_PROTOCOL_SLOT_SET_BOOL 20
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetBool) == PCD_PROTOCOL_SLOT_GET_BOOL * sizeof(VOID *), "slot 6");
// With 8-byte pointers, slot 20 is byte offset 160.
static_assert(__builtin_offsetof(PCD_PROTOCOL, SetBool) == PCD_PROTOCOL_SLOT_SET_BOOL * sizeof(VOID *), "slot 20");
// Catches a member added or dropped behind SetBool, which the two offset checks cannot see.
static_assert(sizeof(PCD_PROTOCOL) == 31 * sizeof(VOID *), "PCD_PROTOCOL has 31 members");

// ---- EFI_PCD_PROTOCOL --------------------------------------------------------
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
// From here on the getters and setters have the same parameters as the Ex forms above, though
// their names carry no Ex.
typedef UINT8(EFIAPI *EFI_PCD_PROTOCOL_GET_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *EFI_PCD_PROTOCOL_GET_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *EFI_PCD_PROTOCOL_GET_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *EFI_PCD_PROTOCOL_GET_64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *EFI_PCD_PROTOCOL_GET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *EFI_PCD_PROTOCOL_GET_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                         UINTN *SizeOfValue, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
// Same signature as PCD_PROTOCOL_CALLBACK, so one function can be registered with either protocol.
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                                UINTN TokenDataSize);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(const EFI_GUID **Guid);

// Having no separate Ex members, this table places the setters directly after GetSize, in slots 8
// to 13. That is why the Boolean getter shares its slot with PCD_PROTOCOL while the setter does
// not.
typedef struct {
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
} EFI_PCD_PROTOCOL;

// Slot positions the driver calls: Boolean get is slot 6, Boolean set slot 13.
#define EFI_PCD_PROTOCOL_SLOT_GET_BOOL 6
#define EFI_PCD_PROTOCOL_SLOT_SET_BOOL 13
static_assert(__builtin_offsetof(EFI_PCD_PROTOCOL, GetBool) == EFI_PCD_PROTOCOL_SLOT_GET_BOOL * sizeof(VOID *),
              "slot 6");
// Thirteen pointers precede SetBool, which is byte offset 104 on a 64-bit build.
static_assert(__builtin_offsetof(EFI_PCD_PROTOCOL, SetBool) == EFI_PCD_PROTOCOL_SLOT_SET_BOOL * sizeof(VOID *),
              "slot 13");
// Covers the four callback and enumeration members behind SetBool: 14 + 4 = 18.
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * sizeof(VOID *), "EFI_PCD_PROTOCOL has 18 members");

#endif
