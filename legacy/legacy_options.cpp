#include "legacy/legacy_options.h"

#include "boot_manager/boot_order.h"
#include "boot_manager/option_index.h"
#include "legacy/legacy_reconcile.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/hardware_io.h"
#include "platform/protocols/disk_info.h"
#include "platform/protocols/pci_root_bridge_io.h"
#include "platform/unaligned.h"
#include "services/guid_compare.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/format.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"
#include "support/wide_string.h"

namespace {

// A real-mode text: at most 60 bytes are read, and what remains after the
// cut is at most 59 characters (the 120-byte buffer it is formatted into).
constexpr UINTN kTextBytes = 60;
constexpr UINTN kTextBufferBytes = 120;
// Real-mode texts lie in the first MiB.
constexpr UINT64 kRealModeLimit = 0x100000;

constexpr UINTN kBbsNodeFixedSize = 8;  // header, DeviceType, StatusFlag

const CHAR16 *DeviceTypeName(UINT16 DeviceType) {
  switch (DeviceType) {
    case BBS_FLOPPY: return u"Floppy";
    case BBS_HARDDISK: return u"Harddisk";
    case BBS_CDROM: return u"CDROM";
    case BBS_PCMCIA: return u"PCMCIAe";
    case BBS_USB: return u"USB";
    case BBS_EMBED_NETWORK: return u"Network";
    case BBS_BEV_DEVICE: return u"BEVe";
    default: return u"Unknown";
  }
}

// The text at Address as this system shows it (Text holds
// kTextBufferBytes): the bytes up to the first NUL of the first 60, each
// widened with sign extension, cut to 59 characters.
VOID ReadRealModeText(UINT32 Address, CHAR16 *Text) {
  CHAR8 bytes[kTextBytes + 3];
  MemZero(bytes, sizeof bytes);
  UINTN length = kTextBytes;
  if (Address >= kRealModeLimit) length = 0;
  else if (Address + length > kRealModeLimit) length = (UINTN)(kRealModeLimit - Address);
  if (length != 0) PhysicalRead(Address, bytes, length);
  bytes[kTextBytes] = 0;
  CHAR16 wide[kTextBytes + 1];
  UINTN i = 0;
  for (; i < kTextBytes && bytes[i] != 0; ++i) wide[i] = (CHAR16)(INT16)(INT8)bytes[i];
  wide[i] = 0;
  WideFormat(Text, kTextBufferBytes, u"%s", wide);
}

// A new path of the BBS node for Entry with Text's low bytes as its string,
// and an end node.
EFI_DEVICE_PATH_PROTOCOL *BuildBbsNodePath(const BBS_TABLE *Entry, const CHAR16 *Text) {
  const UINTN length = WideStrLength(Text);
  const UINTN node_size = kBbsNodeFixedSize + length + 1;
  UINT8 *path = (UINT8 *)PoolAllocZeroed(node_size + END_DEVICE_PATH_LENGTH);
  if (path == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *node = (EFI_DEVICE_PATH_PROTOCOL *)path;
  node->Type = BBS_DEVICE_PATH;
  node->SubType = BBS_BBS_DP;
  SetDevicePathNodeLength(node, (UINT16)node_size);
  WriteUnaligned16(path + __builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType), Entry->DeviceType);
  UINT16 flags = 0;
  MemCopy(&flags, &Entry->StatusFlags, sizeof flags);
  WriteUnaligned16(path + __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag), flags);
  for (UINTN i = 0; i < length; ++i) path[kBbsNodeFixedSize + i] = (UINT8)Text[i];
  SetDevicePathEndNode((EFI_DEVICE_PATH_PROTOCOL *)(path + node_size));
  return node;
}

EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE Handle) {
  return ProtocolOn<EFI_PCI_IO_PROTOCOL>(Handle, gEfiPciIoProtocolGuid);
}

struct PciLocation {
  UINTN Bus = 0;
  UINTN Device = 0;
  UINTN Function = 0;
  BOOLEAN operator==(const PciLocation &Other) const {
    return Bus == Other.Bus && Device == Other.Device && Function == Other.Function;
  }
};

BOOLEAN LocationOf(EFI_PCI_IO_PROTOCOL *PciIo, PciLocation *Location) {
  if (PciIo == nullptr) return FALSE;
  UINTN segment = 0;
  return !EFI_ERROR(PciIo->GetLocation(PciIo, &segment, &Location->Bus, &Location->Device, &Location->Function))
             ? TRUE
             : FALSE;
}

BOOLEAN IsAt(EFI_PCI_IO_PROTOCOL *PciIo, UINT32 Bus, UINT32 Device, UINT32 Function) {
  PciLocation location;
  return LocationOf(PciIo, &location) && location.Bus == Bus && location.Device == Device &&
         location.Function == Function;
}

// The first disk with the Disk Info Interface under the PCI function at
// Bus/Device/Function whose path Matches; the outer walk is over the PCI
// functions, the inner over the disks.
template <class Matches>
EFI_DEVICE_PATH_PROTOCOL *FindDiskPath(const EFI_GUID &Interface, UINT32 Bus, UINT32 Device, UINT32 Function,
                                       Matches PathMatches) {
  HandleBuffer disks = HandlesWith(&gEfiDiskInfoProtocolGuid);
  HandleBuffer functions = HandlesWith(&gEfiPciIoProtocolGuid);
  for (UINTN p = 0; p < functions.Count(); ++p) {
    EFI_PCI_IO_PROTOCOL *pci = PciIoOf(functions[p]);
    if (!IsAt(pci, Bus, Device, Function)) continue;
    for (UINTN d = 0; d < disks.Count(); ++d) {
      EFI_DISK_INFO_PROTOCOL *info = nullptr;
      if (EFI_ERROR(ProtocolOn(disks[d], gEfiDiskInfoProtocolGuid, &info))) continue;
      if (!GuidEquals(&info->Interface, &Interface)) continue;
      EFI_DEVICE_PATH_PROTOCOL *path = HandleDevicePath(disks[d]);
      if (path == nullptr || !IsPathUnderPciDevice(path, pci)) continue;
      if (PathMatches(path)) return path;
    }
  }
  return nullptr;
}

// The entry's device path as a new block in *Path.
//   EFI_INVALID_PARAMETER  no device path is found for the entry
//   EFI_OUT_OF_RESOURCES   one was found, but the pool refused the copy
[[nodiscard]] EFI_STATUS EntryDevicePath(const BBS_TABLE *Entry, UINT16 Index, EFI_DEVICE_PATH_PROTOCOL **Path) {
  const BOOLEAN storage = Index <= BBS_INDEX_STORAGE_LAST;
  const EFI_DEVICE_PATH_PROTOCOL *found = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
  const USB_DEVICE_PATH usb = {{MESSAGING_DEVICE_PATH, MSG_USB_DP, {sizeof(USB_DEVICE_PATH), 0}}, 0xFF, 0xFF};
  IPv4_DEVICE_PATH ipv4;
  MemZero(&ipv4, sizeof ipv4);
  ipv4.Header.Type = MESSAGING_DEVICE_PATH;
  ipv4.Header.SubType = MSG_IPv4_DP;
  SetDevicePathNodeLength(&ipv4.Header, sizeof ipv4);
  if ((Entry->IBV1 & BBS_IBV1_AHCI_PORT_VALID) != 0 && storage) {
    found = FindAhciDiskPath(Entry->Bus, Entry->Device, Entry->Function, Entry->IBV1 & ~BBS_IBV1_AHCI_PORT_VALID,
                             Entry->IBV2);
  } else if (Entry->Class == 1 && Entry->SubClass == 8 && storage) {
    found = FindNvmeNamespacePath(Entry->Bus, Entry->Device, Entry->Function, Entry->IBV2);
  } else {
    found = FindPciDevicePath(Entry->Bus, Entry->Device, Entry->Function);
    if (Index >= BBS_INDEX_USB_FIRST && Index <= BBS_INDEX_USB_LAST) {
      node = &usb.Header;
    } else if (Index >= BBS_INDEX_ADD_IN_FIRST && Index <= BBS_INDEX_ADD_IN_LAST &&
               Entry->DeviceType == BBS_EMBED_NETWORK) {
      node = &ipv4.Header;
    }
  }
  RETURN_STATUS_IF(found == nullptr, EFI_INVALID_PARAMETER);
  *Path = node != nullptr ? DevicePathAppendNode(found, node) : DevicePathDuplicate(found);
  // A path that is not valid cannot be copied either: it counts as none.
  RETURN_STATUS_IF(*Path == nullptr, DevicePathSize(found) == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES);
  return EFI_SUCCESS;
}

// Dispatches the legacy option ROMs: each root bridge is connected, then
// every PCI function present at that moment whose ROM the CSM accepts.
VOID DispatchLegacyOptionRoms(EFI_LEGACY_BIOS_PROTOCOL *LegacyBios) {
  HandleBuffer bridges = HandlesWith(&gEfiPciRootBridgeIoProtocolGuid);
  for (UINTN b = 0; b < bridges.Count(); ++b) {
    IgnoreStatus(BS()->ConnectController(bridges[b], nullptr, nullptr, FALSE));
    HandleBuffer functions = HandlesWith(&gEfiPciIoProtocolGuid);
    for (UINTN f = 0; f < functions.Count(); ++f) {
      UINTN flags = 0;
      if (EFI_ERROR(LegacyBios->CheckPciRom(LegacyBios, functions[f], nullptr, nullptr, &flags))) continue;
      IgnoreStatus(BS()->ConnectController(functions[f], nullptr, nullptr, FALSE));
    }
  }
}

// The candidates of the table: one record for each usable entry whose
// option could be built, in index order.
struct Candidates {
  LoadOptionArray Options;

  VOID Build(const BbsInfo &Info) {
    PoolPtr<LoadOption> records((LoadOption *)PoolAllocZeroed(sizeof(LoadOption) * (Info.Count + 1u)));
    if (!records) return;
    UINTN count = 0;
    for (UINT16 i = 0; i < Info.Count; ++i) {
      if (!UsableBbsPriority(&Info.Table[i])) continue;
      if (!EFI_ERROR(BuildLegacyBootOption(&records[count], &Info.Table[i], i))) ++count;
    }
    Options.Records = records.Release();
    Options.Count = count;
  }
};

}  // namespace

BOOLEAN UsableBbsPriority(const BBS_TABLE *Entry) {
  if (Entry == nullptr) return FALSE;
  const UINT16 priority = Entry->BootPriority;
  return priority != BBS_DO_NOT_BOOT_FROM && priority != BBS_LOWEST_PRIORITY && priority != BBS_IGNORE_ENTRY;
}

EFI_LEGACY_BIOS_PROTOCOL *LocateLegacyBios() {
  return Located<EFI_LEGACY_BIOS_PROTOCOL>(gEfiLegacyBiosProtocolGuid);
}

EFI_STATUS ReadBbsTable(BbsInfo *Info) {
  *Info = BbsInfo{};
  EFI_LEGACY_BIOS_PROTOCOL *bios = LocateLegacyBios();
  RETURN_STATUS_IF(bios == nullptr, EFI_NOT_FOUND);
  Info->LegacyBios = bios;
  UINT16 hdd_count = 0;
  HDD_INFO *hdd_info = nullptr;
  UINT16 count = 0;
  BBS_TABLE *table = nullptr;
  RETURN_IF_ERROR(bios->GetBbsInfo(bios, &hdd_count, &hdd_info, &count, &table));
  RETURN_STATUS_IF(table == nullptr && count != 0, EFI_DEVICE_ERROR);
  Info->Table = table;
  Info->Count = count;
  return EFI_SUCCESS;
}

BOOLEAN PathBytesEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, UINTN Size) {
  const UINTN size_a = DevicePathSize(A);
  const UINTN size_b = DevicePathSize(B);
  if (size_a == 0 || size_b == 0 || Size > size_a || Size > size_b) return FALSE;
  return MemCompare(A, B, Size) == 0 ? TRUE : FALSE;
}

BOOLEAN BbsPathTailsEqual(const EFI_DEVICE_PATH_PROTOCOL *Stored, const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  if (DevicePathSize(Stored) == 0 || DevicePathSize(Candidate) == 0 || IsDevicePathEnd(Stored) ||
      IsDevicePathEnd(Candidate))
    return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *candidate_tail = NextDevicePathNode(Candidate);
  return PathBytesEqual(NextDevicePathNode(Stored), candidate_tail, DevicePathSize(candidate_tail));
}

BOOLEAN BbsNodeStatusFlag(const LoadOption *Option, UINT16 *Flag) {
  if (!IsBbsOption(Option) || DevicePathNodeLength(Option->FilePath) < kBbsNodeFixedSize) return FALSE;
  *Flag = ReadUnaligned16((const UINT8 *)Option->FilePath + __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag));
  return TRUE;
}

VOID DescribeBbsEntry(const BBS_TABLE *Entry, UINTN BufferSize, CHAR16 *Buffer) {
  if (Entry == nullptr || Buffer == nullptr) return;
  WideFormat(Buffer, BufferSize, u"%s", DeviceTypeName(Entry->DeviceType));
  const UINT32 manufacturer = BbsLinearAddress(Entry->MfgStringSegment, Entry->MfgStringOffset);
  const UINT32 description = BbsLinearAddress(Entry->DescStringSegment, Entry->DescStringOffset);
  if (manufacturer == 0 && description == 0) return;

  // X, then ": " and Y: two texts of at most 59 characters and the separator.
  constexpr UINTN kJoinedBytes = 2 * kTextBufferBytes + 3 * sizeof(CHAR16);
  PoolPtr<CHAR16> joined((CHAR16 *)PoolAllocZeroed(kJoinedBytes));
  if (!joined) return;
  if (manufacturer != 0) ReadRealModeText(manufacturer, joined.Get());
  if (description != 0 && description != manufacturer) {
    CHAR16 text[kTextBufferBytes / sizeof(CHAR16)];
    ReadRealModeText(description, text);
    WideStrAppend(joined.Get(), u": ");
    WideStrAppend(joined.Get(), text);
  }
  WideFormat(Buffer, BufferSize, u"%s", joined.Get());
}

EFI_STATUS BuildLegacyBootOption(LoadOption *Option, const BBS_TABLE *Entry, UINT16 BbsIndex) {
  RETURN_STATUS_IF(Option == nullptr || Entry == nullptr, EFI_INVALID_PARAMETER);
  CHAR16 description[LEGACY_DESCRIPTION_SIZE / sizeof(CHAR16)];
  DescribeBbsEntry(Entry, sizeof description, description);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> device;
  RETURN_IF_ERROR(EntryDevicePath(Entry, BbsIndex, device.Out()));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> node(BuildBbsNodePath(Entry, description));
  RETURN_STATUS_IF(!node, EFI_OUT_OF_RESOURCES);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathAppend(node.Get(), device.Get()));
  RETURN_STATUS_IF(!path, EFI_OUT_OF_RESOURCES);

  UINT8 index[sizeof(UINT16)];
  WriteUnaligned16(index, BbsIndex);
  LoadOption built;
  RETURN_IF_ERROR(BuildLoadOption(&built, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                  description, path.Get(), index, sizeof index, nullptr));
  built.OptionFlags = Entry->DeviceType == BBS_CDROM ? OPTION_CLASS_REMOVABLE : OPTION_CLASS_FIXED;
  *Option = built;
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *FindAhciDiskPath(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Port,
                                           UINT32 MultiplierPort) {
  return FindDiskPath(gEfiDiskInfoAhciInterfaceGuid, Bus, Device, Function,
                      [Port, MultiplierPort](const EFI_DEVICE_PATH_PROTOCOL *Path) -> BOOLEAN {
                        const SATA_DEVICE_PATH *sata = nullptr;
                        return DevicePathFindSataNode(Path, &sata) && sata->HBAPortNumber == Port &&
                               sata->PortMultiplierPortNumber == MultiplierPort;
                      });
}

EFI_DEVICE_PATH_PROTOCOL *FindNvmeNamespacePath(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 NamespaceId) {
  return FindDiskPath(gEfiDiskInfoNvmeInterfaceGuid, Bus, Device, Function,
                      [NamespaceId](const EFI_DEVICE_PATH_PROTOCOL *Path) -> BOOLEAN {
                        const NVME_NAMESPACE_DEVICE_PATH *nvme = nullptr;
                        return DevicePathFindNvmeNode(Path, &nvme) && nvme->NamespaceId == NamespaceId;
                      });
}

EFI_DEVICE_PATH_PROTOCOL *FindPciDevicePath(UINT32 Bus, UINT32 Device, UINT32 Function) {
  HandleBuffer functions = HandlesWith(&gEfiPciIoProtocolGuid);
  for (UINTN i = 0; i < functions.Count(); ++i) {
    if (IsAt(PciIoOf(functions[i]), Bus, Device, Function)) return HandleDevicePath(functions[i]);
  }
  return nullptr;
}

BOOLEAN IsHandleAtPciLocation(EFI_HANDLE Handle, UINT32 Bus, UINT32 Device, UINT32 Function) {
  return IsAt(PciIoOf(Handle), Bus, Device, Function);
}

BOOLEAN IsPathUnderPciDevice(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_PCI_IO_PROTOCOL *PciIo) {
  if (Path == nullptr || PciIo == nullptr) return FALSE;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(HandleAlong(Path, gEfiPciIoProtocolGuid, &handle))) return FALSE;
  PciLocation on_path;
  PciLocation wanted;
  return LocationOf(PciIoOf(handle), &on_path) && LocationOf(PciIo, &wanted) && on_path == wanted;
}

BOOLEAN UpdateRenamedLegacyOption(LoadOption *Stored, const LoadOption *Candidate) {
  if (WideStrCompareBounded(Stored->Description, Candidate->Description, WIDE_STRING_MAX_LENGTH + 1) == 0)
    return FALSE;
  if (!BbsPathTailsEqual(Stored->FilePath, Candidate->FilePath) ||
      Stored->OptionalDataSize != Candidate->OptionalDataSize ||
      !BuffersEqual(Stored->OptionalData, Stored->OptionalDataSize, Candidate->OptionalData,
                    Candidate->OptionalDataSize))
    return FALSE;
  PoolPtr<CHAR16> description((CHAR16 *)PoolAllocCopy(
      (WideStrLength(Candidate->Description) + 1) * sizeof(CHAR16), Candidate->Description));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(DevicePathDuplicate(Candidate->FilePath));
  if (!description || !path) return FALSE;
  PoolFree(Stored->Description);
  PoolFree(Stored->FilePath);
  Stored->Description = description.Release();
  Stored->FilePath = path.Release();
  if (Stored->OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(Stored));
  return TRUE;
}

UINT64 OptionalDataKey(const LoadOption *Option) { return BytesKey(Option->OptionalData, Option->OptionalDataSize); }

INTN FindLegacyBootOption(LoadOption *Candidate, LoadOption *Stored, UINTN Count, const OptionIndex *StoredByData) {
  UINT16 own_flag = 0;
  if (Candidate == nullptr || !BbsNodeStatusFlag(Candidate, &own_flag)) return -1;
  UINT8 *flag_field = (UINT8 *)Candidate->FilePath + __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag);
  const UINTN candidate_size = DevicePathSize(Candidate->FilePath);
  // Both kinds of match below need optional data equal to the candidate's,
  // so the index's candidates are the only stored options that can match.
  const UINT64 key = OptionalDataKey(Candidate);
  for (UINTN k = StoredByData != nullptr ? StoredByData->First(key) : 0; k < Count;
       k = StoredByData != nullptr ? StoredByData->Next(k, key) : k + 1) {
    LoadOption *stored = &Stored[k];
    if (!IsBbsOption(stored)) continue;
    if (UpdateRenamedLegacyOption(stored, Candidate)) {
      const BOOLEAN network = IsBbsOptionOfDeviceType(Candidate, BBS_EMBED_NETWORK) &&
                              IsBbsOptionOfDeviceType(stored, BBS_EMBED_NETWORK);
      return network ? (INTN)k : -1;
    }
    // The comparison with the candidate's flag set to the stored one's.
    UINT16 stored_flag = 0;
    if (!BbsNodeStatusFlag(stored, &stored_flag)) continue;
    WriteUnaligned16(flag_field, stored_flag);
    const BOOLEAN same =
        WideStrCompareBounded(stored->Description, Candidate->Description, WIDE_STRING_MAX_LENGTH + 1) == 0 &&
        PathBytesEqual(stored->FilePath, Candidate->FilePath, candidate_size) &&
        BuffersEqual(stored->OptionalData, stored->OptionalDataSize, Candidate->OptionalData,
                     Candidate->OptionalDataSize);
    WriteUnaligned16(flag_field, own_flag);
    if (!same) continue;
    if (stored_flag != own_flag) {
      WriteUnaligned16((UINT8 *)stored->FilePath + __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag), own_flag);
      if (stored->OptionNumber <= LOAD_OPTION_NUMBER_MAX) IgnoreStatus(WriteLoadOptionVariable(stored));
    }
    return (INTN)k;
  }
  return -1;
}

EFI_STATUS RefreshLegacyBootOptions() {
  EFI_LEGACY_BIOS_PROTOCOL *bios = LocateLegacyBios();
  if (bios == nullptr) return EFI_SUCCESS;
  DispatchLegacyOptionRoms(bios);

  Candidates candidates;
  BbsInfo info;
  if (!EFI_ERROR(ReadBbsTable(&info))) candidates.Build(info);
  // BootOrder is read once and written once, with every removal and every
  // addition (each listed once its Boot#### is written); the legacy options
  // taken away leave QV_LegacyBootOrder, written once, before they are
  // deleted.
  PendingOrder order;
  if (EFI_ERROR(order.Read(EFI_BOOT_ORDER_VARIABLE_NAME))) return EFI_SUCCESS;
  {
    LegacyRemovals removals(order);
    ReconcilePersistentLegacyOptions(candidates.Options.Records, candidates.Options.Count, removals);
    IgnoreStatus(ReconcileLegacyBootOrder(candidates.Options.Records, candidates.Options.Count, removals));
    removals.Finish();
  }
  LoadOptionArray stored;
  stored.Records = GetBootOptionListFrom(order, &stored.Count);
  // Looking each candidate up costs about one comparison instead of a walk
  // over every stored option. The optional data the index is keyed by stays
  // as it is while the lookups rename options or update their flags.
  OptionIndex by_data;
  by_data.Build(stored.Count, [&stored](UINTN i) { return OptionalDataKey(&stored.Records[i]); });
  for (UINTN i = 0; i < candidates.Options.Count; ++i) {
    if (FindLegacyBootOption(&candidates.Options.Records[i], stored.Records, stored.Count, &by_data) >= 0) continue;
    IgnoreStatus(order.AddOption(&candidates.Options.Records[i]));
  }
  IgnoreStatus(order.Write());
  return EFI_SUCCESS;
}
