// Legacy boot options: one boot option per usable entry of the CSM's BBS
// table (BIOS Boot Specification), whose file path begins with a BBS node,
// so that legacy devices stand in Boot#### and BootOrder beside UEFI ones;
// and the legacy option refresh that runs after every UEFI option refresh.
//
// A legacy option is a LoadOption whose FilePath begins with a BBS node
// (IsBbsOption); its BBS index is the first 16-bit value of its optional
// data (BbsTableIndex). Every BBS_TABLE entry is 69 packed bytes that the
// CSM owns; texts are real-mode pointers (segment * 16 + offset) read
// through the hardware seam.
//
// Boot services phase, single-threaded, at the refresh's TPL. Nothing is
// kept between calls.
#ifndef AMTBOOT_LEGACY_LEGACY_OPTIONS_H
#define AMTBOOT_LEGACY_LEGACY_OPTIONS_H

#include "boot_manager/load_option.h"
#include "boot_manager/option_index.h"
#include "platform/csm/legacy_bios.h"
#include "platform/efi_types.h"
#include "platform/protocols/pci_io.h"

// The description limit of a legacy option, in bytes: 60 characters and the
// NUL.
#define LEGACY_DESCRIPTION_SIZE 122u

// ---- The BBS table --------------------------------------------------------------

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
  BBS_TABLE *Table = nullptr;
  UINT16 Count = 0;
};

// Locates EFI_LEGACY_BIOS_PROTOCOL and calls GetBbsInfo into *Info. A table
// pointer that is null while the count is not 0 is a failed call
// (EFI_DEVICE_ERROR): nothing could be read from it.
//   EFI_NOT_FOUND              no legacy BIOS (*Info empty)
//   the GetBbsInfo status      its failure (*Info keeps only LegacyBios)
[[nodiscard]] EFI_STATUS ReadBbsTable(BbsInfo *Info);

// TRUE when both paths are valid, Size is not above either's size and their
// first Size bytes are equal. A path shorter than Size never matches, so no
// byte past it is read.
BOOLEAN PathBytesEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, UINTN Size);

// TRUE when the parts of two legacy paths after their first (BBS) node are
// byte-equal over the size of Candidate's part (PathBytesEqual).
BOOLEAN BbsPathTailsEqual(const EFI_DEVICE_PATH_PROTOCOL *Stored, const EFI_DEVICE_PATH_PROTOCOL *Candidate);

// The BBS node of a legacy option carries its StatusFlag (a node of at
// least 8 bytes): TRUE and *Flag. FALSE otherwise.
BOOLEAN BbsNodeStatusFlag(const LoadOption *Option, UINT16 *Flag);

// ---- Options from entries -----------------------------------------------------------

// Writes the description of Entry as a NUL-terminated UCS-2 text that fits
// BufferSize bytes: the device type's name ("Harddisk", "CDROM", ...) when
// the entry has neither a manufacturer nor a description text; otherwise the
// manufacturer text, then ": " and the description text when the entry has
// a description text at another address than the manufacturer text. Each
// text is read as at most 60 bytes up to its first NUL, cut to 59
// characters, its bytes widened with sign extension (0xE9 becomes 0xFFE9).
// Only the first MiB is read: bytes of a text that lie above it count as
// NULs. When no memory is left for the joined text, the type name stays.
// A null Entry or Buffer writes nothing.
VOID DescribeBbsEntry(const BBS_TABLE *Entry, UINTN BufferSize, CHAR16 *Buffer);

// Fills *Option with the legacy option of Entry at BbsIndex: unassigned
// number, boot type, active, DescribeBbsEntry within
// LEGACY_DESCRIPTION_SIZE, a file path of the BBS node (the description's
// low bytes as its string, the entry's DeviceType and StatusFlags) followed
// by the entry's device path, the index as 2 bytes of optional data, class
// OPTION_CLASS_REMOVABLE for a CD-ROM entry and OPTION_CLASS_FIXED for any
// other. The device path is the AHCI disk (IBV1 with
// BBS_IBV1_AHCI_PORT_VALID, storage indexes), the NVMe namespace (class 1,
// subclass 8, storage indexes) or the PCI function, with a USB node (ports
// 0xFF) appended for the USB indexes and an IPv4 node for a network entry
// at an add-in index.
//   EFI_INVALID_PARAMETER  Option or Entry null, or no device path for the
//                          entry; *Option is left as it was
//   EFI_OUT_OF_RESOURCES   the pool refused; *Option is left as it was
//   EFI_SUCCESS
[[nodiscard]] EFI_STATUS BuildLegacyBootOption(LoadOption *Option, const BBS_TABLE *Entry, UINT16 BbsIndex);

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

// TRUE when the PCI device that Path leads through (LocateDevicePath) is at
// PciIo's bus, device and function. FALSE when any call fails.
BOOLEAN IsPathUnderPciDevice(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_PCI_IO_PROTOCOL *PciIo);

// The index of the stored legacy option that stands for Candidate, or -1.
// A stored option for the same device and index whose description changed
// is renamed (UpdateRenamedLegacyOption) and the search ends: a network
// option is then the match, any other gives -1 so that the candidate is
// added as well. Otherwise an option that equals the candidate but for the
// BBS node's StatusFlag is the match and takes the candidate's flag
// (written back when it has a number). Candidate is only read.
// StoredByData, when given, indexes the Count records of Stored by
// OptionalDataKey: only the stored options whose optional data can equal the
// candidate's are compared, with the same answer as the walk over all.
INTN FindLegacyBootOption(LoadOption *Candidate, LoadOption *Stored, UINTN Count,
                          const OptionIndex *StoredByData = nullptr);

// The key of an option's optional data (BytesKey) that the legacy refresh
// indexes the stored options by.
UINT64 OptionalDataKey(const LoadOption *Option);

// When Stored's description differs from Candidate's while the paths after
// the BBS node and the optional data are equal: Stored takes copies of the
// candidate's description and file path, is written back when it has a
// number, and the result is TRUE. FALSE otherwise (and when the copies
// cannot be made: Stored then stays as it was).
BOOLEAN UpdateRenamedLegacyOption(LoadOption *Stored, const LoadOption *Candidate);

// The legacy option refresh: dispatches the legacy option ROMs (every PCI
// function whose ROM the CSM accepts is connected after each root bridge is
// connected), builds the candidates from the BBS table, reconciles the
// stored legacy options with them and adds the candidates no stored option
// stands for. Without a legacy BIOS nothing changes; a failing GetBbsInfo
// changes no stored option. Always EFI_SUCCESS: what could not be done is
// left for the next refresh (the boot manager's post-refresh routine type).
EFI_STATUS RefreshLegacyBootOptions();

#endif
