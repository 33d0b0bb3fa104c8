// The boot option of the ME's virtual USB storage device in a storage-
// redirection boot. The device sits on a fixed port of the chipset's USB
// controller (PciRoot(0x0)/Pci(0x14,0x0)/USB(port,interface)); its options
// carry descriptions that begin with REDIRECTION_DESCRIPTION_PREFIX. It is
// looked for in UEFI form (an option whose file system lies under that port)
// and in legacy form (a BBS CD-ROM option of a USB BBS entry).
#ifndef AMTBOOT_AMT_BOOT_REDIRECTION_OPTION_H
#define AMTBOOT_AMT_BOOT_REDIRECTION_OPTION_H

#include "boot_manager/load_option.h"
#include "platform/device_path.h"
#include "platform/efi_types.h"

#define REDIRECTION_DESCRIPTION_PREFIX u"Intel USBr"
#define REDIRECTION_DESCRIPTION_PREFIX_LENGTH 10u

// The chipset USB controller and the redirection port on it.
#define REDIRECTION_USB_PCI_DEVICE 0x14u
#define REDIRECTION_USB_PCI_FUNCTION 0x00u
#define REDIRECTION_USB_PORT_DEFAULT 11u
#define REDIRECTION_USB_PORT_TYPE1 15u  // PlatformType 1

// No option matched.
#define REDIRECTION_OPTION_NONE ((UINTN)-1)

// The driver's redirection device path, patched for this boot before it is
// handed out: the USB node's interface number is bit 0 of the high byte of
// the ASF special command parameter (0 while no record is loaded), its port
// REDIRECTION_USB_PORT_TYPE1 on a PlatformType 1 machine, else
// REDIRECTION_USB_PORT_DEFAULT. Not a copy: valid for the boot, patched
// again by the next call, never freed.
const EFI_DEVICE_PATH_PROTOCOL *RedirectionDevicePath();

// TRUE when A, without its end node, is the beginning of B (B, without its
// end node, at least as long, the bytes equal); also when A is the empty
// path (a lone end node) or A and B are the same non-null pointer. FALSE
// when either is null or invalid.
BOOLEAN PathIsPrefixOf(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// The index of the first option of Options (Count records, array order)
// that boots the redirection device: a USB option (IsUsbOption) whose
// description begins with REDIRECTION_DESCRIPTION_PREFIX and whose candidate
// path
//   - in UEFI form (UefiForm TRUE) has RedirectionDevicePath() as prefix;
//     the candidate of a non-BBS option is the device path of the first
//     simple file system handle (platform order) that has the option's
//     FilePath as prefix, and an option without such a handle never matches;
//   - in legacy form holds a BBS node of device type BBS_TYPE_CDROM; the
//     candidate of a BBS option is its own FilePath.
// REDIRECTION_OPTION_NONE when none matches, Count is 0 or Options is null.
// Patches the template (RedirectionDevicePath) first. Uses the pool while
// searching; nothing is kept.
UINTN SelectRedirectionOption(const LoadOption *Options, UINTN Count, BOOLEAN UefiForm);

#endif
