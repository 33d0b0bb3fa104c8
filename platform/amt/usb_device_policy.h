// The USB device policy protocol: the USB stack asks a registered filter
// whether a USB device interface may be used. Its registration operation
// takes the filter as its only argument. Only that slot is typed.
#ifndef AMTBOOT_PLATFORM_AMT_USB_DEVICE_POLICY_H
#define AMTBOOT_PLATFORM_AMT_USB_DEVICE_POLICY_H

#include "platform/efi_types.h"
#include "platform/protocols/usb_io.h"

inline constexpr EFI_GUID gUsbDevicePolicyProtocolGuid =
    EFI_GUID_INIT(0x5B4CB5FD, 0x42F4, 0x27A0, 0xCC, 0xEB, 0xD9, 0xA2, 0x8E, 0x6B, 0x91, 0xFC);

// TRUE admits the device. Context1 and Context2 are the USB stack's own;
// a filter only tests them for NULL. Interface may be NULL.
typedef BOOLEAN(EFIAPI *USB_DEVICE_FILTER)(VOID *Context1, EFI_USB_INTERFACE_DESCRIPTOR *Interface,
                                           VOID *Context2, UINT8 PortNumber);

typedef EFI_STATUS(EFIAPI *USB_DEVICE_POLICY_REGISTER_FILTER)(USB_DEVICE_FILTER Filter);

struct UsbDevicePolicyProtocol {
  VOID *Reserved0;
  VOID *Reserved1;
  USB_DEVICE_POLICY_REGISTER_FILTER RegisterFilter;
};
static_assert(__builtin_offsetof(UsbDevicePolicyProtocol, RegisterFilter) == 2 * sizeof(VOID *), "slot 2");

#endif
