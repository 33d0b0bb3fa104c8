// The CSM's BBS table (BIOS Boot Specification): the legacy BIOS that holds
// it, the table as it hands it out, and the device path of an entry.
//
// Every BBS_TABLE entry is 69 packed bytes that the CSM owns. Boot services
// phase, single-threaded. Nothing is kept between calls.
#ifndef AMTBOOT_LEGACY_BBS_TABLE_H
#define AMTBOOT_LEGACY_BBS_TABLE_H

#include "platform/csm/legacy_bios.h"
#include "platform/device_path.h"
#include "platform/efi_types.h"
#include "platform/protocols/pci_io.h"

// TRUE unless BootPriority is BBS_DO_NOT_BOOT_FROM, BBS_LOWEST_PRIORITY or
// BBS_IGNORE_ENTRY (BBS_UNPRIORITIZED_ENTRY and every ordinary priority are
// usable). FALSE for null.
BOOLEAN UsableBbsPriority(const BBS_TABLE *Entry);

// The CSM's EFI_LEGACY_BIOS_PROTOCOL, located on every call (the legacy
// code runs a few times per boot); null when there is none.
EFI_LEGACY_BIOS_PROTOCOL *LocateLegacyBios();

// The CSM's table as GetBbsInfo hands it out: the CSM's own memory.
struct BbsInfo {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  HDD_INFO *HddInfo = nullptr;  // the CSM's disk controller records, null when it gave none
  BBS_TABLE *Table = nullptr;
  UINT16 Count = 0;
};

// Locates EFI_LEGACY_BIOS_PROTOCOL and calls GetBbsInfo into *Info. A table
// pointer that is null while the count is not 0 is a failed call
// (EFI_DEVICE_ERROR): nothing could be read from it.
//   EFI_NOT_FOUND              no legacy BIOS (*Info empty)
//   the GetBbsInfo status      its failure (*Info keeps only LegacyBios)
[[nodiscard]] EFI_STATUS ReadBbsTable(BbsInfo *Info);

// The entry's device path as a new block in *Path.
//   EFI_INVALID_PARAMETER  no device path is found for the entry
//   EFI_OUT_OF_RESOURCES   one was found, but the pool refused the copy
[[nodiscard]] EFI_STATUS EntryDevicePath(const BBS_TABLE *Entry, UINT16 Index, EFI_DEVICE_PATH_PROTOCOL **Path);

// The device path of the first disk with the AHCI Disk Info interface under
// the PCI function at Bus/Device/Function whose SATA node names Port and
// MultiplierPort; null when there is none. Not a copy: the handle's own.
EFI_DEVICE_PATH_PROTOCOL *FindAhciDiskPath(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Port,
                                           UINT32 MultiplierPort);

// The same for an NVMe disk whose namespace node carries NamespaceId.
EFI_DEVICE_PATH_PROTOCOL *FindNvmeNamespacePath(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 NamespaceId);

// The device path of the first PCI I/O handle at Bus/Device/Function (the
// segment is not compared); null when none. Not a copy.
EFI_DEVICE_PATH_PROTOCOL *FindPciDevicePath(UINT32 Bus, UINT32 Device, UINT32 Function);

// TRUE when Handle's PCI I/O reports Bus, Device and Function (any
// segment). FALSE for a handle without PCI I/O or a failing GetLocation.
BOOLEAN IsHandleAtPciLocation(EFI_HANDLE Handle, UINT32 Bus, UINT32 Device, UINT32 Function);

// TRUE when the PCI device that Path passes through (LocateDevicePath for
// PCI I/O) is at Bus, Device and Function (any segment).
BOOLEAN IsPathOnPciLocation(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 Bus, UINT32 Device, UINT32 Function);

// The BBS index of the disk whose (valid) path is Path: the entry of its
// SATA port, of its NVMe controller, or the first add-in entry for a
// vendor-defined hardware node. FALSE when no entry qualifies.
BOOLEAN FindDiskBbsIndex(const EFI_DEVICE_PATH_PROTOCOL *Path, const BBS_TABLE *Table, UINT16 Count, UINT16 *Index);

#endif
