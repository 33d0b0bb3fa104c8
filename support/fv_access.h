// Firmware volume access: sections of files in the platform's flash volumes
// (the driver's own volume searched first) and the firmware-resident
// application, loaded from a volume and started with a 16-bit option word.
//
// Every buffer handed out is a pool block owned by the caller. The
// operations run in the boot services phase; the volume reads are allowed up
// to TPL_NOTIFY, LaunchFvApplication only at TPL_APPLICATION (LoadImage and
// StartImage).
#ifndef AMTBOOT_SUPPORT_FV_ACCESS_H
#define AMTBOOT_SUPPORT_FV_ACCESS_H

#include "platform/device_path.h"
#include "platform/efi_types.h"
#include "platform/pi/firmware_volume.h"

// The device handle in this driver's own Loaded Image protocol: the firmware
// volume it was dispatched from. Null when the image handle or its Loaded
// Image protocol is missing.
EFI_HANDLE OwnFirmwareVolume();

// Reads the data of section instance 0 of SectionType in file FileName of
// the volume on Volume. *Buffer and *Size are set to null and 0 first; on
// success *Buffer is a pool block the volume allocated, owned by the caller,
// and *Size its size in bytes.
//   EFI_SUCCESS            read
//   EFI_INVALID_PARAMETER  FileName, Buffer or Size is null
//   EFI_NOT_FOUND          Volume is null or has no firmware volume
//                          protocol, or the volume has no such section
//   (the volume's other errors; nothing is handed out then)
[[nodiscard]] EFI_STATUS ReadFvSection(EFI_HANDLE Volume, const EFI_GUID *FileName, EFI_SECTION_TYPE SectionType,
                                       VOID **Buffer, UINTN *Size);

// The raw section (EFI_SECTION_RAW) of FileName from the first volume that
// delivers it: the driver's own volume first (the others are then not even
// listed), then every other firmware volume in the platform's order. Outputs
// as ReadFvSection.
//   EFI_SUCCESS    some volume delivered it
//   EFI_NOT_FOUND  none did
//   (the status of listing the volumes when that fails)
[[nodiscard]] EFI_STATUS ReadRawSectionFromAnyFv(const EFI_GUID *FileName, VOID **Buffer, UINTN *Size);

// *Path is set to null first; on success it is a new path owned by the
// caller: the device path of the first volume holding a PE32 section of
// FvApplicationGuid (the driver's own volume first, then the others in the
// platform's order), followed by a firmware volume file node for it and an
// end node.
//   EFI_SUCCESS            found
//   EFI_INVALID_PARAMETER  Path is null
//   EFI_NOT_FOUND          no volume holds the application
//   EFI_OUT_OF_RESOURCES   the path could not be allocated
//   (the status of listing the volumes, or of reading the volume's device
//   path, when that fails)
[[nodiscard]] EFI_STATUS FindFvApplicationPath(EFI_DEVICE_PATH_PROTOCOL **Path);

// Loads the firmware-resident application (file FvApplicationGuid) with
// boot policy TRUE and this driver's image as parent, from the driver's own
// volume or, when that load fails, from the path FindFvApplicationPath
// gives; when OptionWord is given, the application's load options are a
// 2-byte copy of it; then starts it. The result is StartImage's status
// (what the application returned), or:
//   (FindFvApplicationPath's failure, when the first load failed)
//   (LoadImage's failure of the second load)
//   (the failure to open the new image's Loaded Image protocol)
//   EFI_OUT_OF_RESOURCES   the load options could not be copied
// An image that was loaded but is not started (refused by the security
// check, or its options could not be set) is unloaded again. The path and
// the options copy are released once the application has returned.
[[nodiscard]] EFI_STATUS LaunchFvApplication(const UINT16 *OptionWord);

// A firmware volume file node (type 4, subtype 6, 20 bytes) naming FileName,
// appended to Volume's device path with an end node; a new path owned by the
// caller, or null when Volume has no readable device path or the pool
// refuses.
EFI_DEVICE_PATH_PROTOCOL *FvFilePath(EFI_HANDLE Volume, const EFI_GUID *FileName);

#endif
