// Boot descriptions: the human-readable text a boot menu shows for a device.
//
// A description comes from the device's own identification (USB string
// descriptors, ATA IDENTIFY or SCSI INQUIRY data, the NVMe controller name,
// a description another driver attached to the handle) or, failing all of
// those, from the type of its device path. BootDescriptionHandlers holds the
// five sources in priority order; DescribeBootDevice asks them in turn.
//
// Every description and controller name returned here is a new pool block
// owned by the caller. The identification data come from other drivers and
// from the devices themselves: identify and inquiry data are read only
// within the size the Disk Info call reported and within the buffer given to
// it; strings handed out by other drivers are measured to at most
// WIDE_STRING_MAX_LENGTH characters, USB strings to at most
// USB_STRING_MAX_LENGTH (the most a string descriptor can carry).
//
// Boot services phase, at TPL_CALLBACK or below (the handlers use the pool
// and call other drivers' protocols); no state is kept between calls.
#ifndef AMTBOOT_DEVICES_BOOT_DESCRIPTIONS_H
#define AMTBOOT_DEVICES_BOOT_DESCRIPTIONS_H

#include "platform/efi_types.h"

// A USB string descriptor is at most 255 bytes: a 2-byte header and 126
// UCS-2 characters.
#define USB_STRING_MAX_LENGTH 126u

// The language of the USB string descriptors read for a description.
#define BOOT_DESCRIPTION_USB_LANGUAGE 0x0409u

// The Disk Info buffers: a whole IDENTIFY DEVICE block, and an INQUIRY
// answer with room beyond its 36 standard bytes.
#define BOOT_DESCRIPTION_IDENTIFY_SIZE 512u
#define BOOT_DESCRIPTION_INQUIRY_SIZE 96u

// How much of an NVMe controller name the NVMe description keeps: up to 39
// characters after the first dash, and the first 19 of the whole name.
#define NVME_DESCRIPTION_MODEL_LENGTH 39u
#define NVME_DESCRIPTION_PREFIX_LENGTH 19u

// A description handler: a new description of Handle, or null when this
// source has nothing to say about it.
typedef CHAR16 *(*BootDescriptionHandler)(EFI_HANDLE Handle);

// 1. The USB device nearest the end of the handle's path: manufacturer,
//    product and serial number strings (language 0x0409) joined by single
//    spaces, then CollapseSpaces; a string that cannot be read counts as
//    empty. Null for a null handle, no USB I/O along the path, an unreadable
//    device descriptor or when none of the three strings can be read.
CHAR16 *DescribeUsbDevice(EFI_HANDLE Handle);

// 2. The Disk Info protocol on the handle itself: the 40-character ATA model
//    number (IDE and AHCI interfaces; two characters per word, high byte
//    first, each byte widened as a signed 8-bit value, ending early at a NUL
//    byte) or the SCSI vendor and product identification ("vendor product"
//    in a 26-character text), then CollapseSpaces. Null for any other
//    interface (NVMe and USB included), no Disk Info, or a failing Identify
//    or Inquiry call.
CHAR16 *DescribeDiskInfoDevice(EFI_HANDLE Handle);

// 3. An NVMe namespace: from its controller name N (FindNvmeControllerName)
//    the text after N's first dash (at most 39 characters), "-", and the
//    first 19 characters of N, each part without trailing spaces (the first
//    character is never taken off). Null without a name or without a dash in
//    it.
CHAR16 *DescribeNvmeDevice(EFI_HANDLE Handle);

// 4. A copy of the string that the handle's DeviceDescriptionProtocol
//    interface points to; null when the handle has none.
CHAR16 *DescribeByDescriptionProtocol(EFI_HANDLE Handle);

// 5. A fixed text from the type of the handle's device path ("Hard Drive",
//    "Removable Disk", "DVD/CDROM", "Floppy", "SCSI Device", "USB Device",
//    "IPV4 Network", "IPV6 Network", "Http", "Misc Device"). A handle without
//    a readable device path is "Misc Device", and so is an ATAPI or SATA path
//    on a handle without Block I/O. Null only when the pool refuses.
CHAR16 *DescribeByDevicePathType(EFI_HANDLE Handle);

#define BOOT_DESCRIPTION_HANDLER_COUNT 5u

// The handlers in priority order.
inline constexpr BootDescriptionHandler BootDescriptionHandlers[BOOT_DESCRIPTION_HANDLER_COUNT] = {
    DescribeUsbDevice, DescribeDiskInfoDevice, DescribeNvmeDevice, DescribeByDescriptionProtocol,
    DescribeByDevicePathType};

// The first description a handler in table order gives; null when none does.
CHAR16 *DescribeBootDevice(EFI_HANDLE Handle);

// Edits Text in place: leading spaces go, every run of spaces becomes one
// space, and a text ending in spaces keeps exactly one (' A  B  ' becomes
// 'A B '). A null Text does nothing.
VOID CollapseSpaces(CHAR16 *Text);

// The name of the controller behind an NVMe namespace handle: the handle
// must carry Disk Info with the NVMe interface; the PCI controller is the
// handle with PCI I/O along the namespace's path; its managing driver is
// the agent of the first open record (protocols in ProtocolsPerHandle
// order) that is BY_DRIVER with the PCI handle as controller. That driver's
// Component Name 2 (there is no fallback to Component Name) is asked for the
// name of child Handle of the PCI controller, in the protocol's own
// supported-languages string as it stands. A copy of the name, or null.
CHAR16 *FindNvmeControllerName(EFI_HANDLE Handle);

// The name of the controller behind a load-file device: over all handles,
// their protocols and their open records, the last record opened
// BY_CHILD_CONTROLLER for Handle gives the parent controller, and the last
// record opened BY_DRIVER on behalf of the PCI controller along Handle's
// path gives that controller and its managing driver. With all three, the
// driver's Component Name 2 (else Component Name) is asked for the name of
// the parent as a child of the PCI controller, in the protocol's own
// supported-languages string. A copy of the name, or null.
CHAR16 *FindControllerName(EFI_HANDLE Handle);

// TRUE when the variable QV_BootOptions (the maker's vendor GUID) can be
// read and its first byte is 1; FALSE when it is missing, unreadable, empty
// or its first byte is anything else.
BOOLEAN LoadFileBootEnabled();

#endif
