// CheckRemovableBootImage over the contents of "\EFI\BOOT\BOOTX64.EFI".
//
// Input: byte 0 selects how the volume behaves (bit 0: the file information
// needs more than the first buffer; bit 1: the file cannot be opened; bit 2:
// seeking fails), the rest is the file. The volume is a minimal one over the
// input; the header buffers are heap blocks of exactly their sizes, so
// AddressSanitizer sees a write past them. A success must agree with an
// independent reading of the headers, and every file opened must be closed
// again, every pool block freed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "devices/path_expansion.h"
#include "platform/efi_system_table.h"
#include "platform/firmware.h"
#include "platform/protocols/simple_file_system.h"

namespace {

// A minimal in-memory volume and a few boot services let CheckRemovableBootImage run on the input
// and have its answer judged. The entry point puts the flags and file bytes into gVolume, and the
// callbacks below serve them from there, keeping the read position and the count of open handles
// in it. Pool blocks are tracked in gLive. Setup wires the callbacks into the tables once, before
// the first check. After each call both counts must be back to nothing, whatever the status.
struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  EFI_FILE_PROTOCOL Root;
  EFI_FILE_PROTOCOL File;
  const uint8_t *Data = nullptr;
  size_t Size = 0;
  uint64_t Position = 0;
  uint8_t Flags = 0;
  int OpenHandles = 0;
};

Volume gVolume;
// Pool blocks handed out and not yet freed.
std::set<void *> gLive;
EFI_BOOT_SERVICES gBootServices;
EFI_SYSTEM_TABLE gSystemTable;
// Only the addresses of these two serve, as distinct handle values.
int gImageHandle;
int gFileSystemHandle;

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  // malloc(0) may return null, which would pass for exhausted memory, so one byte is requested
  // instead.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(block, 0xA5, size);
  gLive.insert(block);
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  // A double free, a null or a pointer from elsewhere is not in the set and traps before std::free
  // sees it.
  if (gLive.erase(buffer) != 1) __builtin_trap();
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  if (handle != &gFileSystemHandle || std::memcmp(protocol, &gEfiSimpleFileSystemProtocolGuid, sizeof(EFI_GUID)) != 0)
    return EFI_UNSUPPORTED;
  *interface = &gVolume.Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *) {
  // The root and the file share one count, so this catches one close too many, not which handle it
  // was.
  if (--gVolume.OpenHandles < 0) __builtin_trap();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, CHAR16 *name, UINT64 mode, UINT64) {
  if (self != &gVolume.Root || mode != EFI_FILE_MODE_READ) __builtin_trap();
  static const CHAR16 expected[] = u"\\EFI\\BOOT\\BOOTX64.EFI";
  // The comparison covers the terminating null, so a longer name with this beginning traps too.
  if (std::memcmp(name, expected, sizeof(expected)) != 0) __builtin_trap();
  // Refused before the count goes up: a failed open owes no close.
  if (gVolume.Flags & 2) return EFI_NOT_FOUND;
  gVolume.Position = 0;
  ++gVolume.OpenHandles;
  *out = &gVolume.File;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
  ++gVolume.OpenHandles;
  *root = &gVolume.Root;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  if (self != &gVolume.File) __builtin_trap();
  // Keeps the subtraction below from wrapping. A position exactly at the end is still a success,
  // with zero bytes read.
  if (gVolume.Position > gVolume.Size) return EFI_DEVICE_ERROR;
  // A short read succeeds: with 100 bytes of file, position 80 and 64 requested, 20 are copied,
  // the size becomes 20 and the position 100.
  const size_t n = std::min<uint64_t>(*size, gVolume.Size - gVolume.Position);
  if (n != 0) std::memcpy(buffer, gVolume.Data + gVolume.Position, n);
  gVolume.Position += n;
  *size = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *self, UINT64 position) {
  if (self != &gVolume.File) __builtin_trap();
  if (gVolume.Flags & 4) return EFI_DEVICE_ERROR;
  // Positions past the end are accepted here; the next Read reports them.
  gVolume.Position = position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN *size, VOID *buffer) {
  if (self != &gVolume.File || std::memcmp(type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) __builtin_trap();
  const UINTN needed = (gVolume.Flags & 1) ? 600 : SIZE_OF_EFI_FILE_INFO + 26;
  // A caller with too small a buffer learns the needed size and has to call again.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(buffer, 0, needed);
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  info->Size = needed;
  info->FileSize = gVolume.Size;
  info->PhysicalSize = gVolume.Size;
  *size = needed;
  return EFI_SUCCESS;
}

void Setup() {
  gVolume.Protocol.OpenVolume = &OpenVolume;
  gVolume.Root.Open = &Open;
  gVolume.Root.Close = &Close;
  gVolume.File.Close = &Close;
  gVolume.File.Read = &Read;
  gVolume.File.SetPosition = &SetPosition;
  gVolume.File.GetInfo = &GetInfo;
  gBootServices.AllocatePool = &AllocatePool;
  gBootServices.FreePool = &FreePool;
  gBootServices.HandleProtocol = &HandleProtocol;
  gSystemTable.BootServices = &gBootServices;
  FirmwareCapture(&gImageHandle, &gSystemTable);
}

// The top byte is widened before its shift, since 0x80 or more shifted by 24 would overflow a
// signed int.
uint32_t Read32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The globals start zeroed, so a null pointer here means Setup has not run yet.
  if (gBootServices.AllocatePool == nullptr) Setup();
  if (size < 1) return 0;
  gVolume.Flags = data[0];
  std::vector<uint8_t> file(data + 1, data + size);  // exactly sized
  gVolume.Data = file.data();
  gVolume.Size = file.size();
  gVolume.OpenHandles = 0;

  // Taken from malloc, not the pool, so that gLive holds only what the checked code allocated.
  auto *dos = static_cast<UINT8 *>(std::malloc(REMOVABLE_BOOT_DOS_HEADER_SIZE));
  auto *pe = static_cast<UINT8 *>(std::malloc(REMOVABLE_BOOT_PE_HEADER_SIZE));
  const EFI_STATUS status = CheckRemovableBootImage(&gFileSystemHandle, dos, pe);
  if (gVolume.OpenHandles != 0 || !gLive.empty()) __builtin_trap();
  if (status == EFI_SUCCESS) {
    // What was accepted really carries both headers inside the file.
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') __builtin_trap();
    // Held in 64 bits, so an offset such as 0xFFFFFFFF plus the header size cannot wrap to a small
    // sum and pass.
    const uint64_t offset = Read32(file.data() + 60);
    if (offset + REMOVABLE_BOOT_PE_HEADER_SIZE > file.size()) __builtin_trap();
    if (std::memcmp(pe, file.data() + offset, REMOVABLE_BOOT_PE_HEADER_SIZE) != 0) __builtin_trap();
    if (std::memcmp(pe, "PE\0\0", 4) != 0) __builtin_trap();
    // The optional header's magic follows the 4-byte signature and the 20-byte COFF header; bytes
    // 0B 02 give 0x20B, PE32+.
    const uint16_t magic = pe[24] | (pe[25] << 8);
    if (magic != 0x10B && magic != 0x20B) __builtin_trap();
  } else if (status != EFI_LOAD_ERROR && status != EFI_NOT_FOUND && status != EFI_DEVICE_ERROR) {
    // A refusal may carry only these three codes; any other status traps.
    __builtin_trap();
  }
  std::free(dos);
  std::free(pe);
  return 0;
}
