// The platform half of a scenario: each member of "platform" and each
// device kind is handled by one model entry. Every model parses its own
// member in its own file (see hostsim/config/build_context.h); this file only
// lists them, in the order they are built, and dispatches the description.
// Adding a model is its Configure function in the model's file and one line
// in a table of scenario_models.cpp.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_SCENARIO_MODELS_H
#define AMTBOOT_HOSTSIM_SCENARIO_SCENARIO_MODELS_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/core/variable_store.h"

namespace hostsim {

// The members of "platform" (other than "devices") that the components every
// platform has do not take, in the order they are applied.
const std::vector<ModelEntry> &PlatformMembers();
// Device kinds of "platform/devices/N/kind".
const std::vector<ModelEntry> &DeviceKinds();

// The platform's own variables, created on every boot after the machine
// has put the kept non-volatile store in place: the description's volatile
// variables, and the read-only marks.
class PlatformVariables : public Component {
 public:
  PlatformVariables(Platform &platform, std::vector<VariableRecord> records, std::vector<VariableRecord> read_only);
  void Start() override;

 private:
  std::vector<VariableRecord> records_;
  std::vector<VariableRecord> read_only_;
};

// Validates a whole platform description (throws ScenarioInvalid).
void ValidatePlatform(const Node &platform, const BuildContext &context);
// Builds one boot's platform from a validated description.
void BuildPlatform(Platform &platform, const Node &description, const BuildContext &context);

}  // namespace hostsim

#endif
