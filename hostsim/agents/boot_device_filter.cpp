#include "hostsim/agents/boot_device_filter.h"

#include <cstring>

#include "hostsim/core/path_bytes.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/protocol_db.h"

namespace hostsim {

BootDeviceFilter::BootDeviceFilter(Platform &platform, Config config)
    : Component(platform), config_(std::move(config)) {
  protocol_.Filter = &Filter;
}

void BootDeviceFilter::Start() {
  InstallAndLabel(platform_, &handle_, {{&gBootDeviceFilterProtocolGuid, &protocol_}}, "boot device filter",
                  "boot device filter");
}

EFI_STATUS EFIAPI BootDeviceFilter::Filter(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN *Include) {
  Platform &platform = Platform::Current();
  BootDeviceFilter *self = platform.Find<BootDeviceFilter>();
  if (self == nullptr) {
    platform.ReportDefect(DefectKind::Other, "boot device filter called without its component");
    return EFI_UNSUPPORTED;
  }
  if (DevicePath == nullptr || Include == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "boot device filter called with a null argument");
    return EFI_INVALID_PARAMETER;
  }
  // A size of 0 marks a path that could not be measured within 0x10000 bytes; it is then not
  // turned into text, only noted as invalid.
  const size_t size = path_bytes::Size(DevicePath, 0x10000);
  std::string text = size == 0 ? "(invalid path)" : DevicePathToText(DevicePath, size);
  // Keeps the value the caller passed in, so it must run before *Include is written below.
  self->calls_.push_back({text, *Include != FALSE});
  platform.GetTrace().Add("protocol", "boot device filter asked about " + text);
  // Returns with *Include untouched, even for an excluded path.
  if (EFI_ERROR(self->config_.status)) return self->config_.status;
  for (const auto &excluded : self->config_.excluded) {
    // Whole paths are compared byte for byte, so a longer path that merely starts with an excluded
    // one does not match.
    if (excluded.size() == size && std::memcmp(excluded.data(), DevicePath, size) == 0) {
      *Include = FALSE;
      return EFI_SUCCESS;
    }
  }
  // With the flag set, the caller's own value stands: a caller that passed FALSE still reads FALSE
  // for a device that is not excluded.
  if (!self->config_.leaves_included_untouched) *Include = TRUE;
  return EFI_SUCCESS;
}

void ConfigureBootDeviceFilter(const Node &n, Platform *p, const BuildContext &) {
  n.OnlyKeys({"exclude", "status", "leaves_included_untouched"});
  BootDeviceFilter::Config config;
  if (auto exclude = n.Get("exclude"))
    for (const Node &path : exclude->Items()) config.excluded.push_back(path.DevicePath());
  if (auto status = n.Get("status")) config.status = status->Status();
  config.leaves_included_untouched = n.Bool("leaves_included_untouched", false);
  if (p) p->Add<BootDeviceFilter>(std::move(config));
}

}  // namespace hostsim
