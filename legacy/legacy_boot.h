// The boot of a legacy option: its BBS node handed to the CSM's LegacyBoot
// after the BBS table's priorities were rewritten. Entries the setup
// program forbids (the per-entry enable bytes of QV_LegacyBootOrder, the
// USB and CD switches of QV_BootOptions) and CD drives without a bootable
// El Torito disc get BBS_DO_NOT_BOOT_FROM; the entry of the option booted
// gets priority 0 and the other legacy options follow in boot option order,
// the persistent members of a legacy group right after the first of them.
// An entry keeps the first priority it is given: further stored options for
// the same entry are passed over.
//
// The table GetBbsInfo returns is the CSM's own: the priorities written here
// are the ones LegacyBoot uses. Boot services phase, inside the boot of an
// option; Block I/O reads are synchronous.
#ifndef AMTBOOT_LEGACY_LEGACY_BOOT_H
#define AMTBOOT_LEGACY_LEGACY_BOOT_H

#include "boot_manager/boot_execution.h"
#include "boot_manager/load_option.h"
#include "platform/csm/legacy_bios.h"
#include "platform/efi_types.h"
#include "platform/protocols/block_io.h"

// Boots the legacy option of Request (its FilePath begins with a BBS node);
// the outcome is in the option's Status:
//   EFI_UNSUPPORTED    no legacy BIOS
//   the error of PrioritizeBbsTable (no LegacyBoot then)
//   otherwise          what LegacyBoot returned (it returns only when the
//                      legacy boot failed)
VOID BootLegacyOption(const BootRequest &Request);

// Rewrites the BBS priorities for booting *Option (see the file comment).
//   the LocateProtocol or GetBbsInfo failure (no priority changed)
//   EFI_NOT_FOUND  no stored boot options, or the option's entry is
//                  forbidden, past the table or of another device type
//   EFI_SUCCESS
// Target is Option's boot target (ClassifyBootTarget); the form without it
// classifies the option first.
[[nodiscard]] EFI_STATUS PrioritizeBbsTable(LoadOption *Option, const BootTarget &Target);
[[nodiscard]] EFI_STATUS PrioritizeBbsTable(LoadOption *Option);

// Gives the next priorities to the persistent, unfrozen legacy options of
// List whose legacy group (OPTION_LEGACY_MASK) is Anchor's, in list order,
// and takes them out of List (*Count lowered, *Next raised). Options with
// Anchor's BBS index, indexes past the table and unusable entries are passed
// over, and so are options whose entry was given a priority already (they
// stay in List). Nothing for a frozen anchor.
VOID PrioritizeLegacyGroup(const LoadOption *Anchor, LoadOption *List, UINTN *Count, UINT16 *Next,
                           BBS_TABLE *Table, UINT16 BbsCount);

// FALSE when QV_LegacyBootOrder has an entry for a legacy option of
// BbsIndex whose enable byte is 0. TRUE otherwise, and while the variable
// cannot be read (read again on the next call). The variable is read once
// per boot.
BOOLEAN IsLegacyEntryEnabled(UINT16 BbsIndex);

// TRUE when the drive of Entry (FindBbsEntryBlockIo) has a removable medium
// whose El Torito boot catalog's default entry is bootable (validation entry
// 0x01 ... 0x55 0xAA, boot indicator 0x88).
BOOLEAN HasBootableElTorito(const BBS_TABLE *Entry, BOOLEAN Usb);

// The Block I/O of the drive Entry names: a handle whose path lies on the
// entry's PCI device (device and function) with, after that, a USB node
// (Usb: the drive must answer INQUIRY as a CD/DVD or optical memory device)
// or a SATA node at the entry's AHCI port (the medium must be removable).
// Null when none is found.
EFI_BLOCK_IO_PROTOCOL *FindBbsEntryBlockIo(const BBS_TABLE *Entry, BOOLEAN Usb);

// Reads the El Torito boot record volume descriptor (block 17; once more
// with the current MediaId when the drive reports EFI_MEDIA_CHANGED): TRUE
// with *CatalogBlock when it is one. A block size too small for the
// descriptor is a failed read.
BOOLEAN ReadElToritoBootCatalog(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT32 *CatalogBlock);

#endif
