#include "hostsim/amt/me_unlock_policy.h"

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

MeUnlockPolicyModel::MeUnlockPolicyModel(Platform &platform, bool allowed) : Component(platform), allowed_(allowed) {
  // Filled in before Start hands out the address of protocol_, which is a member and so must
  // outlive its use by callers.
  protocol_.UnlockAllowed = &UnlockAllowedThunk;
}

void MeUnlockPolicyModel::Start() {
  InstallAndLabel(platform_, &handle_, {{&gMeUnlockPolicyProtocolGuid, &protocol_}}, "ME unlock policy", "the ME unlock policy protocol");
}

BOOLEAN EFIAPI MeUnlockPolicyModel::UnlockAllowedThunk() {
  Platform &platform = Platform::Current();
  MeUnlockPolicyModel *self = platform.Find<MeUnlockPolicyModel>();
  if (self == nullptr) return FALSE;
  ++self->calls_;
  platform.GetTrace().Add("me", std::string("ME unlock policy -> ") + (self->allowed_ ? "TRUE" : "FALSE"),
                          {{"allowed", self->allowed_}});
  // allowed_ is read at each call, so SetAllowed affects later answers even after installation.
  return self->allowed_ ? TRUE : FALSE;
}

void ConfigureMeUnlockPolicy(const Node &node, Platform *platform, const BuildContext &) {
  // The description is read before the null platform test, so a validation pass still reports bad
  // members.
  node.OnlyKeys({"allowed"});
  const bool allowed = node.Bool("allowed", false);
  if (platform != nullptr) platform->Add<MeUnlockPolicyModel>(allowed);
}

}  // namespace hostsim
