// A tiny EFI application the tests build with the image's tool chain and run
// on the host platform as a program of its own: it reads its Loaded Image,
// prints what it found and ends as its load options say.
//
//   (no options)  prints and returns EFI_SUCCESS from its entry point
//   "exit"        prints, then Exit(EFI_ABORTED) with the exit data
//                 "probe exit data" in a pool buffer of its own
//   "leak"        allocates a pool buffer it never frees, then returns
//   "free-null"   calls FreePool(NULL), then returns
//
// Its printed line: "probe: device <set|none> path <set|none> options
// '<the options>'".
#include "platform/efi_system_table.h"
#include "platform/protocols/loaded_image.h"
#include "platform/protocols/simple_text_out.h"

namespace {

bool Equals(const CHAR16 *a, UINTN a_chars, const char *b) {
  UINTN i = 0;
  for (; i < a_chars && a[i] != 0; ++i)
    if (b[i] == 0 || a[i] != static_cast<CHAR16>(b[i])) return false;
  return b[i] == 0;
}

void Append(CHAR16 *out, UINTN *at, UINTN max, const char *text) {
  for (; *text != 0 && *at + 1 < max; ++text) out[(*at)++] = static_cast<CHAR16>(*text);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ProgramEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  EFI_BOOT_SERVICES *bs = st->BootServices;
  EFI_GUID loaded_guid = gEfiLoadedImageProtocolGuid;
  VOID *interface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(image, &loaded_guid, &interface))) return EFI_LOAD_ERROR;
  auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
  const auto *options = static_cast<const CHAR16 *>(li->LoadOptions);
  const UINTN option_chars = options == nullptr ? 0 : li->LoadOptionsSize / sizeof(CHAR16);

  CHAR16 line[160];
  UINTN at = 0;
  Append(line, &at, 160, "probe: device ");
  Append(line, &at, 160, li->DeviceHandle != nullptr ? "set" : "none");
  Append(line, &at, 160, " path ");
  Append(line, &at, 160, li->FilePath != nullptr ? "set" : "none");
  Append(line, &at, 160, " options '");
  for (UINTN i = 0; i < option_chars && options[i] != 0 && at + 4 < 160; ++i) line[at++] = options[i];
  Append(line, &at, 160, "'\r\n");
  line[at] = 0;
  if (st->ConOut != nullptr) st->ConOut->OutputString(st->ConOut, line);

  if (Equals(options, option_chars, "exit")) {
    static const char kData[] = "probe exit data";
    VOID *data = nullptr;
    if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, sizeof kData * sizeof(CHAR16), &data))) return EFI_OUT_OF_RESOURCES;
    auto *text = static_cast<CHAR16 *>(data);
    for (UINTN i = 0; i < sizeof kData; ++i) text[i] = static_cast<CHAR16>(kData[i]);
    bs->Exit(image, EFI_ABORTED, sizeof kData * sizeof(CHAR16), text);
    return EFI_DEVICE_ERROR;  // Exit does not return
  }
  if (Equals(options, option_chars, "leak")) {
    VOID *kept = nullptr;
    bs->AllocatePool(EfiLoaderData, 64, &kept);
  }
  if (Equals(options, option_chars, "free-null")) bs->FreePool(nullptr);
  return EFI_SUCCESS;
}
