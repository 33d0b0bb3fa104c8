// The USB device policy: the USB stack's protocol through which a driver
// registers a filter (slot 2) that decides whether a USB device interface
// may be used. The model keeps the last filter registered; tests and
// scenarios ask it about a device as the USB stack would (CallFilter).
//
// Trace: category "usb": "USB device policy: filter registered", and
// "USB device filter port 3 class 08/06/50 -> admitted".
#ifndef AMTBOOT_HOSTSIM_AMT_AMT_USB_DEVICE_POLICY_H
#define AMTBOOT_HOSTSIM_AMT_AMT_USB_DEVICE_POLICY_H

#include <cstdint>
#include <optional>

#include "hostsim/core/platform.h"
#include "platform/amt/usb_device_policy.h"

namespace hostsim {

class UsbDevicePolicyModel : public Component {
 public:
  explicit UsbDevicePolicyModel(Platform &platform);
  void Start() override;

  USB_DEVICE_FILTER Filter() const { return filter_; }
  uint64_t Registrations() const { return registrations_; }
  // Asks the registered filter about a device on Port (nullopt without a
  // filter). A null interface descriptor is passed when Interface is nullopt.
  std::optional<bool> CallFilter(uint8_t port, std::optional<EFI_USB_INTERFACE_DESCRIPTOR> interface);

 private:
  static EFI_STATUS EFIAPI RegisterFilter(USB_DEVICE_FILTER Filter);

  UsbDevicePolicyProtocol protocol_{};
  EFI_HANDLE handle_ = nullptr;
  USB_DEVICE_FILTER filter_ = nullptr;
  uint64_t registrations_ = 0;
  // Stand-ins for the USB stack's own contexts, which a filter only tests for null.
  uint64_t context1_ = 0x5553421;
  uint64_t context2_ = 0x5553422;
};

}  // namespace hostsim

#endif
