// Reading a whole file named by a device path, from whichever of the three
// places the path leads to: a firmware volume (a firmware volume file node
// after the volume's path), a file system (file path nodes after the
// volume's path) or a Load File device (the rest of the path goes to the
// device, as a network boot does).
#ifndef AMTBOOT_SUPPORT_FILE_ACCESS_H
#define AMTBOOT_SUPPORT_FILE_ACCESS_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

// The file's contents in a new pool block owned by the caller, *Size its
// size in bytes and *AuthenticationStatus what a firmware volume said of it
// (0 from the other places). The ways are tried in this order, the first
// that succeeds ending the search:
//   1. a firmware volume along the path followed by a firmware volume file
//      node: the file's PE32 section, or the whole file when it has none;
//   2. a Simple File System along the path: the rest of the path must be
//      file path nodes only, opened one inside the other for reading; a
//      directory ends the search with no buffer (null, *Size 0);
//   3. a Load File device along the path: the rest of the path with boot
//      policy TRUE, asked for the size first.
// Null (and *Size 0) when no way delivered the file. Null with nothing done
// when Size or AuthenticationStatus is null; null when Path is null or not a
// valid device path. The caller's path is only read (a copy is worked on).
// TPL_CALLBACK and below.
VOID *ReadFileByDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size, UINT32 *AuthenticationStatus);

#endif
