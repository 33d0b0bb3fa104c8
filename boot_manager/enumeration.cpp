#include "boot_manager/enumeration.h"

#include "devices/boot_descriptions.h"
#include "platform/amt/boot_device_filter.h"
#include "platform/firmware.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/load_file.h"
#include "platform/protocols/simple_file_system.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/format.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"

namespace {

// The growing result of one enumeration: Count records in a block of
// Capacity (the rest zero).
struct Candidates {
  // Null as long as Capacity is 0; the block is made when the first record is added.
  LoadOption *Records = nullptr;
  UINTN Count = 0;
  UINTN Capacity = 0;
};

// FALSE when the platform's filter leaves the device out.
BOOLEAN FilterKeeps(BootDeviceFilterProtocol *Filter, EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN *Include) {
  if (Filter == nullptr || Filter->Filter == nullptr) return TRUE;
  const EFI_STATUS status = Filter->Filter(Path, Include);
  // A filter call that fails keeps the device, whatever the flag says. Because the flag is shared,
  // a FALSE left by one device also drops the next one if its call succeeds without setting the
  // flag.
  return status != EFI_SUCCESS || *Include != FALSE;
}

// Adds a record with copies of Description and Path. A full array doubles
// its capacity, so that n devices cost n copies of a record, not n²/2; a
// device whose copies cannot be made is left out and the records built so
// far stay.
VOID Append(Candidates *Result, const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Flags) {
  // Built on the stack first, so a failed build leaves the array untouched.
  LoadOption record;
  MemZero(&record, sizeof record);
  if (EFI_ERROR(BuildLoadOption(&record, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                Description, Path, nullptr, 0, nullptr))) {
    return;
  }
  record.OptionFlags = Flags;
  if (Result->Count == Result->Capacity) {
    // The capacity goes 8, 16, 32: the ninth device finds Count and Capacity both 8, gets a block
    // of 16 and has 8 records copied over.
    const UINTN capacity = Result->Capacity == 0 ? 8 : 2 * Result->Capacity;
    LoadOption *grown = static_cast<LoadOption *>(PoolAllocZeroed(capacity * sizeof(LoadOption)));
    if (grown == nullptr) {
      // The record has not reached the array yet, so its copies of the description and path must
      // be released here or they would leak.
      ReleaseLoadOption(&record);
      return;
    }
    if (Result->Count != 0) MemCopy(grown, Result->Records, Result->Count * sizeof(LoadOption));
    // Only the old array goes. The strings and paths its records point to now belong to the copies
    // in the new block.
    PoolFree(Result->Records);
    Result->Records = grown;
    Result->Capacity = capacity;
  }
  // A plain structure copy hands the record's pointers to the array, which is why the local record
  // is not released afterwards.
  Result->Records[Result->Count++] = record;
}

VOID AddBlockDevices(Candidates *Result, const HandleBuffer &Handles, BOOLEAN Removable,
                     BootDeviceFilterProtocol *Filter, BOOLEAN *Include) {
  for (UINTN i = 0; i < Handles.Count(); ++i) {
    auto *block_io = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handles[i], gEfiBlockIoProtocolGuid);
    if (block_io == nullptr || block_io->Media == nullptr) continue;
    // Only whole devices are listed.
    if (block_io->Media->LogicalPartition) continue;
    if ((block_io->Media->RemovableMedia != FALSE) != (Removable != FALSE)) continue;
    EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(Handles[i]);
    if (path == nullptr) continue;
    PoolPtr<CHAR16> description(DescribeBootDevice(Handles[i]));
    if (!description) continue;
    if (!FilterKeeps(Filter, path, Include)) continue;
    Append(Result, description.Get(), path, Removable ? OPTION_CLASS_REMOVABLE : OPTION_CLASS_FIXED);
  }
}

VOID AddNonBlockFileSystems(Candidates *Result, BootDeviceFilterProtocol *Filter, BOOLEAN *Include) {
  HandleBuffer handles = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    VOID *block_io = nullptr;
    if (!EFI_ERROR(ProtocolOn(handles[i], gEfiBlockIoProtocolGuid, &block_io))) continue;
    EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(handles[i]);
    if (path == nullptr) continue;
    if (!FilterKeeps(Filter, path, Include)) continue;
    CHAR16 description[ENUMERATION_DESCRIPTION_BUFFER_SIZE / sizeof(CHAR16)];
    WideFormat(description, sizeof description, u"%s", NON_BLOCK_BOOT_DEVICE_DESCRIPTION);
    Append(Result, description, path, 0);
  }
}

VOID AddLoadFileDevices(Candidates *Result, BootDeviceFilterProtocol *Filter, BOOLEAN *Include) {
  HandleBuffer handles = HandlesWith(&gEfiLoadFileProtocolGuid);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(handles[i]);
    if (path == nullptr) continue;
    // Here the filter comes before the description, so it also sees devices that are then dropped
    // for want of a type text.
    if (!FilterKeeps(Filter, path, Include)) continue;
    PoolPtr<CHAR16> type(DescribeByDevicePathType(handles[i]));
    if (!type) continue;
    // The controller name is optional; without it the type text stands alone.
    PoolPtr<CHAR16> controller(FindControllerName(handles[i]));
    CHAR16 description[ENUMERATION_DESCRIPTION_BUFFER_SIZE / sizeof(CHAR16)];
    if (controller) {
      WideFormat(description, sizeof description, u"%s - %s", type.Get(), controller.Get());
    } else {
      WideFormat(description, sizeof description, u"%s", type.Get());
    }
    Append(Result, description, path, 0);
  }
}

}  // namespace

LoadOption *EnumerateBootDevices(UINTN *Count) {
  if (Count == nullptr) return nullptr;
  *Count = 0;
  Candidates result;
  HandleBuffer block_handles = HandlesWith(&gEfiBlockIoProtocolGuid);
  BootDeviceFilterProtocol *filter = Located<BootDeviceFilterProtocol>(gBootDeviceFilterProtocolGuid);
  BOOLEAN include = TRUE;

  AddBlockDevices(&result, block_handles, TRUE, filter, &include);
  AddBlockDevices(&result, block_handles, FALSE, filter, &include);
  AddNonBlockFileSystems(&result, filter, &include);
  if (LoadFileBootEnabled()) AddLoadFileDevices(&result, filter, &include);

  *Count = result.Count;
  return result.Records;
}
