/*
 * Connects the C function table of a UEFI driver binding to the virtual methods of a device model.
 * The constructor fills the table and records the owner beside it, and Start publishes it on a new
 * handle. When firmware code calls back, a static thunk casts This to the enclosing Thunk and
 * forwards to its Owner.
 */
#include "hostsim/driver_model/driver_model.h"

#include "hostsim/core/events.h"
#include "hostsim/core/protocol_db.h"

namespace hostsim {

DriverModel::DriverModel(Platform &platform, std::string name, UINT32 version)
    : Component(platform), name_(std::move(name)) {
  binding_.Binding.Supported = &SupportedThunk;
  binding_.Binding.Start = &StartThunk;
  binding_.Binding.Stop = &StopThunk;
  binding_.Binding.Version = version;
  binding_.Owner = this;
}

void DriverModel::Start() {
  // Notifications for the new binding run only once its handles are filled in.
  Events::InternalRaise hold(platform_.Get<Events>(), TPL_NOTIFY);
  EFI_HANDLE handle = nullptr;
  // The interface handed out is the member itself, so the model has to stay at its address while
  // the protocol is installed.
  EFI_STATUS status = platform_.Get<ProtocolDb>().Install(&handle, &gEfiDriverBindingProtocolGuid,
                                                          EFI_NATIVE_INTERFACE, &binding_.Binding);
  if (EFI_ERROR(status)) {
    platform_.ReportDefect(DefectKind::Other, "driver model " + name_ + " could not install its binding");
    return;
  }
  // Filled only after a successful install, so a failed Start leaves DriverHandle() null. Image
  // and binding share the one handle.
  binding_.Binding.ImageHandle = handle;
  binding_.Binding.DriverBindingHandle = handle;
  platform_.Get<ProtocolDb>().SetHandleLabel(handle, name_);
}

EFI_STATUS EFIAPI DriverModel::SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                              EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return reinterpret_cast<Thunk *>(This)->Owner->Supported(Controller, Remaining);
}

EFI_STATUS EFIAPI DriverModel::StartThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                          EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return reinterpret_cast<Thunk *>(This)->Owner->StartController(Controller, Remaining);
}

EFI_STATUS EFIAPI DriverModel::StopThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                                         EFI_HANDLE *ChildBuffer) {
  return reinterpret_cast<Thunk *>(This)->Owner->StopController(Controller, Children, ChildBuffer);
}

}  // namespace hostsim
