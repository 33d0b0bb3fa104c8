#include "hostsim/agents/network_boot_hook.h"

#include "hostsim/core/protocol_db.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

NetworkBootHook::NetworkBootHook(Platform &platform, EFI_STATUS answer) : Component(platform), answer_(answer) {
  protocol_.BeforeNetworkBoot = &BeforeNetworkBootThunk;
}

void NetworkBootHook::Start() {
  InstallAndLabel(platform_, &handle_, {{&gNetworkBootHookProtocolGuid, &protocol_}}, "network-boot hook", "the network-boot hook");
}

EFI_STATUS EFIAPI NetworkBootHook::BeforeNetworkBootThunk() {
  Platform &platform = Platform::Current();
  NetworkBootHook *self = platform.Find<NetworkBootHook>();
  if (self == nullptr) return EFI_UNSUPPORTED;
  // The call is recorded and traced whatever the answer is, so a hook configured to fail still
  // shows that it was reached.
  self->calls_.push_back(platform.GetClock().NowUs());
  platform.GetTrace().Add("boot", "network-boot hook called");
  return self->answer_;
}

void ConfigureNetworkBootHook(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({"status"});
  EFI_STATUS answer = EFI_SUCCESS;
  // Without a "status" member the answer stays EFI_SUCCESS. The status is parsed even when there
  // is no platform to add the hook to.
  if (auto s = node.Get("status")) answer = s->Status();
  if (platform != nullptr) platform->Add<NetworkBootHook>(answer);
}

}  // namespace hostsim
