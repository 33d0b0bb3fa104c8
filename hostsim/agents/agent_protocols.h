// Protocols that other firmware agents installed before this driver runs:
// each one a marker with a NULL interface on a new handle of its own, as a
// driver dispatched earlier would leave it. Installed when the component
// starts; trace category "protocol" carries the installs. When the boot
// ends, one line per GUID tells on how many handles it is then installed
// ("agent protocol RequestMarker: on 1 handle at the end of the boot"), so a
// scenario sees whether anyone installed it again.
//
// Scenario member "protocols": [{"guid": "43B3C11F-2B67-4261-AE45-7B81D2310067"}, ...]
#ifndef AMTBOOT_HOSTSIM_AGENTS_AGENT_PROTOCOLS_H
#define AMTBOOT_HOSTSIM_AGENTS_AGENT_PROTOCOLS_H

#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

struct BuildContext;

class AgentProtocols : public Component {
 public:
  AgentProtocols(Platform &platform, std::vector<EFI_GUID> guids);
  void Start() override;
  void Finish(bool ended_by_reset) override;
  // The handles, in the order of the GUIDs (after Start).
  const std::vector<EFI_HANDLE> &Handles() const { return handles_; }

 private:
  std::vector<EFI_GUID> guids_;
  std::vector<EFI_HANDLE> handles_;
};

void ConfigureAgentProtocols(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
