// Protocols that this system and its neighbours install with a NULL
// interface: their presence, or the moment of their installation, is the
// message.
#ifndef AMTBOOT_PLATFORM_AMT_MARKERS_H
#define AMTBOOT_PLATFORM_AMT_MARKERS_H

#include "platform/efi_types.h"

// Installed at start-up when the platform request was confirmed; while it is
// installed the boot option refresh runs and the platform request predicate
// answers FALSE.
inline constexpr EFI_GUID gRequestMarkerProtocolGuid =
    EFI_GUID_INIT(0x43B3C11F, 0x2B67, 0x4261, 0xAE, 0x45, 0x7B, 0x81, 0xD2, 0x31, 0x00, 0x67);

// Installed on a new handle each time the serial-over-LAN console is taken
// into use.
inline constexpr EFI_GUID gSerialConsoleMarkerProtocolGuid =
    EFI_GUID_INIT(0x1EB375B8, 0x384D, 0x4393, 0x80, 0x1B, 0xA4, 0x89, 0xFF, 0x92, 0xEC, 0x23);

// Installed by another component when the ME is ready; its installation
// stops the running ASF watchdog.
inline constexpr EFI_GUID gMeReadyNotifyProtocolGuid =
    EFI_GUID_INIT(0x71202EEE, 0x5F53, 0x40D9, 0xAB, 0x3D, 0x9E, 0x0C, 0x26, 0xD9, 0x66, 0x57);

#endif
