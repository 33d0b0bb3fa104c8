// The platform mode protocol: its first operation stores the platform's
// current mode into the caller's 32-bit value and returns its status (on a
// failure the value is left as the caller preset it).
//
// Trace: category "amt": "platform mode -> 1".
#ifndef AMTBOOT_HOSTSIM_AMT_AMT_PLATFORM_MODE_H
#define AMTBOOT_HOSTSIM_AMT_AMT_PLATFORM_MODE_H

#include <cstdint>

#include "hostsim/core/platform.h"
#include "platform/amt/platform_mode.h"

namespace hostsim {

class PlatformModeModel : public Component {
 public:
  PlatformModeModel(Platform &platform, uint32_t mode, EFI_STATUS status = EFI_SUCCESS);
  void Start() override;
  uint64_t Queries() const { return queries_; }

 private:
  static EFI_STATUS EFIAPI GetMode(UINT32 *Mode);

  uint32_t mode_;
  EFI_STATUS status_;
  PlatformModeProtocol protocol_{};
  EFI_HANDLE handle_ = nullptr;
  uint64_t queries_ = 0;
};

}  // namespace hostsim

#endif
