// Legacy boot options: one boot option per usable entry of the CSM's BBS
// table (BIOS Boot Specification), whose file path begins with a BBS node,
// so that legacy devices stand in Boot#### and BootOrder beside UEFI ones.
//
// A legacy option is a LoadOption whose FilePath begins with a BBS node
// (IsBbsOption); its BBS index is the first 16-bit value of its optional
// data (BbsTableIndex). The entries' texts are real-mode pointers
// (segment * 16 + offset) read through the hardware seam.
//
// Boot services phase, single-threaded, at the refresh's TPL. Nothing is
// kept between calls.
#ifndef AMTBOOT_LEGACY_LEGACY_OPTIONS_H
#define AMTBOOT_LEGACY_LEGACY_OPTIONS_H

#include "boot_manager/load_option.h"
#include "boot_manager/option_index.h"
#include "legacy/bbs_table.h"
#include "platform/csm/legacy_bios.h"
#include "platform/efi_types.h"
#include "platform/protocols/pci_io.h"

// The description limit of a legacy option, in bytes: 60 characters and the
// NUL.
#define LEGACY_DESCRIPTION_SIZE 122u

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

#endif
