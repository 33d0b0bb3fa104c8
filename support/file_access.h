// Reading a whole file named by a device path, from whichever of the three
// places the path leads to: a firmware volume (a firmware volume file node
// after the volume's path), a file system (file path nodes after the
// volume's path) or a Load File device (the rest of the path goes to the
// device, as a network boot does).
#ifndef AMTBOOT_SUPPORT_FILE_ACCESS_H
#define AMTBOOT_SUPPORT_FILE_ACCESS_H

#include "platform/device_path.h"
#include "platform/efi_types.h"
#include "platform/protocols/simple_file_system.h"
#include "support/pool_ptr.h"

// A file handle of a volume, closed when the owner goes out of scope. Only
// a handle that an Open or OpenVolume call reported as opened is taken.
//
//   FileHandle root;
//   RETURN_IF_ERROR(fs->OpenVolume(fs, root.Out()));
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle() { Reset(nullptr); }
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;

  EFI_FILE_PROTOCOL *Get() const { return file_; }
  // Closes the handle held so far, then holds File.
  void Reset(EFI_FILE_PROTOCOL *File);
  // Closes the handle held so far and returns the address of the (now null)
  // pointer, for an Open or OpenVolume call that stores a new handle there.
  EFI_FILE_PROTOCOL **Out() {
    Reset(nullptr);
    return &file_;
  }

 private:
  EFI_FILE_PROTOCOL *file_ = nullptr;
};

// File's information record (EFI_FILE_INFO), asked for its size first and
// then read into a block of that size, which *Info owns afterwards.
//   EFI_DEVICE_ERROR      the size probe did not answer EFI_BUFFER_TOO_SMALL
//                         with an error, or a record shorter than its fixed
//                         part (or longer than asked for) came back
//   EFI_OUT_OF_RESOURCES  no block
//   otherwise             the failure of the probe or of the read
[[nodiscard]] EFI_STATUS ReadFileInfo(EFI_FILE_PROTOCOL *File, PoolPtr<EFI_FILE_INFO> *Info);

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

// The root directory of the volume on Handle (its Simple File System's
// OpenVolume), which the caller closes; null when the handle has no file
// system or the volume does not open.
EFI_FILE_PROTOCOL *OpenVolumeRoot(EFI_HANDLE Handle);

// Whether the volume under Root holds File (opened for reading and closed
// again).
BOOLEAN VolumeHoldsFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *File);

#endif
