// The ME-ready notification: another component installs the protocol
// gMeReadyNotifyProtocolGuid (a NULL interface on a new handle) when the ME
// is ready, at a virtual time the description gives. Its installation is
// the moment the driver stops the running ASF watchdog.
//
// Trace: the protocol database's install line, and category "amt":
// "ME ready: notification protocol installed".
#ifndef AMTBOOT_HOSTSIM_AMT_ME_READY_NOTIFY_H
#define AMTBOOT_HOSTSIM_AMT_ME_READY_NOTIFY_H

#include <cstdint>

#include "hostsim/core/platform.h"

namespace hostsim {

class MeReadyNotifyModel : public Component {
 public:
  // Installed when the component starts (at_us 0) or when the virtual clock
  // reaches at_us.
  MeReadyNotifyModel(Platform &platform, uint64_t at_us);
  void Start() override;
  // Installs it now (a test's or action's doing). Once per boot.
  void Install();
  EFI_HANDLE Handle() const { return handle_; }

 private:
  uint64_t at_us_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace hostsim

#endif
