// A tiny EFI application the tests build with the image's tool chain and run
// on the host platform as a program of its own: it reads its Loaded Image,
// prints what it found and ends as its load options say.
//
//   (no options)  prints and returns EFI_SUCCESS from its entry point
//   "exit"        prints, then Exit(EFI_ABORTED) with the exit data
//                 "probe exit data" in a pool buffer of its own
//   "leak"        allocates a pool buffer it never frees, then returns
//   "free-null"   calls FreePool(NULL), then returns
//   "leak-file"   opens the volume of the first file system it finds and
//                 never closes it, then returns
//   "jump0"       calls address 0
//   "write-unmapped"  writes to 0x10000000000, memory nobody gave it
//   "write-low"   writes to 0x500 in low memory
//   "read-null"   reads through a null pointer
//   "ebs"         calls ExitBootServices with a stale map key once, reads
//                 the map again, exits boot services and returns
//   "ebs-stall"   exits boot services, then calls Stall
//   "ebs-wrmsr"   exits boot services, then executes wrmsr
//
// Its printed line: "probe: device <set|none> path <set|none> options
// '<the options>'".
#include "platform/efi_system_table.h"
#include "platform/protocols/loaded_image.h"
#include "platform/protocols/simple_file_system.h"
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
  if (Equals(options, option_chars, "leak-file")) {
    EFI_GUID fs_guid = gEfiSimpleFileSystemProtocolGuid;
    VOID *fs = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&fs_guid, nullptr, &fs))) return EFI_NOT_FOUND;
    EFI_FILE_PROTOCOL *root = nullptr;
    auto *volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fs);
    if (EFI_ERROR(volume->OpenVolume(volume, &root))) return EFI_DEVICE_ERROR;
  }
  if (Equals(options, option_chars, "jump0")) {
    auto *volatile nothing = reinterpret_cast<void (*)()>(0);
    nothing();
  }
  if (Equals(options, option_chars, "write-unmapped")) *reinterpret_cast<volatile UINT32 *>(0x10000000000ull) = 1;
  if (Equals(options, option_chars, "write-low")) *reinterpret_cast<volatile UINT32 *>(0x500ull) = 1;
  if (Equals(options, option_chars, "read-null")) {
    volatile UINT16 *volatile null = nullptr;
    if (null[1] == 0x1234) return EFI_ABORTED;
  }
  if (options != nullptr && option_chars >= 3 && options[0] == 'e' && options[1] == 'b' && options[2] == 's') {
    static UINT8 map[16384];
    UINTN size = sizeof map, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    if (EFI_ERROR(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptor_size,
                                   &version)))
      return EFI_BUFFER_TOO_SMALL;
    if (Equals(options, option_chars, "ebs")) {
      // The map changes before the first try: the key is stale.
      VOID *block = nullptr;
      bs->AllocatePool(EfiLoaderData, 16, &block);
      if (bs->ExitBootServices(image, key) != EFI_INVALID_PARAMETER) return EFI_DEVICE_ERROR;
      size = sizeof map;
      if (EFI_ERROR(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &descriptor_size,
                                     &version)))
        return EFI_BUFFER_TOO_SMALL;
    }
    if (EFI_ERROR(bs->ExitBootServices(image, key))) return EFI_ABORTED;
    if (Equals(options, option_chars, "ebs-stall")) bs->Stall(10);
    if (Equals(options, option_chars, "ebs-wrmsr")) __asm__ volatile("wrmsr" : : "c"(0xC0000101u), "a"(0u), "d"(0u));
  }
  return EFI_SUCCESS;
}
