// The platform prompt protocol {496D558C-B5B4-44E5-83DE-47CAC8F0CD2D}: the
// platform's titled text box that waits for one of the given keys (the
// Secure Boot violation prompt, the pre-boot authentication messages).
//
// Each call is recorded (title, lines, keys, the Wait flag), traced as one
// "prompt" line per text line and drawn on the console output (title, then
// the lines); the simulated user presses the first of
// the given keys at once, and that key is returned in PressedKey. A call
// whose line array does not hold LineCount lines before its NULL, that gives
// no key, or whose reserved arguments are not 0 is a defect of the caller
// (EFI_INVALID_PARAMETER).
//
// Scenario member "platform_prompt": {} installs the protocol; absent, the
// platform has none.
#ifndef AMTBOOT_HOSTSIM_AGENTS_PLATFORM_PROMPT_H
#define AMTBOOT_HOSTSIM_AGENTS_PLATFORM_PROMPT_H

#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/amt/platform_prompt.h"

namespace hostsim {

struct BuildContext;

struct PromptCall {
  std::u16string title;
  std::vector<std::u16string> lines;
  std::vector<EFI_INPUT_KEY> keys;
  bool wait = false;
  uint64_t time_us = 0;
};

class PlatformPrompt : public Component {
 public:
  explicit PlatformPrompt(Platform &platform);
  void Start() override;

  const std::vector<PromptCall> &Calls() const { return calls_; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  static EFI_STATUS EFIAPI ShowPromptThunk(const CHAR16 *Title, CHAR16 **Lines, UINTN LineCount, EFI_INPUT_KEY *Keys,
                                           UINTN KeyCount, UINTN Reserved1, UINTN Reserved2,
                                           EFI_INPUT_KEY *PressedKey, BOOLEAN Wait);
  EFI_STATUS Show(const CHAR16 *title, CHAR16 **lines, UINTN line_count, EFI_INPUT_KEY *keys, UINTN key_count,
                  UINTN reserved1, UINTN reserved2, EFI_INPUT_KEY *pressed, BOOLEAN wait);

  PlatformPromptProtocol protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<PromptCall> calls_;
};

void ConfigurePlatformPrompt(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
