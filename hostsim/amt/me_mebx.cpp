#include "hostsim/amt/me_mebx.h"

#include "hostsim/core/events.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/config/node.h"

namespace hostsim {

MebxModel::MebxModel(Platform &platform, EFI_STATUS prepare_status, EFI_STATUS launch_status)
    : Component(platform), prepare_status_(prepare_status), launch_status_(launch_status) {
  protocol_.PrepareManagementApplication = &Prepare;
  protocol_.Launch = &Launch;
}

void MebxModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gMebxProtocolGuid, &protocol_}}, "MEBx", "the MEBx protocol");
}

EFI_STATUS EFIAPI MebxModel::Prepare() {
  auto *model = Platform::Current().Find<MebxModel>();
  if (model == nullptr) return EFI_DEVICE_ERROR;
  ++model->prepares_;
  model->platform_.GetTrace().Add("me", "MEBx prepare management application (slot 0) -> " +
                                            StatusName(model->prepare_status_));
  return model->prepare_status_;
}

EFI_STATUS EFIAPI MebxModel::Launch() {
  auto *model = Platform::Current().Find<MebxModel>();
  if (model == nullptr) return EFI_DEVICE_ERROR;
  ++model->launches_;
  // Read inside the callback, so it is the level the caller launched at. Without an Events
  // component the previous value stays, 0 at first.
  if (auto *events = model->platform_.Find<Events>()) model->launch_tpl_ = events->CurrentTpl();
  model->platform_.GetTrace().Add("me", "MEBx launch (slot 5) -> " + StatusName(model->launch_status_));
  return model->launch_status_;
}

}  // namespace hostsim
