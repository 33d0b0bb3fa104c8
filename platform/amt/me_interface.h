// MeInterfaceProtocol: the host interface to the management engine. Its
// operations take no interface pointer. Only the slots this system calls are
// typed.
#ifndef AMTBOOT_PLATFORM_AMT_ME_INTERFACE_H
#define AMTBOOT_PLATFORM_AMT_ME_INTERFACE_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gMeInterfaceProtocolGuid =
    EFI_GUID_INIT(0x3C7BC880, 0x41F8, 0x4869, 0xAE, 0xFC, 0x87, 0x0A, 0x3E, 0xD2, 0x82, 0x99);

// Arguments of a message send as this system addresses the ME's ASF client.
#define ME_INTERFACE_DEVICE 0u
#define ME_INTERFACE_HOST_ADDRESS 1u
#define ME_INTERFACE_ME_ADDRESS 2u

// Mode query answer of an ME in normal operation.
#define ME_MODE_NORMAL 0u
// Status query bits that do not keep the ME from taking a message: the ME is
// ready when the status has no other bit set.
#define ME_STATUS_IGNORED_BITS 0x180u

typedef EFI_STATUS(EFIAPI *ME_INTERFACE_SEND)(UINT32 Device, VOID *Message, UINT32 Length, UINT8 HostAddress,
                                              UINT8 MeAddress);
typedef EFI_STATUS(EFIAPI *ME_INTERFACE_GET_STATUS)(UINT32 *Status);
typedef EFI_STATUS(EFIAPI *ME_INTERFACE_GET_MODE)(UINT32 *Mode);

struct MeInterfaceProtocol {
  VOID *Reserved0;
  VOID *Reserved1;
  ME_INTERFACE_SEND SendMessage;
  VOID *Reserved3;
  VOID *Reserved4;
  VOID *Reserved5;
  VOID *Reserved6;
  ME_INTERFACE_GET_STATUS GetMeStatus;
  ME_INTERFACE_GET_MODE GetMeMode;
};
static_assert(__builtin_offsetof(MeInterfaceProtocol, SendMessage) == 2 * sizeof(VOID *), "slot 2");
static_assert(__builtin_offsetof(MeInterfaceProtocol, GetMeStatus) == 7 * sizeof(VOID *), "slot 7");
static_assert(__builtin_offsetof(MeInterfaceProtocol, GetMeMode) == 8 * sizeof(VOID *), "slot 8");

#endif
