// The platform prompt protocol: shows a titled box of text lines and waits
// until one of the given keys is pressed. Used for the Secure Boot violation
// prompt and for the pre-boot authentication messages. Its first member
// takes no interface pointer.
#ifndef AMTBOOT_PLATFORM_AMT_PLATFORM_PROMPT_H
#define AMTBOOT_PLATFORM_AMT_PLATFORM_PROMPT_H

#include "platform/efi_types.h"
#include "platform/protocols/simple_text_in.h"

inline constexpr EFI_GUID gPlatformPromptProtocolGuid =
    EFI_GUID_INIT(0x496D558C, 0xB5B4, 0x44E5, 0x83, 0xDE, 0x47, 0xCA, 0xC8, 0xF0, 0xCD, 0x2D);

// Lines is NULL-terminated and holds LineCount lines; the caller keeps every
// string. Reserved1 and Reserved2 are passed as 0. PressedKey receives the key
// that ended the prompt.
typedef EFI_STATUS(EFIAPI *PLATFORM_PROMPT_SHOW)(const CHAR16 *Title, CHAR16 **Lines, UINTN LineCount,
                                                 EFI_INPUT_KEY *Keys, UINTN KeyCount, UINTN Reserved1,
                                                 UINTN Reserved2, EFI_INPUT_KEY *PressedKey, BOOLEAN Wait);

struct PlatformPromptProtocol {
  PLATFORM_PROMPT_SHOW ShowPrompt;
};
static_assert(__builtin_offsetof(PlatformPromptProtocol, ShowPrompt) == 0, "slot 0");

#endif
