// Expansion of short-form boot option paths into full paths that exist now,
// and reading the boot file behind them, including the removable-media
// default file "\EFI\BOOT\BOOTX64.EFI".
//
// Short forms understood: a path that begins with a hard-drive media node
// (a partition named by its signature), a path holding a USB class or USB
// WWID node (a USB device named by its identity), a memory-mapped firmware
// volume file, and a whole removable device without a file node.
//
// The partition short form is sped up by the "HDDP" variable: a
// multi-instance path of the full partition paths that satisfied it before,
// most recently used first, at most HDDP_MAX_INSTANCES of them.
//
// Paths handed in may come from variables; each operation measures them
// first (DevicePathIsValid) and treats an invalid path as one that expands
// to nothing. All of it runs in the boot services phase at TPL_CALLBACK and
// below (ConnectController's limit).
#ifndef AMTBOOT_DEVICES_PATH_EXPANSION_H
#define AMTBOOT_DEVICES_PATH_EXPANSION_H

#include "platform/device_path.h"
#include "platform/efi_types.h"
#include "platform/pe_image.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/usb_io.h"
#include "support/pool_ptr.h"

// The partition cache variable.
#define HDDP_VARIABLE_NAME u"HDDP"
inline constexpr EFI_GUID gHddpVariableGuid =
    EFI_GUID_INIT(0xFAB7E9E1, 0x39DD, 0x4F2B, 0x84, 0x08, 0xE2, 0x0E, 0x90, 0x6C, 0xB6, 0xDE);
#define HDDP_MAX_INSTANCES 12u
// Both writes of "HDDP" (a new value after a full search, and the reordering
// when a cached instance other than the first wins) use this one set, so that
// a variable store that refuses a rewrite with other attributes never keeps a
// stale order: non-volatile and boot-service access. Nothing reads the cache
// after ExitBootServices, so runtime access would only expose it. A value an
// earlier firmware stored with runtime access as well keeps those attributes
// when it is rewritten (in one write, so that no power loss costs the cache
// its instances).
#define HDDP_VARIABLE_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

// The removable-media default boot file.
#define REMOVABLE_BOOT_FILE_NAME u"\\EFI\\BOOT\\BOOTX64.EFI"

// The sizes of the caller's header buffers for CheckRemovableBootImage.
#define REMOVABLE_BOOT_DOS_HEADER_SIZE 64u
#define REMOVABLE_BOOT_PE_HEADER_SIZE 264u
// Where the machine type and the subsystem lie in the PE header buffer.
#define REMOVABLE_BOOT_PE_MACHINE_OFFSET 4u
#define REMOVABLE_BOOT_PE_MAGIC_OFFSET 24u
#define REMOVABLE_BOOT_PE_SUBSYSTEM_OFFSET 92u

// Expands *FilePath and reads the boot file it names.
// Returns the file's contents in a new pool block owned by the caller, with
// *FileSize its size; *FilePath then holds the expanded full path the file
// was read from (a new pool block owned by the caller). Null when nothing
// was found, with *FileSize 0 and *FilePath null. Either way the path that
// was in *FilePath is released: the caller hands over a pool block it owns.
// Null with nothing done when FilePath or FileSize is null.
VOID *GetBootFileBuffer(EFI_DEVICE_PATH_PROTOCOL **FilePath, UINTN *FileSize);

// Path begins with a hard-drive media node H; it is replaced by the full
// partition path that matches H (through the "HDDP" cache, else after
// connecting every controller) followed by the rest of Path, or by null
// when no partition matches (or Path is null, invalid or does not begin
// with a hard-drive media node). The old path is released.
VOID ExpandPartitionPath(PoolPtr<EFI_DEVICE_PATH_PROTOCOL> &Path);

// A new expanded path (caller owns it) for a Path whose first node is a
// hard-drive media node; null for any other path, a null or invalid path,
// or when the expansion finds nothing. Path itself is left as it was.
EFI_DEVICE_PATH_PROTOCOL *ExpandHardDrivePath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// TRUE when the first hard-drive media node of Path has the same MBR type
// and signature type as Node and the same signature: all 16 bytes for a
// GUID (a partition's own); for an MBR signature, which every partition of
// the disk shares, the first 4 bytes and the partition number. Any other
// signature type never matches; start and size are not compared. FALSE for a
// null or invalid Path, a Path without a hard-drive media node, a null Node
// and a node of either side shorter than HARDDRIVE_DEVICE_PATH.
BOOLEAN PartitionNodeMatches(const EFI_DEVICE_PATH_PROTOCOL *Path, const HARDDRIVE_DEVICE_PATH *Node);

// The handles with USB I/O whose device path begins with the first
// PrefixSize bytes of Path (0 matches every device) and whose device the
// short-form node of Path (the node at offset PrefixSize) names, by
// MatchUsbClassNode or MatchUsbWwidNode, in the platform's order. A new pool
// array owned by the caller, *Count its length; null with *Count 0 when no
// device matches, Path is invalid, PrefixSize does not fall on a node of
// Path before its end, or the pool refuses. Null with nothing done when
// Count is null.
EFI_HANDLE *FindUsbShortFormDevices(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PrefixSize, UINTN *Count);

// TRUE when Node is a USB class node (3, 0x0F) that UsbIo's device matches:
// vendor and product IDs equal unless 0xFFFF; class, subclass and protocol
// (the device's, or the interface's when the device class is 0) equal
// unless 0xFF. FALSE when a descriptor cannot be read, for any other node,
// a node shorter than USB_CLASS_DEVICE_PATH, and null arguments.
BOOLEAN MatchUsbClassNode(EFI_USB_IO_PROTOCOL *UsbIo, const EFI_DEVICE_PATH_PROTOCOL *Node);

// TRUE when Node is a USB WWID node (3, 0x10) that UsbIo's device matches:
// vendor and product IDs and interface number equal, and the device's serial
// number string in one of its supported languages ends with the node's
// serial (one character fewer compared when the node's serial ends in NUL;
// an empty node serial matches any readable serial). FALSE otherwise, and
// for a node shorter than USB_WWID_DEVICE_PATH and null arguments.
BOOLEAN MatchUsbWwidNode(EFI_USB_IO_PROTOCOL *UsbIo, const EFI_DEVICE_PATH_PROTOCOL *Node);

// Connects (not recursively, with ShortFormPath as the remaining path) every
// PCI controller whose class code is serial bus / USB (base class 0x0C,
// subclass 0x03).
//   EFI_SUCCESS            at least one ConnectController succeeded
//   EFI_INVALID_PARAMETER  ShortFormPath null, invalid, or not beginning
//                          with a USB class or USB WWID node
//   EFI_NOT_FOUND          no such connect succeeded, or the PCI I/O
//                          handles could not be listed
[[nodiscard]] EFI_STATUS ConnectUsbHostControllers(const EFI_DEVICE_PATH_PROTOCOL *ShortFormPath);

// TRUE when the PCI function is a USB host controller (base class 0x0C,
// subclass 0x03); FALSE when its class code cannot be read.
BOOLEAN IsUsbHostController(EFI_PCI_IO_PROTOCOL *PciIo);

// Path is a memory-mapped firmware volume file path (memory-mapped node,
// firmware volume file node, end). When a firmware volume lies along it,
// the path is kept when that volume holds the named file and released (Path
// null) when it does not; otherwise the volume is looked for among the
// present ones (this driver's own first) by the file node, and the first
// volume's path followed by the file node replaces Path (the old one
// released); when none holds the file, Path is left as it was. A null Path
// does nothing.
VOID FixMemoryMappedFvPath(PoolPtr<EFI_DEVICE_PATH_PROTOCOL> &Path);

// The handle of the first file system (platform order) whose device path
// begins with Path (without its end node; the empty path matches all),
// which is not excluded by RemovableSearchExclusionProtocol (unless its
// path holds a USB node), and whose REMOVABLE_BOOT_FILE_NAME passes
// CheckRemovableBootImage as an x64 or EBC EFI application. Wakes the
// device along Path first (connect, one block read). Null when there is
// none or Path is null or invalid.
EFI_HANDLE FindRemovableBootFileSystem(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Reads the headers of REMOVABLE_BOOT_FILE_NAME on the volume of FileSystem:
// DosHeader receives REMOVABLE_BOOT_DOS_HEADER_SIZE bytes, PeHeader
// REMOVABLE_BOOT_PE_HEADER_SIZE bytes from the PE offset. The file and the
// volume are closed again in every case.
//   EFI_SUCCESS            "MZ", a PE offset inside the file, "PE\0\0" and an
//                          optional header magic 0x10B or 0x20B, with both
//                          reads complete
//   EFI_LOAD_ERROR         a check above failed (a short file among them)
//   EFI_INVALID_PARAMETER  an argument is null
//   (the file system's failures: no file system on the handle, no such
//   file, a failing read)
// The machine type and subsystem are left to the caller to judge.
[[nodiscard]] EFI_STATUS CheckRemovableBootImage(EFI_HANDLE FileSystem, UINT8 *DosHeader, UINT8 *PeHeader);

#endif
