#include "hostsim/agents/platform_prompt.h"

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"
#include "hostsim/core/variable_store.h"
#include "hostsim/text/text_encoding.h"
#include "platform/protocols/simple_text_out.h"

namespace hostsim {

namespace {

// A prompt never holds more lines than a screen; a longer walk means the
// array was not terminated.
constexpr size_t kMaxLines = 256;
// Bounds the search for a string's terminator, so that an unterminated text is refused instead of
// being read on without end.
constexpr size_t kMaxLineLength = 4096;

bool ReadText(const CHAR16 *text, std::u16string *out) { return ReadBoundedUcs2(text, kMaxLineLength, out); }

}  // namespace

PlatformPrompt::PlatformPrompt(Platform &platform) : Component(platform) {
  protocol_.ShowPrompt = &ShowPromptThunk;
}

void PlatformPrompt::Start() {
  InstallAndLabel(platform_, &handle_, {{&gPlatformPromptProtocolGuid, &protocol_}}, "platform prompt", "the platform prompt protocol");
}

EFI_STATUS EFIAPI PlatformPrompt::ShowPromptThunk(const CHAR16 *Title, CHAR16 **Lines, UINTN LineCount,
                                                  EFI_INPUT_KEY *Keys, UINTN KeyCount, UINTN Reserved1,
                                                  UINTN Reserved2, EFI_INPUT_KEY *PressedKey, BOOLEAN Wait) {
  PlatformPrompt *self = Platform::Current().Find<PlatformPrompt>();
  if (self == nullptr) return EFI_UNSUPPORTED;
  return self->Show(Title, Lines, LineCount, Keys, KeyCount, Reserved1, Reserved2, PressedKey, Wait);
}

EFI_STATUS PlatformPrompt::Show(const CHAR16 *title, CHAR16 **lines, UINTN line_count, EFI_INPUT_KEY *keys,
                                UINTN key_count, UINTN reserved1, UINTN reserved2, EFI_INPUT_KEY *pressed,
                                BOOLEAN wait) {
  auto refuse = [&](const std::string &why) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "platform prompt: " + why);
    return EFI_INVALID_PARAMETER;
  };
  // At least one key is required because the answer is taken from keys[0].
  if (title == nullptr || lines == nullptr || keys == nullptr || key_count == 0 || pressed == nullptr) {
    return refuse("a null title, line array, key list or pressed-key pointer, or no key");
  }
  if (reserved1 != 0 || reserved2 != 0) return refuse("reserved arguments are not 0");
  PromptCall call;
  if (!ReadText(title, &call.title)) return refuse("the title is not terminated");
  size_t n = 0;
  // The limit is tested before the element is read, so the walk does not go past index 255.
  while (n < kMaxLines && lines[n] != nullptr) {
    std::u16string line;
    if (!ReadText(lines[n], &line)) return refuse("line " + std::to_string(n) + " is not terminated");
    call.lines.push_back(std::move(line));
    ++n;
  }
  // Two lines before the NULL with a count of 3 are refused, as n is 2. Reaching the limit is
  // refused even if the count is 256, because no NULL was seen; the longest accepted prompt has
  // 255 lines.
  if (n == kMaxLines || n != line_count) {
    return refuse("the line array holds " + std::to_string(n) + " lines before its NULL, the count says " +
                  std::to_string(line_count));
  }
  // The record takes copies, since the caller's arrays need not live past this call.
  call.keys.assign(keys, keys + key_count);
  call.wait = wait != 0;
  call.time_us = platform_.GetClock().NowUs();

  Trace &trace = platform_.GetTrace();
  const std::string title_text = Utf16ToUtf8Lossy(call.title);
  trace.Add("prompt", "prompt \"" + title_text + "\" shown", {{"title", title_text}, {"lines", call.lines.size()}});
  for (const std::u16string &line : call.lines) trace.Add("prompt", "prompt line: " + Utf16ToUtf8Lossy(line));
  // The box is drawn on the console: its title, then its lines.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = platform_.SystemTable()->ConOut;
  // A missing console skips just the drawing; the prompt is still answered and recorded.
  if (out != nullptr && out->OutputString != nullptr) {
    // The text is taken by value: the line break is added to a copy, so the recorded lines stay as
    // the caller gave them, and OutputString gets the writable buffer its signature asks for.
    auto show = [out](std::u16string text) {
      text += u"\r\n";
      out->OutputString(out, text.data());
    };
    show(call.title);
    for (const std::u16string &line : call.lines) show(line);
  }
  *pressed = keys[0];
  // Scan code and character are traced as numbers, since a key may have no printable character.
  trace.Add("prompt", "prompt \"" + title_text + "\" answered with scan " + std::to_string(keys[0].ScanCode) +
                          ", char " + std::to_string(keys[0].UnicodeChar));
  // Moved last, because the tracing and drawing above still read the title and lines from call.
  calls_.push_back(std::move(call));
  return EFI_SUCCESS;
}

// The description takes no members, so an unknown key is refused here even when no platform is
// given.
void ConfigurePlatformPrompt(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({});
  if (platform != nullptr) platform->Add<PlatformPrompt>();
}

}  // namespace hostsim
