#include "amt_boot/usb_filter.h"

// Every device is admitted until the boot permission rules are in place.
BOOLEAN EFIAPI UsbDeviceFilter(VOID *Context1, EFI_USB_INTERFACE_DESCRIPTOR *Interface, VOID *Context2,
                               UINT8 PortNumber) {
  return TRUE;
}
