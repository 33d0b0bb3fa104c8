// The DXE dispatcher's start of this driver: its file in the driver's
// firmware volume, and its entry point run with the dispatcher marked
// running (a Dispatch call from inside it answers EFI_ALREADY_STARTED, as
// the DXE core answers it). The image mechanics (the image handle, its Loaded
// Image, the unload of a driver whose entry point fails) are Images'.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_DRIVER_DISPATCH_H
#define AMTBOOT_HOSTSIM_SCENARIO_DRIVER_DISPATCH_H

#include <cstdint>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/pi/firmware_volume.h"

namespace hostsim {

// The driver's file made of its image: a DRIVER file with the image as its
// PE32 section and the user-interface name "AmtBootDxe".
FirmwareVolume::File DriverFileOfImage(const std::vector<uint8_t> &image);
// Puts `file` (named kAmtBootDriverFileGuid) into the driver's volume (the
// volume marked as the driver's own, else one named kDxeVolumeGuid, added
// now) and registers its PE32 section to run its own code (RunEntryPoint).
// Before the platform's components start.
FirmwareVolume &AddDriverFile(Platform &platform, FirmwareVolume::File file);

// The firmware volume the driver is loaded from (its Loaded Image's
// DeviceHandle): the volume marked as the driver's own, or null.
EFI_HANDLE DriverVolume(Platform &platform);

// Images::StartDriver (entry point `entry`, file kAmtBootDriverFileGuid in
// `volume`) and Images::StartDriverFile (the driver's file in `volume`), with
// the DXE dispatcher running while they run.
EFI_STATUS DispatchDriver(Platform &platform, EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE volume,
                          EFI_HANDLE *handle = nullptr);
EFI_STATUS DispatchDriverFile(Platform &platform, EFI_HANDLE volume, EFI_HANDLE *handle = nullptr);

}  // namespace hostsim

#endif
