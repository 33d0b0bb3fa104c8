#include "legacy/bbs_table.h"

#include "platform/firmware.h"
#include "platform/protocols/disk_info.h"
#include "services/guid_compare.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool_ptr.h"
#include "support/status.h"

namespace {

constexpr UINT8 kBbsClassMassStorage = 1;
constexpr UINT8 kBbsSubClassNvme = 8;

EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE Handle) {
  return ProtocolOn<EFI_PCI_IO_PROTOCOL>(Handle, gEfiPciIoProtocolGuid);
}

struct PciLocation {
  UINTN Bus = 0;
  UINTN Device = 0;
  UINTN Function = 0;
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
      if (path == nullptr || !IsPathOnPciLocation(path, Bus, Device, Function)) continue;
      if (PathMatches(path)) return path;
    }
  }
  return nullptr;
}

// The first vendor-defined hardware node (type 1, subtype 4) of Path.
BOOLEAN HasVendorHardwareNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) == HARDWARE_DEVICE_PATH && DevicePathSubType(node) == HW_VENDOR_DP) return TRUE;
  }
  return FALSE;
}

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
  Info->HddInfo = hdd_info;
  Info->Table = table;
  Info->Count = count;
  return EFI_SUCCESS;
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

BOOLEAN IsPathOnPciLocation(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Bus, UINT32 Device, UINT32 Function) {
  if (DevicePathSize(Path) == 0) return FALSE;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(HandleAlong(Path, gEfiPciIoProtocolGuid, &handle))) return FALSE;
  return IsHandleAtPciLocation(handle, Bus, Device, Function);
}

BOOLEAN FindDiskBbsIndex(const EFI_DEVICE_PATH_PROTOCOL *Path, const BBS_TABLE *Table, UINT16 Count, UINT16 *Index) {
  const SATA_DEVICE_PATH *sata = nullptr;
  const NVME_NAMESPACE_DEVICE_PATH *nvme = nullptr;
  if (DevicePathFindSataNode(Path, &sata)) {
    for (UINT16 i = 0; i < Count; ++i) {
      const BBS_TABLE &e = Table[i];
      if ((e.IBV1 & BBS_IBV1_AHCI_PORT_VALID) == 0 || !IsPathOnPciLocation(Path, e.Bus, e.Device, e.Function)) continue;
      if ((e.IBV1 & ~BBS_IBV1_AHCI_PORT_VALID) != sata->HBAPortNumber || e.IBV2 != sata->PortMultiplierPortNumber)
        continue;
      *Index = i;
      return TRUE;
    }
    return FALSE;
  }
  if (DevicePathFindNvmeNode(Path, &nvme)) {
    for (UINT16 i = 0; i < Count; ++i) {
      const BBS_TABLE &e = Table[i];
      if (e.Class != kBbsClassMassStorage || e.SubClass != kBbsSubClassNvme ||
          !IsPathOnPciLocation(Path, e.Bus, e.Device, e.Function))
        continue;
      *Index = i;
      return TRUE;
    }
    return FALSE;
  }
  if (HasVendorHardwareNode(Path) && BBS_INDEX_ADD_IN_FIRST < Count) {
    *Index = BBS_INDEX_ADD_IN_FIRST;
    return TRUE;
  }
  return FALSE;
}
