// The ME unlock policy protocol: tells whether an ME security override is
// allowed in production. Its first operation takes no arguments.
#ifndef AMTBOOT_PLATFORM_AMT_ME_UNLOCK_POLICY_H
#define AMTBOOT_PLATFORM_AMT_ME_UNLOCK_POLICY_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gMeUnlockPolicyProtocolGuid =
    EFI_GUID_INIT(0x7EC26682, 0x7FBC, 0x4E1B, 0xA2, 0xFD, 0x8F, 0x91, 0x31, 0xAF, 0xE4, 0x2E);

typedef BOOLEAN(EFIAPI *ME_UNLOCK_POLICY_ALLOWED)(VOID);

struct MeUnlockPolicyProtocol {
  ME_UNLOCK_POLICY_ALLOWED UnlockAllowed;
};
static_assert(__builtin_offsetof(MeUnlockPolicyProtocol, UnlockAllowed) == 0, "slot 0");

#endif
