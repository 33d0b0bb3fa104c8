// The platform prompt: a titled box of lines that waits until Enter is
// pressed.
#ifndef AMTBOOT_SUPPORT_PROMPT_H
#define AMTBOOT_SUPPORT_PROMPT_H

#include "platform/amt/platform_prompt.h"
#include "platform/efi_types.h"

// The platform's prompt protocol, located now; NULL when the platform has
// none or its ShowPrompt is missing.
PlatformPromptProtocol *PlatformPrompt();

// Shows Count lines of Lines (NULL-terminated; the caller keeps every
// string) under Title on Prompt and waits for Enter. The prompt's status.
[[nodiscard]] EFI_STATUS ShowLinesUntilEnter(PlatformPromptProtocol *Prompt, const CHAR16 *Title, CHAR16 **Lines,
                                             UINTN Count);

#endif
