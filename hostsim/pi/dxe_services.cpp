#include "hostsim/pi/dxe_services.h"

#include <string>

namespace hostsim {

namespace {

// DXE services receive no This pointer, so the running platform has to be fetched through
// Platform::Current(). The trace names the service, which shows what the code under test tried to
// use.
EFI_STATUS NotModelled(const char *service) {
  Platform::Current().GetTrace().Add("dxe", std::string("DXE services ") + service + ": not modelled, EFI_UNSUPPORTED",
                                     {{"service", service}});
  return EFI_UNSUPPORTED;
}

// The stubs leave their parameters unnamed because they read none of them. Output pointers are not
// written either, so after one of these calls a caller has only the status to go by.
EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return NotModelled("AddMemorySpace");
}
EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                                      EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  return NotModelled("AllocateMemorySpace");
}
EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) { return NotModelled("FreeMemorySpace"); }
EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) { return NotModelled("RemoveMemorySpace"); }
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *) {
  return NotModelled("GetMemorySpaceDescriptor");
}
EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return NotModelled("SetMemorySpaceAttributes");
}
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **) {
  return NotModelled("GetMemorySpaceMap");
}
EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) { return NotModelled("AddIoSpace"); }
EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS *,
                                  EFI_HANDLE, EFI_HANDLE) {
  return NotModelled("AllocateIoSpace");
}
EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) { return NotModelled("FreeIoSpace"); }
EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) { return NotModelled("RemoveIoSpace"); }
EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR *) {
  return NotModelled("GetIoSpaceDescriptor");
}
EFI_STATUS EFIAPI GetIoSpaceMap(UINTN *, EFI_GCD_IO_SPACE_DESCRIPTOR **) { return NotModelled("GetIoSpaceMap"); }
// Bridges from the plain function pointer in the table to the DxeServices component of the current
// platform.
EFI_STATUS EFIAPI DispatchThunk() { return Platform::Current().Get<DxeServices>().Dispatch(); }
EFI_STATUS EFIAPI Schedule(EFI_HANDLE, const EFI_GUID *) { return NotModelled("Schedule"); }
EFI_STATUS EFIAPI Trust(EFI_HANDLE, const EFI_GUID *) { return NotModelled("Trust"); }
EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID *, UINTN, EFI_HANDLE *) {
  return NotModelled("ProcessFirmwareVolume");
}
EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return NotModelled("SetMemorySpaceCapabilities");
}

}  // namespace

DxeServices::DxeServices(Platform &platform)
    : Component(platform),
      table_(platform.GetFirmwareMemory().Make<EFI_DXE_SERVICES>(FirmwareMemory::Range::BootServicesData)) {
  table_->Hdr.Signature = DXE_SERVICES_SIGNATURE;
  table_->Hdr.Revision = DXE_SERVICES_REVISION;
  table_->Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  table_->AddMemorySpace = &AddMemorySpace;
  table_->AllocateMemorySpace = &AllocateMemorySpace;
  table_->FreeMemorySpace = &FreeMemorySpace;
  table_->RemoveMemorySpace = &RemoveMemorySpace;
  table_->GetMemorySpaceDescriptor = &GetMemorySpaceDescriptor;
  table_->SetMemorySpaceAttributes = &SetMemorySpaceAttributes;
  table_->GetMemorySpaceMap = &GetMemorySpaceMap;
  table_->AddIoSpace = &AddIoSpace;
  table_->AllocateIoSpace = &AllocateIoSpace;
  table_->FreeIoSpace = &FreeIoSpace;
  table_->RemoveIoSpace = &RemoveIoSpace;
  table_->GetIoSpaceDescriptor = &GetIoSpaceDescriptor;
  table_->GetIoSpaceMap = &GetIoSpaceMap;
  table_->Dispatch = &DispatchThunk;
  table_->Schedule = &Schedule;
  table_->Trust = &Trust;
  table_->ProcessFirmwareVolume = &ProcessFirmwareVolume;
  table_->SetMemorySpaceCapabilities = &SetMemorySpaceCapabilities;
}

void DxeServices::Start() {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  table_->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  if (!EFI_ERROR(bs->CalculateCrc32(table_, table_->Hdr.HeaderSize, &crc))) table_->Hdr.CRC32 = crc;
  if (EFI_ERROR(bs->InstallConfigurationTable(&gEfiDxeServicesTableGuid, table_)))
    platform_.ReportDefect(DefectKind::Other, "DXE services table could not be installed as a configuration table");
}

EFI_STATUS DxeServices::Dispatch() {
  EFI_STATUS status;
  std::string detail;
  // Catches a Dispatch call made from within a running one, for example by a driver that the step
  // starts. It is refused without running the step again, but still recorded below.
  if (running_) {
    status = EFI_ALREADY_STARTED;
    detail = "EFI_ALREADY_STARTED (the dispatcher is running)";
  } else {
    DispatcherScope scope(*this);
    // The step receives a call number starting at 1: with two calls recorded it gets 3. Refused
    // calls take up a number too. Without a step there is nothing to dispatch, and the answer is
    // EFI_NOT_FOUND.
    bool ran = step_ ? step_(static_cast<unsigned>(calls_.size()) + 1) : false;
    status = ran ? EFI_SUCCESS : EFI_NOT_FOUND;
    detail = ran ? "EFI_SUCCESS (drivers dispatched)" : "EFI_NOT_FOUND (nothing to dispatch)";
  }
  // Recorded on completion, so the time is that of the end of the call, and a nested call stands
  // before the one that contains it.
  calls_.push_back(DispatchCall{platform_.GetClock().NowUs(), status});
  platform_.GetTrace().Add("dxe", "Dispatch: " + detail,
                           {{"service", "Dispatch"}, {"call", calls_.size()}, {"status", status}});
  return status;
}

}  // namespace hostsim
