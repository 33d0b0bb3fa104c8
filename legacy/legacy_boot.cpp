#include "legacy/legacy_boot.h"

#include "boot_manager/boot_order.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/oem_variables.h"
#include "legacy/bbs_table.h"
#include "legacy/legacy_options.h"
#include "platform/driver_state.h"
#include "platform/eltorito.h"
#include "platform/firmware.h"
#include "platform/protocols/disk_info.h"
#include "platform/unaligned.h"
#include "services/debug.h"
#include "services/guid_compare.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool_ptr.h"
#include "support/status.h"

// The copy of QV_LegacyBootOrder that IsLegacyEntryEnabled reads once per
// boot.
DRIVER_STATE QvBootOrder gLegacyEntryOrder = {};
// Set only after a complete read, so a missing or short variable does not leave the zeroed copy in
// use as if it were the stored order.
DRIVER_STATE BOOLEAN gLegacyEntryOrderRead = FALSE;

namespace {

constexpr UINTN kInquirySize = 36;
constexpr UINT8 kPeripheralCdDvd = 5;
constexpr UINT8 kPeripheralOpticalMemory = 7;

BOOLEAN IsPersistent(const LoadOption *Option) { return (Option->OptionFlags & OPTION_FLAG_PERSISTENT) != 0; }
BOOLEAN IsFrozen(const LoadOption *Option) { return (Option->OptionFlags & OPTION_FLAG_FROZEN) != 0; }

// The usable entry of a legacy option's index: null when the option has no
// index, the index is past the table or the entry is not usable.
BBS_TABLE *UsableEntryAt(const BootTarget &Target, BBS_TABLE *Table, UINT16 Count) {
  if (!Target.Bbs || !Target.HasBbsIndex || Target.BbsIndex >= Count) return nullptr;
  return UsableBbsPriority(&Table[Target.BbsIndex]) ? &Table[Target.BbsIndex] : nullptr;
}

BBS_TABLE *UsableEntryOf(const LoadOption *Option, BBS_TABLE *Table, UINT16 Count) {
  return UsableEntryAt(ClassifyBootTarget(Option), Table, Count);
}

// Gives Entry the priority *Next when this walk has not ordered it yet (the
// first walk left every usable entry at BBS_UNPRIORITIZED_ENTRY). An entry
// keeps the first priority it gets: a second stored option for the same
// entry must not move it behind the others (for the booted entry, the CSM
// would then boot another device).
BOOLEAN GivePriority(BBS_TABLE *Entry, UINT16 *Next) {
  if (Entry->BootPriority != BBS_UNPRIORITIZED_ENTRY) return FALSE;
  Entry->BootPriority = (*Next)++;
  return TRUE;
}

// Takes the record at Index out of List into *Taken (the caller's now).
VOID TakeFromList(LoadOption *List, UINTN *Count, UINTN Index, LoadOption *Taken) {
  *Taken = List[Index];
  // Zeroing the slot leaves *Taken as the one holder of the record's pointers before the array
  // removal handles that slot.
  MemZero(&List[Index], sizeof List[Index]);
  IgnoreStatus(RemoveLoadOptionFromArray(List, *Count, Index));
  --*Count;
}

// The switch is read only after the load call reports success; when it does not, USB boot counts
// as not allowed. CdBootAllowed works the same way.
BOOLEAN UsbBootAllowed() { return LoadOemBootVariables(FALSE) && OemBootOptions()->UsbBoot != 0; }
BOOLEAN CdBootAllowed() { return LoadOemBootVariables(FALSE) && OemBootOptions()->RemovableBoot != 0; }

// Why the walk of PrioritizeBbsTable forbids an entry.
enum class Forbidden { No, UsbBootOff, RemovableBootOff, NoBootableCd, EntryDisabled };

Forbidden EntryForbidden(const BBS_TABLE *Entry, UINT16 Index) {
  if (Index >= BBS_INDEX_USB_BOOT_FIRST && Index <= BBS_INDEX_USB_LAST) {
    if (!UsbBootAllowed()) return Forbidden::UsbBootOff;
    if (Index == BBS_INDEX_USB_CDROM && !HasBootableElTorito(Entry, TRUE)) return Forbidden::NoBootableCd;
  } else if (Entry->DeviceType == BBS_CDROM) {
    if (!CdBootAllowed()) return Forbidden::RemovableBootOff;
    if (!HasBootableElTorito(Entry, FALSE)) return Forbidden::NoBootableCd;
  }
  return IsLegacyEntryEnabled(Index) ? Forbidden::No : Forbidden::EntryDisabled;
}

#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES
const CHAR16 *ForbiddenText(Forbidden Reason) {
  switch (Reason) {
    case Forbidden::No: return u"bootable";
    case Forbidden::UsbBootOff: return u"USB boot is off in QV_BootOptions";
    case Forbidden::RemovableBootOff: return u"removable media boot is off in QV_BootOptions";
    case Forbidden::NoBootableCd: return u"no bootable El Torito disc in the drive";
    case Forbidden::EntryDisabled: return u"its entry is disabled in QV_LegacyBootOrder";
  }
  return u"forbidden";
}
#endif

// The inquiry byte 0 (peripheral device type) of a USB drive; 0 when the
// handle has no USB Disk Info or the inquiry fails.
UINT8 UsbPeripheralType(EFI_HANDLE Handle) {
  EFI_DISK_INFO_PROTOCOL *info = nullptr;
  if (EFI_ERROR(ProtocolOn(Handle, gEfiDiskInfoProtocolGuid, &info))) return 0;
  if (!GuidEquals(&info->Interface, &gEfiDiskInfoUsbInterfaceGuid)) return 0;
  UINT8 inquiry[kInquirySize];
  MemZero(inquiry, sizeof inquiry);
  UINT32 size = sizeof inquiry;
  return EFI_ERROR(info->Inquiry(info, inquiry, &size)) ? 0 : inquiry[0];
}

// Whether Path leads through Entry's PCI device to a node that makes its
// handle a candidate drive for Entry.
BOOLEAN PathIsCandidate(const EFI_DEVICE_PATH_PROTOCOL *Path, const BBS_TABLE *Entry, BOOLEAN Usb) {
  if (DevicePathSize(Path) == 0) return FALSE;
  // Set once a PCI node matches the entry, and kept for the rest of the walk; a USB or SATA node
  // ahead of that PCI node does not count. Only device and function are compared, not the bus.
  BOOLEAN marked = FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (!marked) {
      if (DevicePathType(node) != HARDWARE_DEVICE_PATH || DevicePathSubType(node) != HW_PCI_DP ||
          DevicePathNodeLength(node) < sizeof(PCI_DEVICE_PATH))
        continue;
      const PCI_DEVICE_PATH *pci = (const PCI_DEVICE_PATH *)node;
      if (pci->Function != (UINT8)Entry->Function || pci->Device != (UINT8)Entry->Device) continue;
      marked = TRUE;
    }
    if (Usb && DevicePathType(node) == MESSAGING_DEVICE_PATH && DevicePathSubType(node) == MSG_USB_DP) return TRUE;
    // IBV1 holds a valid flag and the port number together: with the flag set and the rest equal
    // to 2, only a node with HBAPortNumber 2 matches. The test also runs for Usb, where
    // UsbPeripheralType later rejects a handle whose Disk Info is not the USB kind.
    if (DevicePathType(node) == MESSAGING_DEVICE_PATH && DevicePathSubType(node) == MSG_SATA_DP &&
        DevicePathNodeLength(node) >= sizeof(SATA_DEVICE_PATH) && (Entry->IBV1 & BBS_IBV1_AHCI_PORT_VALID) != 0 &&
        ((const SATA_DEVICE_PATH *)node)->HBAPortNumber == (UINT16)(Entry->IBV1 & ~BBS_IBV1_AHCI_PORT_VALID))
      return TRUE;
  }
  return FALSE;
}

// A zeroed buffer of one block of BlockIo's medium read at Lba.
[[nodiscard]] EFI_STATUS ReadOneBlock(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 MediaId, EFI_LBA Lba, UINT8 *Buffer) {
  // Buffer must hold BlockSize bytes and BlockIo->Media must not be null; both callers check Media
  // and allocate by its block size first.
  return BlockIo->ReadBlocks(BlockIo, MediaId, Lba, BlockIo->Media->BlockSize, Buffer);
}

}  // namespace

VOID BootLegacyOption(const BootRequest &Request) {
  LoadOption *Option = Request.Option;
  if (Option == nullptr) return;
  EFI_LEGACY_BIOS_PROTOCOL *bios = LocateLegacyBios();
  if (bios == nullptr) {
    DEBUG_WARN(u"legacy Boot%04x \"%s\" not booted: the platform has no legacy BIOS", (UINT32)Option->OptionNumber,
               Option->Description);
    Option->Status = EFI_UNSUPPORTED;
    return;
  }
  const EFI_STATUS prioritized = PrioritizeBbsTable(Option, Request.Target);
  if (EFI_ERROR(prioritized)) {
    DEBUG_WARN(u"legacy Boot%04x \"%s\" not booted: no usable BBS entry of its kind for it (status 0x%lx)",
               (UINT32)Option->OptionNumber, Option->Description, (UINT64)prioritized);
    Option->Status = prioritized;
    return;
  }
  Option->Status = bios->LegacyBoot(bios, (BBS_BBS_DEVICE_PATH *)Option->FilePath, Option->OptionalDataSize,
                                    Option->OptionalData);
}

EFI_STATUS PrioritizeBbsTable(LoadOption *Option) {
  RETURN_STATUS_IF(Option == nullptr, EFI_INVALID_PARAMETER);
  return PrioritizeBbsTable(Option, ClassifyBootTarget(Option));
}

EFI_STATUS PrioritizeBbsTable(LoadOption *Option, const BootTarget &Target) {
  RETURN_STATUS_IF(Option == nullptr, EFI_INVALID_PARAMETER);
  BbsInfo info;
  RETURN_IF_ERROR(ReadBbsTable(&info));
  for (UINT16 i = 0; i < info.Count; ++i) {
    BBS_TABLE *entry = &info.Table[i];
    if (!UsableBbsPriority(entry) && entry->DeviceType != BBS_CDROM) continue;
    entry->BootPriority = BBS_UNPRIORITIZED_ENTRY;
    const Forbidden forbidden = EntryForbidden(entry, i);
    if (forbidden == Forbidden::No) continue;
    entry->BootPriority = BBS_DO_NOT_BOOT_FROM;
    DEBUG_VERBOSE(u"legacy boot: BBS index %u set not to boot from: %s", (UINT32)i, ForbiddenText(forbidden));
  }

  LoadOptionArray list;
  list.Records = GetBootOptionList(&list.Count);
  RETURN_STATUS_IF(list.Records == nullptr, EFI_NOT_FOUND);

  BBS_TABLE *own = UsableEntryAt(Target, info.Table, info.Count);
  RETURN_STATUS_IF(own == nullptr || !Target.IsBbsOfDeviceType(own->DeviceType), EFI_NOT_FOUND);
  const UINT16 index = (UINT16)(own - info.Table);
  own->BootPriority = 0;
  DEBUG_INFO(u"legacy boot: Boot%04x \"%s\" at BBS index %u gets priority 0", (UINT32)Option->OptionNumber,
             Option->Description, (UINT32)index);
  UINT16 next = 1;

  for (UINTN k = 0; k < list.Count; ++k) {
    UINT16 stored_index = 0;
    if (!IsBbsOptionOfDeviceType(&list.Records[k], own->DeviceType) ||
        !BbsTableIndex(&list.Records[k], &stored_index) || stored_index != index)
      continue;
    IgnoreStatus(RemoveLoadOptionFromArray(list.Records, list.Count, k));
    --list.Count;
    break;
  }
  if (IsPersistent(Option)) PrioritizeLegacyGroup(Option, list.Records, &list.Count, &next, info.Table, info.Count);

  UINTN k = 0;
  while (k < list.Count) {
    BBS_TABLE *entry = UsableEntryOf(&list.Records[k], info.Table, info.Count);
    if (entry == nullptr || !GivePriority(entry, &next)) {
      ++k;
      continue;
    }
    DEBUG_VERBOSE(u"legacy boot: Boot%04x \"%s\" at BBS index %u gets priority %u, its place in BootOrder",
                  (UINT32)list.Records[k].OptionNumber, list.Records[k].Description, (UINT32)(entry - info.Table),
                  (UINT32)entry->BootPriority);
    ScopedLoadOption taken;
    TakeFromList(list.Records, &list.Count, k, &taken.Value);
    if (IsPersistent(&taken.Value))
      PrioritizeLegacyGroup(&taken.Value, list.Records, &list.Count, &next, info.Table, info.Count);
  }
  return EFI_SUCCESS;
}

VOID PrioritizeLegacyGroup(const LoadOption *Anchor, LoadOption *List, UINTN *Count, UINT16 *Next,
                           BBS_TABLE *Table, UINT16 BbsCount) {
  if (Anchor == nullptr || List == nullptr || Count == nullptr || Next == nullptr || IsFrozen(Anchor)) return;
  UINT16 anchor_index = 0;
  const BOOLEAN anchor_has_index = BbsTableIndex(Anchor, &anchor_index);
  const UINT32 group = Anchor->OptionFlags & OPTION_LEGACY_MASK;
  UINTN j = 0;
  while (j < *Count) {
    LoadOption *o = &List[j];
    UINT16 index = 0;
    const BOOLEAN qualifies = IsBbsOption(o) && IsPersistent(o) && !IsFrozen(o) &&
                              (o->OptionFlags & OPTION_LEGACY_MASK) == group && BbsTableIndex(o, &index);
    BBS_TABLE *entry = qualifies && !(anchor_has_index && index == anchor_index) ? UsableEntryOf(o, Table, BbsCount)
                                                                                 : nullptr;
    if (entry == nullptr || !GivePriority(entry, Next)) {
      ++j;
      continue;
    }
    DEBUG_VERBOSE(u"legacy boot: Boot%04x \"%s\" at BBS index %u gets priority %u, in the group of Boot%04x",
                  (UINT32)o->OptionNumber, o->Description, (UINT32)(entry - Table), (UINT32)entry->BootPriority,
                  (UINT32)Anchor->OptionNumber);
    IgnoreStatus(RemoveLoadOptionFromArray(List, *Count, j));
    --*Count;
  }
}

BOOLEAN IsLegacyEntryEnabled(UINT16 BbsIndex) {
  if (!gLegacyEntryOrderRead) {
    PoolPtr<UINT8> data;
    UINTN size = 0;
    // On failure the flag stays clear and the entry counts as enabled. The size test comes before
    // the copy because a shorter variable would be read past its end; of a longer one, only the
    // leading structure is used.
    if (EFI_ERROR(GetVariableWithStatus(QV_LEGACY_BOOT_ORDER_VARIABLE_NAME, &gQvVendorGuid, (VOID **)data.Out(),
                                        &size)) ||
        size < sizeof gLegacyEntryOrder)
      return TRUE;
    MemCopy(&gLegacyEntryOrder, data.Get(), sizeof gLegacyEntryOrder);
    gLegacyEntryOrderRead = TRUE;
  }
  const UINTN entries = QvBootOrderEntryLimit(&gLegacyEntryOrder);
  // The first entry whose option has this index decides, and later duplicates are not consulted.
  // Only the order is cached: the boot options themselves are read again on each call, and
  // unreadable ones are skipped.
  for (UINTN e = 0; e < entries; ++e) {
    ScopedLoadOption option;
    if (EFI_ERROR(ReadBootOptionByNumber(ReadUnaligned16((const UINT8 *)&gLegacyEntryOrder.OptionNumbers[e]),
                                         &option.Value)))
      continue;
    UINT16 index = 0;
    if (IsBbsOption(&option.Value) && BbsTableIndex(&option.Value, &index) && index == BbsIndex)
      return gLegacyEntryOrder.EntryEnabled[e] != 0;
  }
  return TRUE;
}

BOOLEAN HasBootableElTorito(const BBS_TABLE *Entry, BOOLEAN Usb) {
  EFI_BLOCK_IO_PROTOCOL *block_io = FindBbsEntryBlockIo(Entry, Usb);
  if (block_io == nullptr || block_io->Media == nullptr || !block_io->Media->RemovableMedia) return FALSE;
  UINT32 catalog = 0;
  if (!ReadElToritoBootCatalog(block_io, &catalog)) return FALSE;
  // A catalog past the medium is no catalog: nothing is read there.
  if (catalog > block_io->Media->LastBlock) return FALSE;
  PoolPtr<UINT8> block((UINT8 *)PoolAllocZeroed(block_io->Media->BlockSize));
  if (!block) return FALSE;
  // Unlike the boot record read, this one is not repeated, so a medium changed between the two
  // reads gives FALSE.
  if (EFI_ERROR(ReadOneBlock(block_io, block_io->Media->MediaId, catalog, block.Get()))) return FALSE;
  const CDROM_BOOT_CATALOG_HEAD *head = (const CDROM_BOOT_CATALOG_HEAD *)block.Get();
  // The first three tests establish that the block is a boot catalog; only then does the default
  // entry's indicator mean anything.
  return head->Validation.HeaderId == CDROM_VALIDATION_HEADER_ID && head->Validation.Key55 == CDROM_VALIDATION_KEY_55 &&
         head->Validation.KeyAA == CDROM_VALIDATION_KEY_AA && head->Default.BootIndicator == CDROM_BOOTABLE;
}

EFI_BLOCK_IO_PROTOCOL *FindBbsEntryBlockIo(const BBS_TABLE *Entry, BOOLEAN Usb) {
  if (Entry == nullptr) return nullptr;
  HandleBuffer handles = HandlesWith(&gEfiBlockIoProtocolGuid);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    if (!PathIsCandidate(HandleDevicePath(handles[i]), Entry, Usb)) continue;
    auto *block_io = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(handles[i], gEfiBlockIoProtocolGuid);
    if (block_io == nullptr) continue;
    if (Usb) {
      const UINT8 type = UsbPeripheralType(handles[i]);
      if (type == kPeripheralCdDvd || type == kPeripheralOpticalMemory) return block_io;
    } else if (block_io->Media != nullptr && block_io->Media->RemovableMedia) {
      return block_io;
    }
  }
  return nullptr;
}

BOOLEAN ReadElToritoBootCatalog(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 *CatalogBlock) {
  if (BlockIo == nullptr || BlockIo->Media == nullptr || CatalogBlock == nullptr) return FALSE;
  // The descriptor's fields up to the catalog block number must lie in the
  // block read.
  if (BlockIo->Media->BlockSize < sizeof(CDROM_BOOT_RECORD_VOLUME_DESCRIPTOR) ||
      BlockIo->Media->LastBlock < CD_BOOT_RECORD_BLOCK)
    return FALSE;
  PoolPtr<UINT8> block((UINT8 *)PoolAllocZeroed(BlockIo->Media->BlockSize));
  if (!block) return FALSE;
  EFI_STATUS status = ReadOneBlock(BlockIo, BlockIo->Media->MediaId, CD_BOOT_RECORD_BLOCK, block.Get());
  // The second call reads MediaId from Media again, so it uses the value the driver holds after
  // the change. A second EFI_MEDIA_CHANGED is an ordinary failure.
  if (status == EFI_MEDIA_CHANGED) {
    status = ReadOneBlock(BlockIo, BlockIo->Media->MediaId, CD_BOOT_RECORD_BLOCK, block.Get());
  }
  if (EFI_ERROR(status)) return FALSE;
  const CDROM_BOOT_RECORD_VOLUME_DESCRIPTOR *descriptor = (const CDROM_BOOT_RECORD_VOLUME_DESCRIPTOR *)block.Get();
  // Both the volume descriptor id and the El Torito system id must match before the catalog field
  // is used; on a mismatch *CatalogBlock is left untouched.
  if (MemCompare(descriptor->Id, CD_VOLUME_DESCRIPTOR_ID, CD_VOLUME_DESCRIPTOR_ID_LENGTH) != 0 ||
      MemCompare(descriptor->SystemId, EL_TORITO_SYSTEM_ID, EL_TORITO_SYSTEM_ID_LENGTH) != 0)
    return FALSE;
  *CatalogBlock = ReadUnaligned32(descriptor->BootCatalog);
  return TRUE;
}
