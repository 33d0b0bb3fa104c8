// Operations on UEFI device paths.
//
// A path is a sequence of nodes (type, subtype, 16-bit little-endian length
// counting the whole node) that ends with an end-of-entire-path node (type
// 0x7F, subtype 0xFF, length 4); a multi-instance path separates its
// instances with end-of-instance nodes (0x7F, 0x01). Sizes always include
// the final end node; the lone end node is the empty path.
//
// Paths may come from outside (variables, other drivers' protocols). Every
// operation that takes a path measures it first and treats an invalid one as
// the function states (null, 0 or FALSE); none of them reads past the end
// node of a valid path. DevicePathIsValid with a limit is the only bounded
// check: a path read from a buffer of known size must pass it with that size
// before any other operation here is used on it, since they walk without a
// bound.
//
// Every pointer result that is not marked otherwise is a new pool block
// owned by the caller; arguments are only read, never kept or released.
#ifndef AMTBOOT_SUPPORT_DEVICE_PATH_LIB_H
#define AMTBOOT_SUPPORT_DEVICE_PATH_LIB_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

// TRUE when Path is a well-formed path lying within MaxSize bytes (0 = no
// limit; a limit below 4 makes every path invalid): every node before the
// end-of-entire-path node is at least 4 bytes long, the nodes and the end
// node fit in the limit, and the end-of-entire-path node is exactly 4 bytes.
// Reads nothing beyond MaxSize bytes. FALSE for null.
BOOLEAN DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);

// Size in bytes including the end node; 0 for null or an invalid path.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

// A copy of Path; null when Path is null or invalid, or the pool refuses.
EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *Path);

// First without its end node, followed by the whole of Second. A null First
// gives a copy of Second (the empty path when Second is null too); a null
// Second gives a copy of First. Null when either is invalid or the pool
// refuses.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);

// Path followed by the single node Node (copied with its own length) and an
// end node. A null Node gives a copy of Path (the empty path when both are
// null); a null Path gives Node alone as a path. Null when Path is invalid,
// Node is shorter than 4 bytes, or the pool refuses.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node);

// Path with its final end-of-entire-path node turned into an end-of-instance
// node, followed by the whole of Instance. A null Path gives a copy of
// Instance; a null Instance gives null; either invalid gives null.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendInstance(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Instance);

// Takes the instance at *Cursor out of a multi-instance path:
//   - a null Cursor or *Cursor: *Size = 0, result null;
//   - an invalid path at *Cursor: result null, *Size and *Cursor unchanged;
//   - otherwise the result is a copy of the instance as a complete path
//     (ending in an end-of-entire-path node; the source is not changed),
//     *Size its size in bytes with that end node, and *Cursor moves to the
//     next instance, or becomes null after the last one;
//   - when the pool refuses: result null, *Size = 0, *Cursor unchanged.
// Size may be null when the caller does not need it. *Cursor keeps pointing
// into the caller's path; it is not an allocation.
EFI_DEVICE_PATH_PROTOCOL *DevicePathNextInstance(EFI_DEVICE_PATH_PROTOCOL **Cursor, UINTN *Size);

// TRUE when both are non-null valid paths of the same size with equal bytes.
BOOLEAN DevicePathsEqual(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// A new multi-instance path holding, in order, every instance of MultiPath
// whose first L bytes differ from the first L bytes of SinglePath, L being
// the smaller of the two sizes without their end nodes (an instance that is
// a prefix of SinglePath, or has it as a prefix, is dropped; an empty
// SinglePath drops every instance). A null or invalid SinglePath drops
// nothing. Null when MultiPath is null or invalid, when no instance remains,
// or when the pool refuses.
EFI_DEVICE_PATH_PROTOCOL *RemoveMatchingInstances(const EFI_DEVICE_PATH_PROTOCOL *MultiPath,
                                                  const EFI_DEVICE_PATH_PROTOCOL *SinglePath);

// TRUE when some instance of MultiPath, taken as a complete path, is
// byte-identical to SinglePath (end node included). FALSE when either is
// null or invalid.
BOOLEAN InstanceIsPresent(const EFI_DEVICE_PATH_PROTOCOL *MultiPath, const EFI_DEVICE_PATH_PROTOCOL *SinglePath);

// TRUE when a USB node (type 3, subtype 5) occurs before the end of the
// entire path (in any instance). FALSE for null or an invalid path.
BOOLEAN DevicePathHasUsbNode(const EFI_DEVICE_PATH_PROTOCOL *Path);

// TRUE when a SATA node (type 3, subtype 0x12) at least as long as
// SATA_DEVICE_PATH occurs before the end of the entire path; Node (optional)
// then receives the first one, a pointer into Path. A shorter node of that
// subtype is malformed and skipped, so callers may read every field of the
// result. FALSE for null or an invalid path; Node is left unchanged then.
BOOLEAN DevicePathFindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const SATA_DEVICE_PATH **Node);

// The same for an NVMe namespace node (type 3, subtype 0x17) at least as
// long as NVME_NAMESPACE_DEVICE_PATH.
BOOLEAN DevicePathFindNvmeNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const NVME_NAMESPACE_DEVICE_PATH **Node);

// TRUE for a BBS node (type 5, subtype 1) that is long enough to carry its
// device type (6 bytes or more) and carries DeviceType. FALSE for null.
// Reads only the node's header and, when the length allows, that field.
BOOLEAN IsBbsNodeOfDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 DeviceType);

// The Device Path protocol instance on Handle, or null (null handle, no such
// protocol). Not a copy: the handle's owner keeps it.
EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle);

// A new path: the device path of Handle (nothing when Handle is null or has
// none) followed by one file path node (type 4, subtype 4) holding FileName
// with its NUL, node length 4 + the name's size in bytes. Null when FileName
// is null, the node would not fit its 16-bit length, the handle's path is
// invalid, or the pool refuses.
EFI_DEVICE_PATH_PROTOCOL *DevicePathForFile(EFI_HANDLE Handle, const CHAR16 *FileName);

#endif
