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

// Gives every enumerated option a copy of the marker. An option whose copy
// cannot be made is dropped for this refresh: without the marker it would
// be added as an option no later refresh recognises as its own.
VOID MarkEnumerated(LoadOption *Enumerated, UINTN *Count) {
  UINTN i = 0;
  while (i < *Count) {
    VOID *copy = PoolAllocCopy(kMarkerSize, &FIRMWARE_CREATED_OPTION_GUID);
    if (copy == nullptr) {
      (VOID) RemoveLoadOptionFromArray(Enumerated, *Count, i);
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
        if (e->OptionNumber <= LOAD_OPTION_NUMBER_MAX) (VOID) WriteLoadOptionVariable(e);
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
  if (gRefreshHookTable == nullptr) {
    VOID *table = nullptr;
    if (EFI_ERROR(BS()->LocateProtocol(&gPlatformBootHookTableProtocolGuid, nullptr, &table)) || table == nullptr) {
      return FALSE;
    }
    gRefreshHookTable = (PlatformBootHookTable *)table;
  }
  const PlatformExclusionList *list = gRefreshHookTable->ExclusionList;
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

BOOLEAN ReconcileMovedOption(LoadOption *Existing, UINTN ExistingCount, UINTN Index, LoadOption *Enumerated,
                             UINTN *Count) {
  if (Existing == nullptr || ExistingCount == 0 || Index >= ExistingCount || Enumerated == nullptr ||
      Count == nullptr) {
    return FALSE;
  }
  LoadOption *r = &Existing[Index];
  if (r->OptionNumber > LOAD_OPTION_NUMBER_MAX || !BootVariableExists((UINT16)r->OptionNumber)) return FALSE;

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> x(DevicePathDuplicate(r->FilePath));
  if (!x) return FALSE;
  if (IsShortFormPath(r->FilePath)) {
    ExpandPartitionPath(x);
    BOOLEAN readable = FALSE;
    if (x) {
      UINTN file_size = 0;
      UINT32 authentication = 0;
      VOID *file = ReadFileByDevicePath(x.Get(), &file_size, &authentication);
      readable = file != nullptr;
      PoolFree(file);
    }
    if (!readable) {
      ScopedOption b;
      if (!EFI_ERROR(ReadBackup((UINT16)r->OptionNumber, &b.Value)) &&
          ((b.Value.OptionFlags & OPTION_FLAG_PERSISTENT) != 0 || TakeMatchingNewOption(&b.Value, Enumerated, Count))) {
        b.Value.OptionNumber = r->OptionNumber;
        if (!EFI_ERROR(WriteLoadOptionVariable(&b.Value))) {
          DeleteBackup((UINT16)r->OptionNumber);
          LoadOption again{};
          if (!EFI_ERROR(ReadBootOptionByNumber((UINT16)r->OptionNumber, &again))) {
            again.BootNext = r->BootNext;
            ReleaseLoadOption(r);
            *r = again;
          }
        }
        return TRUE;
      }
      RemoveFromBootOrder(r->OptionNumber);
      DeleteBootVariable(r->OptionNumber);
      DeleteBackup((UINT16)r->OptionNumber);
      return TRUE;
    }
  }

  UINTN found = *Count;
  for (UINTN i = 0; i < *Count; ++i) {
    const LoadOption *n = &Enumerated[i];
    if (DevicePathsEqual(n->FilePath, x.Get()) || !AllNodesOccurIn(n->FilePath, x.Get())) continue;
    EFI_DEVICE_PATH_PROTOCOL *own = r->FilePath;
    r->FilePath = x.Get();
    const BOOLEAN present = OptionDeviceIsPresent(r);
    r->FilePath = own;
    if (present) {
      found = i;
      break;
    }
  }
  if (found == *Count) return FALSE;

  const UINTN g = FindLoadOptionInArray(&Enumerated[found], Existing, ExistingCount, FALSE);
  ScopedOption t;
  const BOOLEAN t_read = !EFI_ERROR(ReadBootOptionByNumber((UINT16)r->OptionNumber, &t.Value));

  if (g == (UINTN)-1) {
    // r already stands for n's device; a second option for it would be
    // retired again at the next refresh, so none is added.
    (VOID) RemoveLoadOptionFromArray(Enumerated, *Count, found);
    --*Count;
    return TRUE;
  }

  const LoadOption *e = &Existing[g];
  UINT64 target = r->OptionNumber;
  if (t_read) {
    if ((e->OptionFlags & OPTION_FLAG_PERSISTENT) != 0) {
      t.Value.OptionFlags = e->OptionFlags;
      t.Value.Signature = e->Signature;
      RemoveFromBootOrder(r->OptionNumber);
      DeleteBootVariable(r->OptionNumber);
      (VOID) BackupBootOption(e->OptionNumber, e->OptionNumber);
      target = e->OptionNumber;
    } else {
      (VOID) BackupBootOption(e->OptionNumber, r->OptionNumber);
      RemoveFromBootOrder(e->OptionNumber);
      DeleteBootVariable(e->OptionNumber);
      target = r->OptionNumber;
    }
  }
  (VOID) RemoveLoadOptionFromArray(Enumerated, *Count, found);
  --*Count;
  if (t_read) {
    t.Value.OptionFlags |= OPTION_FLAG_RELINKED;
    t.Value.OptionNumber = target;
    (VOID) WriteLoadOptionVariable(&t.Value);
  }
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
