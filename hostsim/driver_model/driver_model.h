// A device model that behaves as a UEFI driver: it publishes an
// EFI_DRIVER_BINDING_PROTOCOL on its own driver handle, so that
// ConnectController finds it, asks Supported() and calls Start(), where the
// model creates child handles (which a recursive connect then connects in
// turn). Device models derive from this instead of writing the EFIAPI thunks.
#ifndef AMTBOOT_HOSTSIM_DRIVER_MODEL_DRIVER_MODEL_H
#define AMTBOOT_HOSTSIM_DRIVER_MODEL_DRIVER_MODEL_H

#include <string>

#include "hostsim/core/platform.h"
#include "platform/protocols/driver_binding.h"

namespace hostsim {

class DriverModel : public Component {
 public:
  // Installs the binding on a new driver handle when the component starts.
  DriverModel(Platform &platform, std::string name, UINT32 version = 0x10);
  ~DriverModel() override = default;
  void Start() override;

  EFI_HANDLE DriverHandle() const { return binding_.Binding.DriverBindingHandle; }
  const std::string &Name() const { return name_; }

 protected:
  virtual EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) = 0;
  virtual EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) = 0;
  virtual EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
    return EFI_UNSUPPORTED;
  }

 private:
  struct Thunk {
    EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: the interface pointer is the thunk's address
    DriverModel *Owner;
  };
  static EFI_STATUS EFIAPI SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                          EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI StartThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI StopThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                                     EFI_HANDLE *ChildBuffer);

  std::string name_;
  Thunk binding_{};
};

}  // namespace hostsim

#endif
