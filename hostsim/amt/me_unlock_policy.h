// The ME unlock policy protocol {7EC26682-7FBC-4E1B-A2FD-8F9131AFE42E}: the
// platform component that decides whether an ME security override (the
// HDA_SDO jumper) is allowed on this machine. Its first operation takes no
// arguments and answers a BOOLEAN; every call is counted and traced
// ("ME unlock policy -> TRUE", category "me").
//
// Scenario member "me_unlock_policy": {"allowed": true}; absent, the
// platform has no such protocol.
#ifndef AMTBOOT_HOSTSIM_AMT_ME_UNLOCK_POLICY_H
#define AMTBOOT_HOSTSIM_AMT_ME_UNLOCK_POLICY_H

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/amt/me_unlock_policy.h"

namespace hostsim {

struct BuildContext;

class MeUnlockPolicyModel : public Component {
 public:
  MeUnlockPolicyModel(Platform &platform, bool allowed);
  void Start() override;

  bool Allowed() const { return allowed_; }
  void SetAllowed(bool allowed) { allowed_ = allowed; }
  unsigned Calls() const { return calls_; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  static BOOLEAN EFIAPI UnlockAllowedThunk();

  MeUnlockPolicyProtocol protocol_{};
  bool allowed_;
  unsigned calls_ = 0;
  EFI_HANDLE handle_ = nullptr;
};

void ConfigureMeUnlockPolicy(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
