// The platform state protocol {1759F9A6-8B86-42FB-BCBF-EA9871BFAE49}: a
// 32-bit state of the platform (2 while a disk with a BitLocker volume
// boots). Get stores the state, Set installs the given one; both are traced
// and every Set is recorded. Get can be made to fail (EFI_DEVICE_ERROR, the
// value untouched) to model a platform that cannot tell its state. A null
// pointer is a defect of the caller (EFI_INVALID_PARAMETER).
//
// Scenario member "platform_state": {"state": 0, "get_fails": false};
// absent, the platform has none.
#ifndef AMTBOOT_HOSTSIM_AGENTS_PLATFORM_STATE_H
#define AMTBOOT_HOSTSIM_AGENTS_PLATFORM_STATE_H

#include <cstdint>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/amt/platform_state.h"

namespace hostsim {

struct BuildContext;

class PlatformState : public Component {
 public:
  PlatformState(Platform &platform, UINT32 state = 0, bool get_fails = false);
  void Start() override;

  UINT32 State() const { return state_; }
  // Every state installed by Set, in order.
  const std::vector<UINT32> &Sets() const { return sets_; }
  unsigned Gets() const { return gets_; }

 private:
  static EFI_STATUS EFIAPI GetStateThunk(UINT32 *State);
  static EFI_STATUS EFIAPI SetStateThunk(UINT32 *State);

  PlatformStateProtocol protocol_{};
  UINT32 state_;
  bool get_fails_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<UINT32> sets_;
  unsigned gets_ = 0;
};

void ConfigurePlatformState(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
