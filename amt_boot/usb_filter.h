// The USB device filter given to the platform's USB device policy at
// start-up: it decides which USB device interfaces the USB stack may use for
// this boot.
//
// Mass storage appears only when QV_BootOptions allows USB boot. The
// storage-redirection port (15 on platform type 1, 11 on type 2, none on
// type 3) admits a device only while the AMT policy requests storage
// redirection; PCD token 338 then records which kind of port admitted the
// last device (TRUE: the redirection port). Runs in the USB stack's calls,
// at TPL_CALLBACK or below.
#ifndef AMTBOOT_AMT_BOOT_USB_FILTER_H
#define AMTBOOT_AMT_BOOT_USB_FILTER_H

#include "platform/amt/usb_device_policy.h"

// USB_DEVICE_FILTER: TRUE admits the device. Context1 and Context2 are the
// USB stack's own; either null admits the device untested. Interface may be
// null (no class test then).
BOOLEAN EFIAPI UsbDeviceFilter(VOID *Context1, EFI_USB_INTERFACE_DESCRIPTOR *Interface, VOID *Context2,
                               UINT8 PortNumber);

#endif
