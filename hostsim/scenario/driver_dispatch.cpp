#include "hostsim/scenario/driver_dispatch.h"

#include <cstring>
#include <optional>
#include <string>

#include "hostsim/images/images.h"
#include "hostsim/pi/dxe_services.h"

namespace hostsim {

namespace {

// Runs start() with the DXE dispatcher marked running (when the platform
// has DXE services).
template <typename F>
EFI_STATUS WhileDispatching(Platform &platform, F &&start) {
  std::optional<DxeServices::DispatcherScope> dispatching;
  if (auto *dxe = platform.Find<DxeServices>()) dispatching.emplace(*dxe);
  return start();
}

}  // namespace

FirmwareVolume &AddDriverFile(Platform &platform, FirmwareVolume::File file) {
  FirmwareVolume *fv = FirmwareVolume::DriverVolume(platform);
  if (fv == nullptr) {
    FirmwareVolume::Config config;
    config.name = "dxe";
    config.fv_name = kDxeVolumeGuid;
    config.driver_volume = true;
    fv = &platform.Add<FirmwareVolume>(std::move(config));
  }
  file.name = kAmtBootDriverFileGuid;
  for (const FvSection &s : file.sections) {
    if (s.type != EFI_SECTION_PE32) continue;
    platform.Get<Images>().Register("AmtBootDxe", s.data, &RunEntryPoint);
    break;
  }
  fv->AddFile(std::move(file));
  return *fv;
}

FirmwareVolume::File DriverFileOfImage(const std::vector<uint8_t> &image) {
  FirmwareVolume::File file;
  file.type = EFI_FV_FILETYPE_DRIVER;
  const std::u16string name = u"AmtBootDxe";
  std::vector<uint8_t> ui((name.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(ui.data(), name.data(), name.size() * sizeof(char16_t));
  file.sections = {FvSection{EFI_SECTION_PE32, image}, FvSection{EFI_SECTION_USER_INTERFACE, std::move(ui)}};
  return file;
}

EFI_HANDLE DriverVolume(Platform &platform) {
  FirmwareVolume *fv = FirmwareVolume::DriverVolume(platform);
  return fv ? fv->Handle() : nullptr;
}

EFI_STATUS DispatchDriver(Platform &platform, EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE volume, EFI_HANDLE *handle) {
  return WhileDispatching(
      platform, [&] { return platform.Get<Images>().StartDriver(entry, volume, kAmtBootDriverFileGuid, handle); });
}

EFI_STATUS DispatchDriverFile(Platform &platform, EFI_HANDLE volume, EFI_HANDLE *handle) {
  return WhileDispatching(
      platform, [&] { return platform.Get<Images>().StartDriverFile(volume, kAmtBootDriverFileGuid, handle); });
}

}  // namespace hostsim
