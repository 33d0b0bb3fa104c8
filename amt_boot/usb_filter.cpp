#include "amt_boot/usb_filter.h"

#include "amt_boot/asf_record.h"
#include "boot_manager/boot_permission.h"
#include "platform/amt/oem_variables.h"
#include "platform/amt/pcd_tokens.h"
#include "platform/firmware.h"
#include "services/platform_services.h"
#include "support/memory.h"
#include "support/status.h"

namespace {

constexpr UINT8 kUsbMassStorageClass = 0x08;

// The redirection port of the platform type; 0 (no USB port has that
// number) on type 3.
UINT8 RedirectionPort() {
  switch (PlatformType()) {
    case 1:
      return 15;
    case 2:
      return 11;
    default:
      return 0;
  }
}

// QV_BootOptions allows USB mass storage: the variable reads into its six
// bytes (a longer one does not) and byte 5 is non-zero.
BOOLEAN UsbStorageAllowed() {
  QvBootOptions options;
  MemZero(&options, sizeof options);
  UINTN size = sizeof options;
  UINT32 attributes = 0;
  if (EFI_ERROR(RS()->GetVariable(QV_BOOT_OPTIONS_VARIABLE_NAME, &gQvVendorGuid, &attributes, &size, &options))) {
    return FALSE;
  }
  return options.UsbBoot != 0;
}

}  // namespace

BOOLEAN EFIAPI UsbDeviceFilter(VOID *Context1, EFI_USB_INTERFACE_DESCRIPTOR *Interface, VOID *Context2,
                               UINT8 PortNumber) {
  if (Context1 == nullptr || Context2 == nullptr) return TRUE;
  if (Interface != nullptr && Interface->InterfaceClass == kUsbMassStorageClass && !UsbStorageAllowed()) {
    return FALSE;
  }
  const UINT8 redirection_port = RedirectionPort();
  if (redirection_port != 0 && PortNumber == redirection_port) {
    AmtRefresh();
    if (!AmtPolicyQuery(AMT_POLICY_QUERY_REDIRECTION)) return FALSE;
    IgnoreStatus(PcdSetBool(PCD_TOKEN_USB_REDIRECTION_PORT, TRUE));
    return TRUE;
  }
  IgnoreStatus(PcdSetBool(PCD_TOKEN_USB_REDIRECTION_PORT, FALSE));
  return TRUE;
}
