// The MEBx readiness protocol {2C9BCC51-3E9D-4EFE-9BC3-E5823DE6F6C0}: the
// component behind the MEBx installs it, with a NULL interface on a new
// handle, once the MEBx may be launched. Only its presence and the moment
// of its installation mean anything.
//
// Installed when the platform starts (ready before the driver runs), at a
// virtual time (a timer event at TPL_CALLBACK, as another driver's
// notification would), or by a test with Install(). A second installation
// is refused (the component installs one instance per boot) and is a defect
// of the test that asked for it.
//
// Scenario member "mebx_readiness":
//   {}                           installed before the driver runs
//   {"installed_at_us": 250000}  installed at that virtual time
#ifndef AMTBOOT_HOSTSIM_AMT_MEBX_READINESS_H
#define AMTBOOT_HOSTSIM_AMT_MEBX_READINESS_H

#include <cstdint>
#include <optional>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

struct BuildContext;

class MebxReadiness : public Component {
 public:
  // AtStart: installed when the platform starts; AtTime: at virtual time
  // at_us; Manual: only when a test calls Install().
  enum class When { AtStart, AtTime, Manual };
  MebxReadiness(Platform &platform, When when, uint64_t at_us = 0);
  void Start() override;
  void Finish(bool ended_by_reset) override;

  // Installs the protocol now (notifications registered for it are
  // signalled).
  void Install();
  bool Installed() const { return handle_ != nullptr; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  static VOID EFIAPI TimerFired(EFI_EVENT Event, VOID *Context);

  When when_;
  uint64_t at_us_;
  EFI_EVENT timer_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

void ConfigureMebxReadiness(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
