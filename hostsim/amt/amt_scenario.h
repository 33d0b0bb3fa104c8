// The ME/AMT platform of a scenario: platform member "amt" builds the AMT
// policy, the ASF boot options, the ME interface, the MEBx, the AMT
// configuration block table, the AMT and ME platform data hand-off blocks,
// the ME setup data, the platform mode, the USB device policy, the ME-ready
// notification and PCI functions with PCI I/O. A component that is not
// described is absent. See docs/scenario-format.md.
#ifndef AMTBOOT_HOSTSIM_AMT_AMT_SCENARIO_H
#define AMTBOOT_HOSTSIM_AMT_AMT_SCENARIO_H

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

struct BuildContext;

void ConfigureAmt(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
