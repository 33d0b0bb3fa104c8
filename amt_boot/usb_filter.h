// The USB device filter given to the platform's USB device policy: it
// decides which USB device interfaces the USB stack may use for this boot.
#ifndef AMTBOOT_AMT_BOOT_USB_FILTER_H
#define AMTBOOT_AMT_BOOT_USB_FILTER_H

#include "platform/amt/usb_device_policy.h"

// USB_DEVICE_FILTER: TRUE admits the device.
BOOLEAN EFIAPI UsbDeviceFilter(VOID *Context1, EFI_USB_INTERFACE_DESCRIPTOR *Interface, VOID *Context2,
                               UINT8 PortNumber);

#endif
