#include "boot_manager/refresh.h"

#include "boot_manager/boot_hooks.h"
#include "boot_manager/boot_order.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/enumeration.h"
#include "boot_manager/oem_variables.h"
#include "boot_manager/option_index.h"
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
#include "services/debug.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/file_access.h"
#include "support/firmware_access.h"
#include "support/format.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/wide_string.h"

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

VOID RemoveFromBootOrder(PendingOrder &Order, UINT64 Number) {
  if (Number > LOAD_OPTION_NUMBER_MAX) return;
  (VOID)Order.Remove((UINT16)Number);
}

// Takes an option away in the order a power loss cannot spoil: its backup
// (when asked), then its variable, then its BootOrder entry (written with
// the pass's other changes at its end). Each step that is not reached is
// done by the next boot: a number without its variable leaves BootOrder when
// the boot option list is read, and an option without its backup meets the
// same fate as one with it.
VOID RetireOption(PendingOrder &Order, UINT64 Number, BOOLEAN WithBackup) {
  if (Number > LOAD_OPTION_NUMBER_MAX) return;
  if (WithBackup) DeleteBackup((UINT16)Number);
  DeleteBootVariable(Number);
  RemoveFromBootOrder(Order, Number);
}

[[nodiscard]] EFI_STATUS ReadBackup(UINT16 Number, LoadOption *Option) {
  return ReadLoadOptionVariable(BackupName(Number).Text, Option, &gQvVendorGuid);
}

// The enumerated options of one refresh, indexed once by their path and by
// the last node of their path. An option the refresh deals with is taken:
// released in place (its path is then null) and skipped by every look-up;
// Close moves the others together once at the end instead of moving every
// later record at each removal. Look-ups answer the first match in array
// order, as a walk over the array would.
struct EnumeratedSet {
  LoadOption *Records;
  UINTN Count;
  OptionIndex ByPath;
  OptionIndex ByLastNode;

  EnumeratedSet(LoadOption *Array, UINTN ArrayCount) : Records(Array), Count(Array != nullptr ? ArrayCount : 0) {
    ByPath.Build(Count, [this](UINTN i) { return PathKey(Records[i].FilePath); });
    ByLastNode.Build(Count, [this](UINTN i) { return LastNodeKey(Records[i].FilePath); });
  }

  BOOLEAN Taken(UINTN Index) const { return Records[Index].FilePath == nullptr; }
  VOID Take(UINTN Index) { ReleaseLoadOption(&Records[Index]); }

  // The first record not taken whose path is Path, byte for byte, and for
  // which Matches holds; Count when there is none.
  template <class Predicate>
  UINTN FindByPath(const EFI_DEVICE_PATH_PROTOCOL *Path, Predicate Matches) const {
    const UINT64 key = PathKey(Path);
    for (UINTN i = ByPath.First(key); i < Count; i = ByPath.Next(i, key)) {
      if (!Taken(i) && DevicePathsEqual(Records[i].FilePath, Path) && Matches(Records[i])) return i;
    }
    return Count;
  }

  // Moves the records not taken together, in their order, clears the slots
  // left over and returns how many records remain.
  UINTN Close() {
    UINTN kept = 0;
    for (UINTN i = 0; i < Count; ++i) {
      if (Taken(i)) continue;
      if (kept != i) Records[kept] = Records[i];
      ++kept;
    }
    if (kept < Count) MemZero(&Records[kept], (Count - kept) * sizeof(LoadOption));
    return kept;
  }
};

// TRUE when some handle carrying With (and not Without, when given) has a
// device path that, less its end node, begins Path.
BOOLEAN HandlePathPrefixes(const EFI_GUID &With, const EFI_GUID *Without, BOOLEAN OpenBlockIo,
                           const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize) {
  HandleBuffer handles = HandlesWith(&With);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    VOID *other = nullptr;
    if (Without != nullptr && !EFI_ERROR(ProtocolOn(handles[i], *Without, &other))) continue;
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

// What the short form of an option leads to this boot.
enum class ShortFormFile { Readable, Missing, PartitionAbsent };

// Expands the short-form Path in place (null when no partition matches) and
// tells whether the file it then names can be read.
ShortFormFile ExpandShortForm(PoolPtr<EFI_DEVICE_PATH_PROTOCOL> &Path) {
  ExpandPartitionPath(Path);
  if (!Path) return ShortFormFile::PartitionAbsent;
  UINTN file_size = 0;
  UINT32 authentication = 0;
  PoolPtr<VOID> file(ReadFileByDevicePath(Path.Get(), &file_size, &authentication));
  return file ? ShortFormFile::Readable : ShortFormFile::Missing;
}

// An option the operating system (or a user's tool) wrote: neither the
// marker nor any flag of the trailer that the refresh and the platform
// write. The refresh never deletes such an option nor takes it out of
// BootOrder: a loader that cannot be read this boot (a disk that did not
// come up, an external disk unplugged) is the operating system's to drop.
BOOLEAN IsOsWrittenOption(const LoadOption *Option) {
  return !CarriesMarker(Option) && Option->OptionFlags == 0;
}

// A carried-over option names its device by its own path, not by an
// enumerated option's description and path, and holds what the operating
// system wrote: it stays while the file its short form names can be read,
// and while the partition is not there at all (the disk may come back), or
// while the device its full path names is present. Only a partition that is
// there without the file lets the firmware's option come back.
BOOLEAN CarriedOverOptionStays(const LoadOption *Option) {
  if (!IsShortFormPath(Option->FilePath)) return OptionDeviceIsPresent(Option);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathDuplicate(Option->FilePath));
  return !path || ExpandShortForm(path) != ShortFormFile::Missing;
}

// Gives every enumerated option a copy of the marker. An option whose copy
// cannot be made is dropped for this refresh: without the marker it would
// be added as an option no later refresh recognises as its own.
VOID MarkEnumerated(EnumeratedSet &Enumerated) {
  for (UINTN i = 0; i < Enumerated.Count; ++i) {
    if (Enumerated.Taken(i)) continue;
    VOID *copy = PoolAllocCopy(kMarkerSize, &FIRMWARE_CREATED_OPTION_GUID);
    if (copy == nullptr) {
      Enumerated.Take(i);
      continue;
    }
    LoadOption &option = Enumerated.Records[i];
    PoolFree(option.OptionalData);
    option.OptionalData = (UINT8 *)copy;
    option.OptionalDataSize = kMarkerSize;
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

// ExistingByPath indexes Existing by PathKey.
VOID UpdateDescriptions(LoadOption *Existing, UINTN ExistingCount, const OptionIndex &ExistingByPath,
                        const LoadOption *Enumerated, UINTN Count) {
  for (UINTN n = 0; n < Count; ++n) {
    const UINT64 key = PathKey(Enumerated[n].FilePath);
    for (UINTN i = ExistingByPath.First(key); i < ExistingCount; i = ExistingByPath.Next(i, key)) {
      LoadOption *e = &Existing[i];
      if (!DescriptionFollows(e, &Enumerated[n]) || IsExcludedOption(e)) continue;
      const UINTN bytes = (WideStrLength(Enumerated[n].Description) + 1) * sizeof(CHAR16);
      CHAR16 *copy = (CHAR16 *)PoolAllocCopy(bytes, Enumerated[n].Description);
      if (copy != nullptr) {
        DEBUG_VERBOSE(u"refresh: Boot%04x renamed \"%s\" -> \"%s\": the device reports a new name",
                      (UINT32)e->OptionNumber, e->Description, copy);
        PoolFree(e->Description);
        e->Description = copy;
        if (e->OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(e));
      }
      break;
    }
  }
}

}  // namespace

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

namespace {

BOOLEAN TakeMatching(const LoadOption *Key, EnumeratedSet &Enumerated) {
  const UINTN i = Enumerated.FindByPath(
      Key->FilePath, [Key](const LoadOption &Option) { return StringsEqual(Option.Description, Key->Description); });
  if (i == Enumerated.Count) return FALSE;
  Enumerated.Take(i);
  return TRUE;
}

}  // namespace

BOOLEAN TakeMatchingNewOption(const LoadOption *Key, LoadOption *Array, UINTN *Count) {
  if (Key == nullptr || Array == nullptr || Count == nullptr) return FALSE;
  EnumeratedSet enumerated(Array, *Count);
  const BOOLEAN taken = TakeMatching(Key, enumerated);
  *Count = enumerated.Close();
  return taken;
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

namespace {

VOID RestoreVanished(const EnumeratedSet &Enumerated, PendingOrder &Order) {
  Order.ForEachListedBootOption([&](UINT16 Number, const LoadOption &Option) {
    const LoadOption *o = &Option;
    if (IsBbsOption(o) || (o->OptionFlags & OPTION_FLAG_PERSISTENT) == 0 ||
        (o->OptionFlags & OPTION_FLAG_FROZEN) != 0) {
      return;
    }
    const BOOLEAN present = Enumerated.FindByPath(o->FilePath, [o](const LoadOption &Candidate) {
      return Candidate.OptionType == o->OptionType && StringsEqual(Candidate.Description, o->Description);
    }) != Enumerated.Count;
    if (present) return;
    // The operating system's entry that took over this number stays while
    // its device is there; the backup keeps the firmware's entry for later.
    if ((o->OptionFlags & OPTION_FLAG_RELINKED) != 0 && CarriedOverOptionStays(o)) {
      DEBUG_VERBOSE(u"refresh: Boot%04x \"%s\" kept: carried over from the operating system, its device is "
                    u"still there",
                    (UINT32)Number, o->Description);
      return;
    }
    if ((o->Attributes & LOAD_OPTION_ACTIVE) == 0) {
      DEBUG_INFO(u"refresh: Boot%04x \"%s\" removed from BootOrder: switched off and its device is absent",
                 (UINT32)Number, o->Description);
      RemoveFromBootOrder(Order, Number);
      return;
    }
    if (!EFI_ERROR(RestoreBootOptionFromBackup(Number))) {
      DEBUG_INFO(u"refresh: Boot%04x \"%s\" restored from its backup: the device it names is absent this boot",
                 (UINT32)Number, o->Description);
    }
  });
}

}  // namespace

EFI_STATUS RestoreBootOptionFromBackup(UINT16 Number) {
  PoolPtr<UINT8> data;
  UINTN data_size = 0;
  RETURN_IF_ERROR(GetVariableWithStatus(BackupName(Number).Text, &gQvVendorGuid, (VOID **)data.Out(), &data_size));
  // A damaged backup is not put back: firmware would refuse it as Boot####.
  RETURN_STATUS_IF(!IsWholeLoadOptionData(data.Get(), data_size), EFI_INVALID_PARAMETER);
  RETURN_IF_ERROR(SetVariableOrReport(BootOptionName(Number).Text, &gEfiGlobalVariableGuid,
                                      AMTBOOT_VARIABLE_ATTRIBUTES_NV_BS_RT, data_size, data.Get()));
  DeleteBackup(Number);
  return EFI_SUCCESS;
}

VOID RestoreVanishedOptions(const LoadOption *Enumerated, UINTN Count) {
  // Only read: nothing is taken, so the array is never changed.
  const EnumeratedSet enumerated((LoadOption *)Enumerated, Count);
  PendingOrder order;
  if (EFI_ERROR(order.Read(EFI_BOOT_ORDER_VARIABLE_NAME))) return;
  RestoreVanished(enumerated, order);
  IgnoreStatus(order.Write());
}

namespace {

// ---- The steps of ReconcileMovedOption ------------------------------------------
// Option is an existing option with a Boot#### of its own (its number lies
// within 0..LOAD_OPTION_NUMBER_MAX).

// Option's file is gone (its partition is there, or Option is no carried-
// over one). Its backup comes back under its number when the backup is
// persistent or an enumerated option stands for the same device (that one
// is taken out of Enumerated); Option is then read again from the variable,
// keeping its BootNext mark. Without such a backup a carried-over option
// (the operating system's content) stays as it is, and any other leaves
// BootOrder and is deleted with its backup.
VOID RestoreOrDeleteVanished(LoadOption *Option, EnumeratedSet &Enumerated, PendingOrder &Order) {
  const UINT16 number = (UINT16)Option->OptionNumber;
  ScopedLoadOption backup;
  const BOOLEAN restorable = !EFI_ERROR(ReadBackup(number, &backup.Value)) &&
                             ((backup.Value.OptionFlags & OPTION_FLAG_PERSISTENT) != 0 ||
                              TakeMatching(&backup.Value, Enumerated));
  if (!restorable) {
    if ((Option->OptionFlags & OPTION_FLAG_RELINKED) != 0) {
      DEBUG_INFO(u"refresh: Boot%04x \"%s\" kept: carried over from the operating system, no backup to put back",
                 (UINT32)number, Option->Description);
      return;
    }
    DEBUG_INFO(u"refresh: Boot%04x \"%s\" removed: its boot file is gone and no backup stands for its device",
               (UINT32)number, Option->Description);
    RetireOption(Order, number, TRUE);
    return;
  }
  backup.Value.OptionNumber = number;
  if (EFI_ERROR(WriteLoadOptionVariable(&backup.Value))) return;
  DEBUG_INFO(u"refresh: Boot%04x \"%s\" restored from its backup \"%s\": its boot file is gone",
             (UINT32)number, Option->Description, backup.Value.Description);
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
// new place: the first whose path is not Path but holds every node of Path
// (AllNodesOccurIn), provided the device at Path is present. Such an
// option's last node is one of Path's nodes (or it has no node at all), so
// only the options indexed under those nodes are compared. Count when there
// is none.
UINTN FindMovedDevice(LoadOption *Option, EFI_DEVICE_PATH_PROTOCOL *Path, const EnumeratedSet &Enumerated) {
  if (DevicePathSize(Path) == 0) return Enumerated.Count;
  UINTN first = Enumerated.Count;
  auto consider = [&](UINT64 Key) {
    const OptionIndex &index = Enumerated.ByLastNode;
    for (UINTN i = index.First(Key); i < first; i = index.Next(i, Key)) {
      if (Enumerated.Taken(i)) continue;
      const EFI_DEVICE_PATH_PROTOCOL *candidate = Enumerated.Records[i].FilePath;
      if (DevicePathsEqual(candidate, Path) || !AllNodesOccurIn(candidate, Path)) continue;
      first = i;
      return;
    }
  };
  consider(0);
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEndType(node); node = NextDevicePathNode(node)) {
    consider(NodeKey(node));
  }
  // Whether the device is present does not depend on the candidate.
  return first < Enumerated.Count && DeviceIsPresentAt(Option, Path) ? first : Enumerated.Count;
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
VOID CarryOver(LoadOption *Option, const LoadOption *Existing, UINTN ExistingCount, EnumeratedSet &Enumerated,
               UINTN Moved, PendingOrder &Order) {
  const UINTN twin_index = FindLoadOptionInArray(&Enumerated.Records[Moved], Existing, ExistingCount, FALSE);
  ScopedLoadOption stored;
  const BOOLEAN stored_read = !EFI_ERROR(ReadBootOptionByNumber((UINT16)Option->OptionNumber, &stored.Value));
  Enumerated.Take(Moved);
  if (!stored_read) return;
  if (twin_index == (UINTN)-1) {
    if (CarriedOverElsewhere(Option, Existing, ExistingCount)) {
      DEBUG_INFO(u"refresh: Boot%04x \"%s\" removed: an interrupted carry-over already moved it to another number",
                 (UINT32)Option->OptionNumber, Option->Description);
      RetireOption(Order, Option->OptionNumber, FALSE);
    }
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
  DEBUG_INFO(u"refresh: Boot%04x \"%s\" carried over to Boot%04x: its device moved, Boot%04x is removed",
             (UINT32)Option->OptionNumber, stored.Value.Description, (UINT32)kept, (UINT32)retired);
  RetireOption(Order, retired, FALSE);
}

}  // namespace

namespace {

BOOLEAN Reconcile(LoadOption *Existing, UINTN ExistingCount, UINTN Index, EnumeratedSet &Enumerated,
                  PendingOrder &Order) {
  LoadOption *option = &Existing[Index];
  if (option->OptionNumber > LOAD_OPTION_NUMBER_MAX || !BootVariableExists((UINT16)option->OptionNumber)) return FALSE;

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathDuplicate(option->FilePath));
  if (!path) return FALSE;
  if (IsShortFormPath(option->FilePath)) {
    const ShortFormFile file = ExpandShortForm(path);
    if (file != ShortFormFile::Readable) {
      // The operating system's entry, and a carried-over one whose disk is
      // away this boot, wait for their file as they are.
      const BOOLEAN waits = IsOsWrittenOption(option) || ((option->OptionFlags & OPTION_FLAG_RELINKED) != 0 &&
                                                          file == ShortFormFile::PartitionAbsent);
      if (waits) {
        DEBUG_INFO(u"refresh: Boot%04x \"%s\" kept: %s, %s", (UINT32)option->OptionNumber, option->Description,
                   IsOsWrittenOption(option) ? u"written by the OS" : u"carried over from the operating system",
                   file == ShortFormFile::PartitionAbsent ? u"its disk is absent this boot"
                                                          : u"its boot file is missing this boot");
      } else {
        RestoreOrDeleteVanished(option, Enumerated, Order);
      }
      return TRUE;
    }
  }

  const UINTN moved = FindMovedDevice(option, path.Get(), Enumerated);
  if (moved == Enumerated.Count) return FALSE;
  CarryOver(option, Existing, ExistingCount, Enumerated, moved, Order);
  return TRUE;
}

}  // namespace

BOOLEAN ReconcileMovedOption(LoadOption *Existing, UINTN ExistingCount, UINTN Index, LoadOption *Enumerated,
                             UINTN *Count) {
  if (Existing == nullptr || ExistingCount == 0 || Index >= ExistingCount || Enumerated == nullptr ||
      Count == nullptr) {
    return FALSE;
  }
  EnumeratedSet enumerated(Enumerated, *Count);
  PendingOrder order;
  if (EFI_ERROR(order.Read(EFI_BOOT_ORDER_VARIABLE_NAME))) return FALSE;
  const BOOLEAN dealt_with = Reconcile(Existing, ExistingCount, Index, enumerated, order);
  IgnoreStatus(order.Write());
  *Count = enumerated.Close();
  return dealt_with;
}

namespace {

// The refresh proper, once the vanished options are restored: Existing (the
// boot option list) reconciled with Enumerated (the devices found now), from
// which the options it deals with are taken. Returns how many enumerated
// options remain in their array.
UINTN ReconcileWithDevices(EnumeratedSet &Enumerated, LoadOptionArray *Existing, PendingOrder &Order) {
  LoadOption *const existing = Existing->Records;
  const UINTN existing_count = Existing->Count;
  MarkEnumerated(Enumerated);

  for (UINTN i = 0; i < existing_count; ++i) {
    LoadOption *r = &existing[i];
    if (IsExcludedOption(r) || IsBbsOption(r) || !IsRefreshCandidate(r)) continue;
    if (Reconcile(existing, existing_count, i, Enumerated, Order)) continue;
    // The operating system's entries keep their place whatever the devices:
    // another entry on the same disk may have taken the disk's enumerated
    // option.
    if (IsOsWrittenOption(r)) continue;
    const BOOLEAN listed = Enumerated.FindByPath(r->FilePath, [r](const LoadOption &Candidate) {
      return FindLoadOptionInArray(r, &Candidate, 1, TRUE) == 0;
    }) != Enumerated.Count;
    if (!listed && (r->OptionFlags & OPTION_FLAG_PERSISTENT) == 0 && r->OptionNumber < LOAD_OPTION_NUMBER_UNASSIGNED) {
      DEBUG_INFO(u"refresh: Boot%04x \"%s\" removed from BootOrder: %s", (UINT32)r->OptionNumber, r->Description,
                 (r->Attributes & LOAD_OPTION_ACTIVE) == 0 ? u"it is switched off (inactive)"
                                                           : u"no device found for it this boot");
      RemoveFromBootOrder(Order, r->OptionNumber);
    }
  }
  const UINTN count = Enumerated.Close();
  LoadOption *const enumerated = Enumerated.Records;

  for (UINTN i = 0; i < existing_count; ++i) {
    if ((existing[i].OptionFlags & OPTION_FLAG_PERSISTENT) != 0) existing[i].Attributes = LOAD_OPTION_ACTIVE;
  }

  // Paths stay as they are from here on (descriptions change).
  OptionIndex existing_by_path;
  existing_by_path.Build(existing_count, [existing](UINTN i) { return PathKey(existing[i].FilePath); });
  UpdateDescriptions(existing, existing_count, existing_by_path, enumerated, count);

  for (UINTN n = 0; n < count; ++n) {
    const UINT64 key = PathKey(enumerated[n].FilePath);
    BOOLEAN known = FALSE;
    for (UINTN i = existing_by_path.First(key); i < existing_count && !known; i = existing_by_path.Next(i, key)) {
      known = FindLoadOptionInArray(&enumerated[n], &existing[i], 1, TRUE) == 0;
    }
    // Listed only once its Boot#### is written; a device that comes back
    // gets its old option back under its own number.
    if (!known) IgnoreStatus(Order.AddOption(&enumerated[n]));
  }
  return count;
}

}  // namespace

EFI_STATUS RefreshBootOptions() {
  VOID *marker = nullptr;
  const EFI_STATUS gate = LocateInterface(gRequestMarkerProtocolGuid, &marker);
  if (EFI_ERROR(gate)) return gate;

  {
    // Both lists are released before the post-refresh routine runs.
    LoadOptionArray enumerated;
    enumerated.Records = EnumerateBootDevices(&enumerated.Count);
    EnumeratedSet devices(enumerated.Records, enumerated.Count);
    // BootOrder (and QV_UefiBootOrder) is read once here and written once at
    // the end of the pass, with every entry taken out and added.
    PendingOrder order;
    if (!EFI_ERROR(order.Read(EFI_BOOT_ORDER_VARIABLE_NAME))) {
      RestoreVanished(devices, order);
      LoadOptionArray existing;
      existing.Records = GetBootOptionListFrom(order, &existing.Count);
      enumerated.Count = ReconcileWithDevices(devices, &existing, order);
      IgnoreStatus(order.Write());
    }
  }
  const POST_REFRESH_ROUTINE post_refresh = RegisteredBootHooks().PostRefresh;
  return post_refresh != nullptr ? post_refresh() : EFI_SUCCESS;
}
