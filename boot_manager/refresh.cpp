#include "boot_manager/refresh.h"

#include "boot_manager/boot_order.h"
#include "boot_manager/enumeration.h"
#include "boot_manager/oem_variables.h"
#include "devices/path_expansion.h"
#include "platform/amt/markers.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/load_file.h"
#include "platform/protocols/simple_file_system.h"
#include "services/connect.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/file_access.h"
#include "support/format.h"
#include "support/handle_buffer.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/protocol_cache.h"
#include "support/status.h"
#include "support/wide_string.h"

DRIVER_STATE POST_REFRESH_ROUTINE gPostRefreshRoutine = nullptr;
// The platform's hook table, kept once found: it carries the exclusion list.
DRIVER_STATE PlatformBootHookTable *gRefreshHookTable = nullptr;

namespace {

constexpr UINT32 kMarkerSize = sizeof(EFI_GUID);

BOOLEAN PathBeginsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType) {
  return Path != nullptr && DevicePathType(Path) == Type && DevicePathSubType(Path) == SubType;
}

BOOLEAN IsShortFormPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return PathBeginsWith(Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

BOOLEAN CarriesMarker(const LoadOption *Option) {
  return Option->OptionalDataSize == kMarkerSize && Option->OptionalData != nullptr &&
         MemCompare(Option->OptionalData, &FIRMWARE_CREATED_OPTION_GUID, kMarkerSize) == 0;
}

BOOLEAN StringsEqual(const CHAR16 *A, const CHAR16 *B) {
  if (A == nullptr || B == nullptr) return A == B;
  return WideStrCompareBounded(A, B, WIDE_STRING_MAX_LENGTH + 1) == 0;
}

// "Boot%08x" of Number, NUL included: the name of a backup under the vendor
// GUID.
struct BackupName {
  CHAR16 Text[LOAD_OPTION_BACKUP_NAME_SIZE / sizeof(CHAR16)];
  explicit BackupName(UINT16 Number) { WideFormat(Text, sizeof Text, u"Boot%08x", (UINT32)Number); }
};

// The numbers below are option numbers that were checked to lie within
// 0..LOAD_OPTION_NUMBER_MAX.

BOOLEAN BootVariableExists(UINT16 Number) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  return !EFI_ERROR(
      GetVariableWithStatus(BootOptionName(Number).Text, &gEfiGlobalVariableGuid, (VOID **)data.Out(), &size));
}

VOID DeleteBootVariable(UINT64 Number) {
  if (Number > LOAD_OPTION_NUMBER_MAX) return;
  IgnoreStatus(SetVariableOrReport(BootOptionName((UINT16)Number).Text, &gEfiGlobalVariableGuid,
                                   AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, 0, nullptr));
}

VOID DeleteBackup(UINT16 Number) {
  IgnoreStatus(
      SetVariableOrReport(BackupName(Number).Text, &gQvVendorGuid, AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, 0, nullptr));
}

VOID RemoveFromBootOrder(UINT64 Number) {
  if (Number > LOAD_OPTION_NUMBER_MAX) return;
  IgnoreStatus(RemoveFromOrderVariable(EFI_BOOT_ORDER_VARIABLE_NAME, (UINTN)Number));
}

// Takes an option away in the order a power loss cannot spoil: its backup
// (when asked), then its variable, then its BootOrder entry. Each step that
// is not reached is done by the next boot: a number without its variable
// leaves BootOrder when the boot option list is read, and an option without
// its backup meets the same fate as one with it.
VOID RetireOption(UINT64 Number, BOOLEAN WithBackup) {
  if (Number > LOAD_OPTION_NUMBER_MAX) return;
  if (WithBackup) DeleteBackup((UINT16)Number);
  DeleteBootVariable(Number);
  RemoveFromBootOrder(Number);
}

[[nodiscard]] EFI_STATUS ReadBackup(UINT16 Number, LoadOption *Option) {
  return ReadLoadOptionVariable(BackupName(Number).Text, Option, &gQvVendorGuid);
}

// A record released when it goes out of scope.
struct ScopedOption {
  LoadOption Value{};
  ~ScopedOption() { ReleaseLoadOption(&Value); }
};

// TRUE when some handle carrying With (and not Without, when given) has a
// device path that, less its end node, begins Path.
BOOLEAN HandlePathPrefixes(const EFI_GUID &With, const EFI_GUID *Without, BOOLEAN OpenBlockIo,
                           const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize) {
  HandleBuffer handles = HandlesWith(&With);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    VOID *other = nullptr;
    if (Without != nullptr && !EFI_ERROR(BS()->HandleProtocol(handles[i], Without, &other))) continue;
    const EFI_DEVICE_PATH_PROTOCOL *device = HandleDevicePath(handles[i]);
    const UINTN size = DevicePathSize(device);
    if (size < END_DEVICE_PATH_LENGTH) continue;
    const UINTN prefix = size - END_DEVICE_PATH_LENGTH;
    if (prefix > PathSize || MemCompare(device, Path, prefix) != 0) continue;
    if (OpenBlockIo) {
      VOID *block_io = nullptr;
      if (EFI_ERROR(BS()->OpenProtocol(handles[i], &gEfiBlockIoProtocolGuid, &block_io, ImageHandle(),
                                       nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
        continue;
      }
    }
    return TRUE;
  }
  return FALSE;
}

// Expands the short-form Path in place; TRUE when the file it then names
// can be read.
BOOLEAN ExpandedFileIsReadable(PoolPtr<EFI_DEVICE_PATH_PROTOCOL> &Path) {
  ExpandPartitionPath(Path);
  if (!Path) return FALSE;
  UINTN file_size = 0;
  UINT32 authentication = 0;
  PoolPtr<VOID> file(ReadFileByDevicePath(Path.Get(), &file_size, &authentication));
  return file ? TRUE : FALSE;
}

// A carried-over option names its device by its own path, not by an
// enumerated option's description and path: it has not vanished while the
// file its short form names can be read, or while the device its full path
// names is present.
BOOLEAN CarriedOverDeviceIsPresent(const LoadOption *Option) {
  if (!IsShortFormPath(Option->FilePath)) return OptionDeviceIsPresent(Option);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathDuplicate(Option->FilePath));
  return path && ExpandedFileIsReadable(path);
}

// Gives every enumerated option a copy of the marker. An option whose copy
// cannot be made is dropped for this refresh: without the marker it would
// be added as an option no later refresh recognises as its own.
VOID MarkEnumerated(LoadOption *Enumerated, UINTN *Count) {
  UINTN i = 0;
  while (i < *Count) {
    VOID *copy = PoolAllocCopy(kMarkerSize, &FIRMWARE_CREATED_OPTION_GUID);
    if (copy == nullptr) {
      IgnoreStatus(RemoveLoadOptionFromArray(Enumerated, *Count, i));
      --*Count;
      continue;
    }
    PoolFree(Enumerated[i].OptionalData);
    Enumerated[i].OptionalData = (UINT8 *)copy;
    Enumerated[i].OptionalDataSize = kMarkerSize;
    ++i;
  }
}

BOOLEAN IsRefreshCandidate(const LoadOption *Option) {
  return IsShortFormPath(Option->FilePath) || CarriesMarker(Option);
}

// The option a persistent option's description is taken from: same class,
// type, path, optional data and attributes, another description.
BOOLEAN DescriptionFollows(const LoadOption *Existing, const LoadOption *Enumerated) {
  if ((Existing->OptionFlags & OPTION_FLAG_PERSISTENT) == 0 || (Existing->OptionFlags & OPTION_FLAG_FROZEN) != 0) {
    return FALSE;
  }
  if ((Existing->OptionFlags & OPTION_CLASS_MASK) != (Enumerated->OptionFlags & OPTION_CLASS_MASK)) return FALSE;
  if (Existing->OptionType != Enumerated->OptionType) return FALSE;
  if (StringsEqual(Existing->Description, Enumerated->Description)) return FALSE;
  if (!DevicePathsEqual(Existing->FilePath, Enumerated->FilePath)) return FALSE;
  if (Existing->OptionalDataSize != Enumerated->OptionalDataSize) return FALSE;
  if (Existing->OptionalDataSize != 0 &&
      MemCompare(Existing->OptionalData, Enumerated->OptionalData, Existing->OptionalDataSize) != 0) {
    return FALSE;
  }
  return Existing->Attributes == Enumerated->Attributes;
}

VOID UpdateDescriptions(LoadOption *Existing, UINTN ExistingCount, const LoadOption *Enumerated, UINTN Count) {
  for (UINTN n = 0; n < Count; ++n) {
    for (UINTN i = 0; i < ExistingCount; ++i) {
      LoadOption *e = &Existing[i];
      if (!DescriptionFollows(e, &Enumerated[n]) || IsExcludedOption(e)) continue;
      const UINTN bytes = (WideStrLength(Enumerated[n].Description) + 1) * sizeof(CHAR16);
      CHAR16 *copy = (CHAR16 *)PoolAllocCopy(bytes, Enumerated[n].Description);
      if (copy != nullptr) {
        PoolFree(e->Description);
        e->Description = copy;
        if (e->OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(e));
      }
      break;
    }
  }
}

}  // namespace

VOID SetPostRefreshRoutine(POST_REFRESH_ROUTINE Routine) { gPostRefreshRoutine = Routine; }

POST_REFRESH_ROUTINE PostRefreshRoutine() { return gPostRefreshRoutine; }

EFI_STATUS BackupBootOption(UINT64 Source, UINT64 BackupNumber) {
  if (Source > LOAD_OPTION_NUMBER_MAX || BackupNumber > LOAD_OPTION_NUMBER_MAX) return EFI_INVALID_PARAMETER;
  PoolPtr<UINT8> data;
  UINTN size = 0;
  const EFI_STATUS status =
      GetVariableWithStatus(BootOptionName((UINT16)Source).Text, &gEfiGlobalVariableGuid, (VOID **)data.Out(), &size);
  if (EFI_ERROR(status)) return status;
  return SetVariableOrReport(BackupName((UINT16)BackupNumber).Text, &gQvVendorGuid,
                             AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, size, data.Get());
}

BOOLEAN TakeMatchingNewOption(const LoadOption *Key, LoadOption *Array, UINTN *Count) {
  if (Key == nullptr || Array == nullptr || Count == nullptr) return FALSE;
  for (UINTN i = 0; i < *Count; ++i) {
    if (StringsEqual(Array[i].Description, Key->Description) && DevicePathsEqual(Array[i].FilePath, Key->FilePath)) {
      if (EFI_ERROR(RemoveLoadOptionFromArray(Array, *Count, i))) return FALSE;
      --*Count;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN IsExcludedOption(const LoadOption *Option) {
  if (Option == nullptr || IsBbsOption(Option)) return FALSE;
  const PlatformBootHookTable *table = LocateOnce(gRefreshHookTable, gPlatformBootHookTableProtocolGuid);
  if (table == nullptr) return FALSE;
  const PlatformExclusionList *list = table->ExclusionList;
  if (list == nullptr || list->Descriptions == nullptr || list->Count == 0) return FALSE;
  for (UINT64 i = 0; i < list->Count; ++i) {
    const CHAR16 *text = list->Descriptions[i];
    if (text != nullptr && Option->Description != nullptr && StringsEqual(text, Option->Description)) return TRUE;
  }
  return FALSE;
}

BOOLEAN OptionDeviceIsPresent(const LoadOption *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return FALSE;
  const UINTN size = DevicePathSize(Option->FilePath);
  if (size == 0) return FALSE;
  return HandlePathPrefixes(gEfiBlockIoProtocolGuid, nullptr, TRUE, Option->FilePath, size) ||
         HandlePathPrefixes(gEfiSimpleFileSystemProtocolGuid, &gEfiBlockIoProtocolGuid, FALSE, Option->FilePath,
                            size) ||
         HandlePathPrefixes(gEfiLoadFileProtocolGuid, nullptr, FALSE, Option->FilePath, size);
}

VOID RestoreVanishedOptions(const LoadOption *Enumerated, UINTN Count) {
  PoolPtr<UINT8> order;
  UINTN size = 0;
  if (EFI_ERROR(GetVariableWithStatus(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, (VOID **)order.Out(),
                                      &size)) ||
      !order) {
    return;
  }
  for (UINTN k = 0; k + 1 < size; k += 2) {
    const UINT16 number = (UINT16)(order.Get()[k] | (order.Get()[k + 1] << 8));
    ScopedOption option;
    if (EFI_ERROR(ReadBootOptionByNumber(number, &option.Value))) continue;
    const LoadOption *o = &option.Value;
    if (IsBbsOption(o) || (o->OptionFlags & OPTION_FLAG_PERSISTENT) == 0 ||
        (o->OptionFlags & OPTION_FLAG_FROZEN) != 0) {
      continue;
    }
    BOOLEAN present = FALSE;
    for (UINTN i = 0; i < Count && !present; ++i) {
      present = Enumerated[i].OptionType == o->OptionType && StringsEqual(Enumerated[i].Description, o->Description) &&
                DevicePathsEqual(Enumerated[i].FilePath, o->FilePath);
    }
    if (present) continue;
    // The operating system's entry that took over this number stays while
    // its device is there; the backup keeps the firmware's entry for later.
    if ((o->OptionFlags & OPTION_FLAG_RELINKED) != 0 && CarriedOverDeviceIsPresent(o)) continue;
    if ((o->Attributes & LOAD_OPTION_ACTIVE) == 0) {
      RemoveFromBootOrder(number);
      continue;
    }
    PoolPtr<UINT8> data;
    UINTN data_size = 0;
    if (EFI_ERROR(GetVariableWithStatus(BackupName(number).Text, &gQvVendorGuid, (VOID **)data.Out(), &data_size))) {
      continue;
    }
    if (!EFI_ERROR(SetVariableOrReport(BootOptionName(number).Text, &gEfiGlobalVariableGuid,
                                       AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, data_size, data.Get()))) {
      DeleteBackup(number);
    }
  }
}

namespace {

// ---- The steps of ReconcileMovedOption ------------------------------------------
// Option is an existing option with a Boot#### of its own (its number lies
// within 0..LOAD_OPTION_NUMBER_MAX).

// Option's file is gone. Its backup comes back under its number when the
// backup is persistent or an enumerated option stands for the same device
// (that one is taken out of Enumerated); Option is then read again from the
// variable, keeping its BootNext mark. Without such a backup the option
// leaves BootOrder and is deleted with its backup.
VOID RestoreOrDeleteVanished(LoadOption *Option, LoadOption *Enumerated, UINTN *Count) {
  const UINT16 number = (UINT16)Option->OptionNumber;
  ScopedOption backup;
  const BOOLEAN restorable = !EFI_ERROR(ReadBackup(number, &backup.Value)) &&
                             ((backup.Value.OptionFlags & OPTION_FLAG_PERSISTENT) != 0 ||
                              TakeMatchingNewOption(&backup.Value, Enumerated, Count));
  if (!restorable) {
    RetireOption(number, TRUE);
    return;
  }
  backup.Value.OptionNumber = number;
  if (EFI_ERROR(WriteLoadOptionVariable(&backup.Value))) return;
  DeleteBackup(number);
  LoadOption reread{};
  if (EFI_ERROR(ReadBootOptionByNumber(number, &reread))) return;
  reread.BootNext = Option->BootNext;
  ReleaseLoadOption(Option);
  *Option = reread;
}

// OptionDeviceIsPresent for Option as if Path were its own path.
BOOLEAN DeviceIsPresentAt(LoadOption *Option, EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *own = Exchange(Option->FilePath, Path);
  const BOOLEAN present = OptionDeviceIsPresent(Option);
  Option->FilePath = own;
  return present;
}

// The index of the enumerated option that stands for Option's device at its
// new place: the first whose path is not Path but holds every node of Path,
// provided the device at Path is present. Count when there is none.
UINTN FindMovedDevice(LoadOption *Option, EFI_DEVICE_PATH_PROTOCOL *Path, const LoadOption *Enumerated, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    const EFI_DEVICE_PATH_PROTOCOL *candidate = Enumerated[i].FilePath;
    if (DevicePathsEqual(candidate, Path) || !AllNodesOccurIn(candidate, Path)) continue;
    if (DeviceIsPresentAt(Option, Path)) return i;
  }
  return Count;
}

// TRUE when another existing option holds Option's content marked
// OPTION_FLAG_RELINKED: a carry-over onto a persistent option that was cut
// short after the new content was written, before Option was retired.
BOOLEAN CarriedOverElsewhere(const LoadOption *Option, const LoadOption *Existing, UINTN ExistingCount) {
  for (UINTN i = 0; i < ExistingCount; ++i) {
    const LoadOption *other = &Existing[i];
    if (other == Option || other->OptionNumber == Option->OptionNumber ||
        (other->OptionFlags & OPTION_FLAG_RELINKED) == 0) {
      continue;
    }
    if (FindLoadOptionInArray(Option, other, 1, FALSE) == 0) return TRUE;
  }
  return FALSE;
}

// Option carries over to the device of Enumerated[Moved], which is taken
// out of Enumerated. When another existing option (Twin) already holds that
// device, Option's Boot#### (read before anything changes) is rewritten,
// marked OPTION_FLAG_RELINKED: under Twin's number with Twin's flags when
// Twin is persistent (Twin is backed up under its own number, then Option
// is retired), else under Option's number (Twin is backed up under Option's
// number, then retired). Each step goes only when the one before it was
// written, and what is replaced is copied before and deleted after the new
// content is written, so a power loss anywhere leaves a state the next
// refresh completes. With no such Twin, Option already stands for the
// device and nothing is written (a second option for it would be retired
// again at the next refresh), unless the carry-over was cut short: then
// Option is retired now.
VOID CarryOver(LoadOption *Option, const LoadOption *Existing, UINTN ExistingCount, LoadOption *Enumerated,
               UINTN *Count, UINTN Moved) {
  const UINTN twin_index = FindLoadOptionInArray(&Enumerated[Moved], Existing, ExistingCount, FALSE);
  ScopedOption stored;
  const BOOLEAN stored_read = !EFI_ERROR(ReadBootOptionByNumber((UINT16)Option->OptionNumber, &stored.Value));
  IgnoreStatus(RemoveLoadOptionFromArray(Enumerated, *Count, Moved));
  --*Count;
  if (!stored_read) return;
  if (twin_index == (UINTN)-1) {
    if (CarriedOverElsewhere(Option, Existing, ExistingCount)) RetireOption(Option->OptionNumber, FALSE);
    return;
  }

  const LoadOption *twin = &Existing[twin_index];
  const BOOLEAN onto_twin = (twin->OptionFlags & OPTION_FLAG_PERSISTENT) != 0;
  const UINT64 kept = onto_twin ? twin->OptionNumber : Option->OptionNumber;
  const UINT64 retired = onto_twin ? Option->OptionNumber : twin->OptionNumber;
  if (onto_twin) {
    stored.Value.OptionFlags = twin->OptionFlags;
    stored.Value.Signature = twin->Signature;
  }
  if (EFI_ERROR(BackupBootOption(twin->OptionNumber, kept))) return;
  stored.Value.OptionFlags |= OPTION_FLAG_RELINKED;
  stored.Value.OptionNumber = kept;
  if (EFI_ERROR(WriteLoadOptionVariable(&stored.Value))) return;
  RetireOption(retired, FALSE);
}

}  // namespace

BOOLEAN ReconcileMovedOption(LoadOption *Existing, UINTN ExistingCount, UINTN Index, LoadOption *Enumerated,
                             UINTN *Count) {
  if (Existing == nullptr || ExistingCount == 0 || Index >= ExistingCount || Enumerated == nullptr ||
      Count == nullptr) {
    return FALSE;
  }
  LoadOption *option = &Existing[Index];
  if (option->OptionNumber > LOAD_OPTION_NUMBER_MAX || !BootVariableExists((UINT16)option->OptionNumber)) return FALSE;

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathDuplicate(option->FilePath));
  if (!path) return FALSE;
  if (IsShortFormPath(option->FilePath) && !ExpandedFileIsReadable(path)) {
    RestoreOrDeleteVanished(option, Enumerated, Count);
    return TRUE;
  }

  const UINTN moved = FindMovedDevice(option, path.Get(), Enumerated, *Count);
  if (moved == *Count) return FALSE;
  CarryOver(option, Existing, ExistingCount, Enumerated, Count, moved);
  return TRUE;
}

namespace {

// The refresh proper, once the vanished options are restored: Existing (the
// boot option list) reconciled with Enumerated (the devices found now), from
// which the options it deals with are taken out.
VOID ReconcileWithDevices(LoadOptionArray *Enumerated, LoadOptionArray *Existing) {
  LoadOption *const enumerated = Enumerated->Records;
  UINTN &count = Enumerated->Count;
  LoadOption *const existing = Existing->Records;
  const UINTN existing_count = Existing->Count;
  if (enumerated != nullptr) MarkEnumerated(enumerated, &count);

  for (UINTN i = 0; i < existing_count; ++i) {
    LoadOption *r = &existing[i];
    if (IsExcludedOption(r) || IsBbsOption(r) || !IsRefreshCandidate(r)) continue;
    if (ReconcileMovedOption(existing, existing_count, i, enumerated, &count)) continue;
    if (FindLoadOptionInArray(r, enumerated, count, TRUE) == (UINTN)-1 &&
        (r->OptionFlags & OPTION_FLAG_PERSISTENT) == 0 && r->OptionNumber < LOAD_OPTION_NUMBER_UNASSIGNED) {
      RemoveFromBootOrder(r->OptionNumber);
    }
  }

  for (UINTN i = 0; i < existing_count; ++i) {
    if ((existing[i].OptionFlags & OPTION_FLAG_PERSISTENT) != 0) existing[i].Attributes = LOAD_OPTION_ACTIVE;
  }

  UpdateDescriptions(existing, existing_count, enumerated, count);

  for (UINTN n = 0; n < count; ++n) {
    if (FindLoadOptionInArray(&enumerated[n], existing, existing_count, TRUE) == (UINTN)-1) {
      IgnoreStatus(AddLoadOptionVariable(&enumerated[n]));
    }
  }
}

}  // namespace

EFI_STATUS RefreshBootOptions() {
  VOID *marker = nullptr;
  const EFI_STATUS gate = BS()->LocateProtocol(&gRequestMarkerProtocolGuid, nullptr, &marker);
  if (EFI_ERROR(gate)) return gate;

  {
    // Both lists are released before the post-refresh routine runs.
    LoadOptionArray enumerated;
    enumerated.Records = EnumerateBootDevices(&enumerated.Count);
    RestoreVanishedOptions(enumerated.Records, enumerated.Count);
    LoadOptionArray existing;
    existing.Records = GetBootOptionList(&existing.Count);
    ReconcileWithDevices(&enumerated, &existing);
  }
  return gPostRefreshRoutine != nullptr ? gPostRefreshRoutine() : EFI_SUCCESS;
}
