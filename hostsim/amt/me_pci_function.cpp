#include "hostsim/amt/me_pci_function.h"

#include <string>

#include "hostsim/text/device_path_text.h"
#include "hostsim/core/not_modelled.h"
#include "hostsim/core/protocol_db.h"
#include "platform/device_path.h"

namespace hostsim {

namespace {

// Members other than GetLocation: a defect and EFI_UNSUPPORTED
// (hostsim/core/not_modelled.h).
constexpr char kNotModelled[] = "PCI I/O member not modelled by the ME PCI function model";

}  // namespace

MePciFunctions::MePciFunctions(Platform &platform, std::vector<Function> functions) : Component(platform) {
  for (const Function &f : functions) {
    // Each instance is allocated by itself, so its protocol address stays the same while the
    // vector grows; both the installed interface and Lookup depend on that.
    auto instance = std::make_unique<Instance>();
    EFI_PCI_IO_PROTOCOL &p = instance->Protocol;
    p = EFI_PCI_IO_PROTOCOL{};
    // The stubs fill the table first and GetLocation is set afterwards; the other way round its
    // stub would replace it.
    StubPciIo<kNotModelled>(p);
    p.GetLocation = &GetLocation;
    instance->Location = f;
    std::string error;
    std::string text = "PciRoot(0x0)/";
    // Bus 0 with device 22, function 0 gives "PciRoot(0x0)/Pci(22,0)"; the same function on bus 10
    // gets "Pci(0x1C,2)/" in between, as 10 % 8 is 2.
    if (f.bus != 0) text += "Pci(0x1C," + std::to_string(f.bus % 8) + ")/";
    text += "Pci(" + std::to_string(f.device) + "," + std::to_string(f.function) + ")";
    auto path = DevicePathFromText(text, &error);
    if (path) instance->Path = *path;
    instances_.push_back(std::move(instance));
  }
}

void MePciFunctions::Start() {
  for (auto &instance : instances_) {
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
        &handle, &gEfiDevicePathProtocolGuid, instance->Path.data(), &gEfiPciIoProtocolGuid, &instance->Protocol,
        nullptr);
    if (!LabelInstalled(platform_, status, handle,
                        "PCI function " + std::to_string(instance->Location.device) + "." +
                            std::to_string(instance->Location.function),
                        "a PCI function"))
      continue;
    handles_.push_back(handle);
  }
}

const MePciFunctions::Instance *MePciFunctions::Lookup(const EFI_PCI_IO_PROTOCOL *This) const {
  // Compares addresses only, so an unknown pointer is never read through.
  for (const auto &instance : instances_)
    if (&instance->Protocol == This) return instance.get();
  return nullptr;
}

EFI_STATUS EFIAPI MePciFunctions::GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                              UINTN *Function) {
  Platform &platform = Platform::Current();
  auto *model = platform.Find<MePciFunctions>();
  const Instance *instance = model ? model->Lookup(This) : nullptr;
  if (instance == nullptr || !Segment || !Bus || !Device || !Function) {
    platform.ReportDefect(DefectKind::InvalidArgument, "PCI I/O GetLocation with a bad interface or a null pointer");
    return EFI_INVALID_PARAMETER;
  }
  // A configured error leaves all four outputs unwritten.
  if (EFI_ERROR(instance->Location.location_status)) return instance->Location.location_status;
  *Segment = 0;
  *Bus = instance->Location.bus;
  *Device = instance->Location.device;
  *Function = instance->Location.function;
  return EFI_SUCCESS;
}

}  // namespace hostsim
