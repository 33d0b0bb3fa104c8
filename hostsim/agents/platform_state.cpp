#include "hostsim/agents/platform_state.h"

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

PlatformState::PlatformState(Platform &platform, UINT32 state, bool get_fails)
    : Component(platform), state_(state), get_fails_(get_fails) {
  protocol_.GetState = &GetStateThunk;
  protocol_.SetState = &SetStateThunk;
}

void PlatformState::Start() {
  InstallAndLabel(platform_, &handle_, {{&gPlatformStateProtocolGuid, &protocol_}}, "platform state", "the platform state protocol");
}

EFI_STATUS EFIAPI PlatformState::GetStateThunk(UINT32 *State) {
  Platform &platform = Platform::Current();
  PlatformState *self = platform.Find<PlatformState>();
  if (self == nullptr) return EFI_UNSUPPORTED;
  if (State == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "platform state get with a null pointer");
    return EFI_INVALID_PARAMETER;
  }
  // Counted before the get_fails_ check, so Gets() includes calls that end in EFI_DEVICE_ERROR. A
  // call with a null pointer has already returned and is not counted.
  ++self->gets_;
  if (self->get_fails_) {
    platform.GetTrace().Add("boot", "platform state get failed");
    return EFI_DEVICE_ERROR;
  }
  *State = self->state_;
  platform.GetTrace().Add("boot", "platform state get: " + std::to_string(self->state_));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformState::SetStateThunk(UINT32 *State) {
  Platform &platform = Platform::Current();
  PlatformState *self = platform.Find<PlatformState>();
  if (self == nullptr) return EFI_UNSUPPORTED;
  if (State == nullptr) {
    platform.ReportDefect(DefectKind::InvalidArgument, "platform state set with a null pointer");
    return EFI_INVALID_PARAMETER;
  }
  // get_fails_ plays no part here, so sets still work on a platform whose gets fail. sets_ keeps
  // repeats: setting 2, 2 and 0 leaves {2, 2, 0} with state_ at 0.
  self->state_ = *State;
  self->sets_.push_back(*State);
  platform.GetTrace().Add("boot", "platform state set to " + std::to_string(*State), {{"state", *State}});
  return EFI_SUCCESS;
}

void ConfigurePlatformState(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({"state", "get_fails"});
  const UINT32 state = static_cast<UINT32>(node.Unsigned("state", 0, 0xFFFFFFFFu));
  const bool get_fails = node.Bool("get_fails", false);
  // The node has been read in full by now, so a null platform gives a pass over the description
  // that adds no component.
  if (platform != nullptr) platform->Add<PlatformState>(state, get_fails);
}

}  // namespace hostsim
