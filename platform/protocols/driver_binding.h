// EFI_DRIVER_BINDING_PROTOCOL: how ConnectController finds drivers for a
// controller.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_DRIVER_BINDING_H
#define AMTBOOT_PLATFORM_PROTOCOLS_DRIVER_BINDING_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

// Describes the three entry points through which the firmware attaches a driver to a controller:
// Supported tests the match, Start takes the controller over, and Stop releases it again. Start is
// meant to follow a successful Supported call on the same controller.
inline constexpr EFI_GUID gEfiDriverBindingProtocolGuid =
    EFI_GUID_INIT(0x18A031AB, 0xB443, 0x4D1A, 0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71);

struct EFI_DRIVER_BINDING_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                        EFI_HANDLE ControllerHandle,
                                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// With NumberOfChildren 0 the driver lets go of the controller itself; otherwise only the listed
// child handles are stopped.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                   UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Among drivers of otherwise equal precedence, the higher Version is tried first.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};

#endif
