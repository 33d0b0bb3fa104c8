#include "hostsim/amt/me_ready_notify.h"

#include "hostsim/core/events.h"
#include "hostsim/core/protocol_db.h"
#include "platform/amt/markers.h"

namespace hostsim {

MeReadyNotifyModel::MeReadyNotifyModel(Platform &platform, uint64_t at_us) : Component(platform), at_us_(at_us) {}

void MeReadyNotifyModel::Start() {
  if (at_us_ == 0) {
    Install();
    return;
  }
  platform_.Get<Events>().ScheduleAt(at_us_, "ME ready", [this] { Install(); });
}

void MeReadyNotifyModel::Install() {
  if (handle_ != nullptr) return;
  platform_.GetTrace().Add("amt", "ME ready: notification protocol installed");
  if (!InstallAndLabel(platform_, &handle_, {{&gMeReadyNotifyProtocolGuid, nullptr}}, "ME ready", "the ME-ready protocol"))
    handle_ = nullptr;
}

}  // namespace hostsim
