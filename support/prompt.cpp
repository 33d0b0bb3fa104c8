#include "support/prompt.h"

#include "support/firmware_access.h"

PlatformPromptProtocol *PlatformPrompt() {
  PlatformPromptProtocol *prompt = Located<PlatformPromptProtocol>(gPlatformPromptProtocolGuid);
  return prompt != nullptr && prompt->ShowPrompt != nullptr ? prompt : nullptr;
}

EFI_STATUS ShowLinesUntilEnter(PlatformPromptProtocol *Prompt, const CHAR16 *Title, CHAR16 **Lines, UINTN Count) {
  EFI_INPUT_KEY enter = {0x0000, 0x000D};
  EFI_INPUT_KEY pressed = {};
  return Prompt->ShowPrompt(Title, Lines, Count, &enter, 1, 0, 0, &pressed, TRUE);
}
