// The network-boot hook {D712FB9D-82CC-446A-82A7-0D88784F5D42}: a platform
// routine run before a network option boots. Calls are counted and traced;
// the hook answers with a configured status (EFI_SUCCESS by default).
//
// Scenario member "network_boot_hook": {"status": "EFI_SUCCESS"}; absent,
// the platform has none.
#ifndef AMTBOOT_HOSTSIM_AGENTS_NETWORK_BOOT_HOOK_H
#define AMTBOOT_HOSTSIM_AGENTS_NETWORK_BOOT_HOOK_H

#include <cstdint>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/amt/network_boot_hook.h"

namespace hostsim {

struct BuildContext;

class NetworkBootHook : public Component {
 public:
  explicit NetworkBootHook(Platform &platform, EFI_STATUS answer = EFI_SUCCESS);
  void Start() override;

  // The virtual times of the calls, in order.
  const std::vector<uint64_t> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI BeforeNetworkBootThunk();

  NetworkBootHookProtocol protocol_{};
  EFI_STATUS answer_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<uint64_t> calls_;
};

void ConfigureNetworkBootHook(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
