#include "hostsim/amt/amt_platform_mode.h"

#include <string>

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/node.h"

namespace hostsim {

PlatformModeModel::PlatformModeModel(Platform &platform, uint32_t mode, EFI_STATUS status)
    : Component(platform), mode_(mode), status_(status) {
  protocol_.GetMode = &GetMode;
}

void PlatformModeModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gPlatformModeProtocolGuid, &protocol_}}, "platform mode", "the platform mode protocol");
}

EFI_STATUS EFIAPI PlatformModeModel::GetMode(UINT32 *Mode) {
  Platform &platform = Platform::Current();
  auto *model = platform.Find<PlatformModeModel>();
  if (model == nullptr) return EFI_DEVICE_ERROR;
  // Counted ahead of the checks below, so Queries() includes calls with a null pointer and calls
  // that return the preset failure.
  ++model->queries_;
  if (Mode == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "platform mode query without a value pointer");
    return EFI_INVALID_PARAMETER;
  }
  // Tested before the store, which is what leaves the caller's value untouched on a failure.
  if (EFI_ERROR(model->status_)) {
    platform.GetTrace().Add("amt", "platform mode -> " + StatusName(model->status_));
    return model->status_;
  }
  *Mode = model->mode_;
  platform.GetTrace().Add("amt", "platform mode -> " + std::to_string(model->mode_));
  return EFI_SUCCESS;
}

}  // namespace hostsim
