// The ME BIOS extension: MebxProtocol with slot 0 (run before the
// management application is started) and slot 5 (the MEBx launch), each
// answering its configured status. Neither takes arguments.
//
// Trace: category "me": "MEBx launch (slot 5) -> EFI_SUCCESS".
#ifndef AMTBOOT_HOSTSIM_AMT_ME_MEBX_H
#define AMTBOOT_HOSTSIM_AMT_ME_MEBX_H

#include <cstdint>

#include "hostsim/core/platform.h"
#include "platform/amt/mebx.h"

namespace hostsim {

class MebxModel : public Component {
 public:
  MebxModel(Platform &platform, EFI_STATUS prepare_status = EFI_SUCCESS, EFI_STATUS launch_status = EFI_SUCCESS);
  void Start() override;

  uint64_t Prepares() const { return prepares_; }
  uint64_t Launches() const { return launches_; }
  // The TPL at which the last launch ran.
  EFI_TPL LaunchTpl() const { return launch_tpl_; }
  void SetLaunchStatus(EFI_STATUS status) { launch_status_ = status; }

 private:
  static EFI_STATUS EFIAPI Prepare();
  static EFI_STATUS EFIAPI Launch();

  EFI_STATUS prepare_status_;
  EFI_STATUS launch_status_;
  MebxProtocol protocol_{};
  EFI_HANDLE handle_ = nullptr;
  uint64_t prepares_ = 0;
  uint64_t launches_ = 0;
  EFI_TPL launch_tpl_ = 0;
};

}  // namespace hostsim

#endif
