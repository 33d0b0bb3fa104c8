// The network-boot hook: run before a network boot option is booted. Its
// first member takes no arguments; its result is not used.
#ifndef AMTBOOT_PLATFORM_AMT_NETWORK_BOOT_HOOK_H
#define AMTBOOT_PLATFORM_AMT_NETWORK_BOOT_HOOK_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gNetworkBootHookProtocolGuid =
    EFI_GUID_INIT(0xD712FB9D, 0x82CC, 0x446A, 0x82, 0xA7, 0x0D, 0x88, 0x78, 0x4F, 0x5D, 0x42);

typedef EFI_STATUS(EFIAPI *NETWORK_BOOT_HOOK)(VOID);

struct NetworkBootHookProtocol {
  NETWORK_BOOT_HOOK BeforeNetworkBoot;
};
static_assert(__builtin_offsetof(NetworkBootHookProtocol, BeforeNetworkBoot) == 0, "slot 0");

#endif
