#include "hostsim/amt/mebx_readiness.h"

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"
#include "platform/amt/mebx.h"

namespace hostsim {

MebxReadiness::MebxReadiness(Platform &platform, When when, uint64_t at_us)
    : Component(platform), when_(when), at_us_(at_us) {}

void MebxReadiness::Start() {
  if (when_ == When::AtStart) {
    Install();
    return;
  }
  // Manual stops here with timer_ still null, leaving Finish nothing to close.
  if (when_ != When::AtTime) return;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (EFI_ERROR(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &TimerFired, this, &timer_))) {
    platform_.ReportDefect(DefectKind::Other, "MEBx readiness could not create its timer event");
    timer_ = nullptr;
    return;
  }
  const uint64_t now = platform_.GetClock().NowUs();
  // SetTimer counts in 100 ns units: a target of 250000 us seen at 100000 us gives 1500000. A time
  // already reached gives 0 instead of wrapping the unsigned subtraction.
  const uint64_t delay_100ns = at_us_ > now ? (at_us_ - now) * 10 : 0;
  bs->SetTimer(timer_, TimerRelative, delay_100ns);
}

void MebxReadiness::Finish(bool ended_by_reset) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  if (timer_ != nullptr && bs->CloseEvent != nullptr) bs->CloseEvent(timer_);
  timer_ = nullptr;
}

void MebxReadiness::Install() {
  if (handle_ != nullptr) {
    platform_.ReportDefect(DefectKind::Other, "MEBx readiness protocol installed twice");
    return;
  }
  platform_.GetTrace().Add("protocol", "MEBx readiness protocol installed");
  InstallAndLabel(platform_, &handle_, {{&gMebxReadinessProtocolGuid, nullptr}}, "MEBx readiness", "MEBx readiness protocol");
}

VOID EFIAPI MebxReadiness::TimerFired(EFI_EVENT Event, VOID *Context) {
  // A one-shot timer (TimerRelative): it fires once; Finish closes it.
  static_cast<MebxReadiness *>(Context)->Install();
}

void ConfigureMebxReadiness(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({"installed_at_us"});
  std::optional<uint64_t> at;
  if (auto a = node.Get("installed_at_us")) at = a->Unsigned();
  if (platform == nullptr) return;
  // An explicit time of 0 still takes the timer path; only a missing member selects AtStart.
  if (at) {
    platform->Add<MebxReadiness>(MebxReadiness::When::AtTime, *at);
  } else {
    platform->Add<MebxReadiness>(MebxReadiness::When::AtStart);
  }
}

}  // namespace hostsim
