/*
 * Joins any number of package arrays into one HII package list and registers it with the HII
 * database. The argument list is walked twice, first to add up the sizes and then to copy, and
 * must end with a null pointer in both walks.
 */
#include "boot_manager/hii_packages.h"

#include "platform/unaligned.h"
#include "services/startup_state.h"
#include "support/memory.h"
#include "support/pool_ptr.h"

namespace {

// The packages of one array: its length less the length field. An array
// whose length field is below 4 holds nothing.
UINT32 ArrayPackageBytes(const VOID *Array) {
  UINT32 length = ReadUnaligned32(Array);
  // The length counts its own four bytes, so 0x104 means 0x100 bytes of packages; below 4 the
  // subtraction would wrap.
  return length < sizeof(UINT32) ? 0 : length - (UINT32)sizeof(UINT32);
}

}  // namespace

EFI_HII_HANDLE AddHiiPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  if (PackageListGuid == nullptr) return nullptr;

  // Summed in 64 bits so that large arrays cannot wrap the total before the check against 32 bits.
  UINT64 packages = 0;
  __builtin_va_list args;
  __builtin_va_start(args, DeviceHandle);
  for (const VOID *array = __builtin_va_arg(args, const VOID *); array != nullptr;
       array = __builtin_va_arg(args, const VOID *)) {
    packages += ArrayPackageBytes(array);
  }
  __builtin_va_end(args);
  if (packages == 0) return nullptr;

  // Arrays of length 0x104 and 0x54 give 0x150 bytes of packages; the 20-byte header and 4-byte
  // end package make 0x168.
  const UINT64 total = packages + sizeof(EFI_HII_PACKAGE_LIST_HEADER) + EFI_HII_PACKAGE_END_LENGTH;
  if (total > 0xFFFFFFFFull) return nullptr;  // PackageLength is 32 bits
  PoolPtr<UINT8> list((UINT8 *)PoolAllocZeroed((UINTN)total));
  if (!list) return nullptr;

  MemCopy(list.Get(), PackageListGuid, sizeof(EFI_GUID));
  WriteUnaligned32(list.Get() + __builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), (UINT32)total);
  UINTN offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  __builtin_va_start(args, DeviceHandle);
  for (const VOID *array = __builtin_va_arg(args, const VOID *); array != nullptr;
       array = __builtin_va_arg(args, const VOID *)) {
    UINT32 bytes = ArrayPackageBytes(array);
    // The source skips the array's length field, so the packages lie back to back as the list
    // format requires.
    MemCopy(list.Get() + offset, (const UINT8 *)array + sizeof(UINT32), bytes);
    offset += bytes;
  }
  __builtin_va_end(args);
  HiiSetPackageHeader(list.Get() + offset, EFI_HII_PACKAGE_END_LENGTH, EFI_HII_PACKAGE_END);

  EFI_HII_DATABASE_PROTOCOL *database = HiiDatabase();
  if (database == nullptr) return nullptr;
  EFI_HII_HANDLE handle = nullptr;
  if (EFI_ERROR(database->NewPackageList(database, (const EFI_HII_PACKAGE_LIST_HEADER *)list.Get(), DeviceHandle,
                                         &handle))) {
    return nullptr;
  }
  return handle;
}
