#include "hostsim/amt/amt_usb_device_policy.h"

#include <cstdio>
#include <string>

#include "hostsim/core/protocol_db.h"

namespace hostsim {

UsbDevicePolicyModel::UsbDevicePolicyModel(Platform &platform) : Component(platform) {
  protocol_.RegisterFilter = &RegisterFilter;
}

void UsbDevicePolicyModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gUsbDevicePolicyProtocolGuid, &protocol_}}, "USB device policy", "the USB device policy");
}

EFI_STATUS EFIAPI UsbDevicePolicyModel::RegisterFilter(USB_DEVICE_FILTER Filter) {
  Platform &platform = Platform::Current();
  auto *model = platform.Find<UsbDevicePolicyModel>();
  if (model == nullptr) return EFI_DEVICE_ERROR;
  // A null filter is refused before anything changes, so an earlier filter and the count stay as
  // they were.
  if (Filter == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "USB device policy: a null filter registered");
    return EFI_INVALID_PARAMETER;
  }
  model->filter_ = Filter;
  ++model->registrations_;
  platform.GetTrace().Add("usb", "USB device policy: filter registered");
  return EFI_SUCCESS;
}

std::optional<bool> UsbDevicePolicyModel::CallFilter(uint8_t port,
                                                     std::optional<EFI_USB_INTERFACE_DESCRIPTOR> interface) {
  // No answer is kept apart from a refusal: nullopt means nobody was asked, false means the filter
  // said no.
  if (filter_ == nullptr) {
    platform_.GetTrace().Add("usb", "USB device filter port " + std::to_string(port) + ": no filter registered");
    return std::nullopt;
  }
  // The filter sees this local copy, which is valid only during the call.
  EFI_USB_INTERFACE_DESCRIPTOR descriptor{};
  if (interface) descriptor = *interface;
  // Any non-zero BOOLEAN counts as admitted.
  bool admitted = filter_(&context1_, interface ? &descriptor : nullptr, &context2_, port) != FALSE;
  char cls[16] = "none";
  if (interface)
    std::snprintf(cls, sizeof cls, "%02X/%02X/%02X", descriptor.InterfaceClass, descriptor.InterfaceSubClass,
                  descriptor.InterfaceProtocol);
  platform_.GetTrace().Add("usb", "USB device filter port " + std::to_string(port) + " class " + cls + " -> " +
                                      (admitted ? "admitted" : "refused"),
                           {{"port", port}, {"admitted", admitted}});
  return admitted;
}

}  // namespace hostsim
