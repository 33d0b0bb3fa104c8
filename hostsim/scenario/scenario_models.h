// The platform half of a scenario: each member of "platform" and each
// device kind is handled by one model entry. Adding a model is one file with
// its Configure function and one line in the table of scenario_models.cpp.
//
// Configure functions are called twice: once with no platform, to validate
// the description before anything runs (throwing ScenarioInvalid), and once
// per boot with the platform to build.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_SCENARIO_MODELS_H
#define AMTBOOT_HOSTSIM_SCENARIO_SCENARIO_MODELS_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/core/variable_store.h"

namespace hostsim {

// What a boot's builder knows besides the description.
struct BuildContext {
  unsigned boot_index = 0;       // 0 for the first boot of a run
  std::string scenario_dir;      // relative file names are taken from here
  // The battery-backed CMOS bank as the previous boot left it (none on the first boot).
  std::optional<std::array<uint8_t, 128>> cmos;
  // The "images" of the description, for devices that hold them.
  std::vector<Node> images;
};

using ConfigureFn = void (*)(const Node &description, Platform *platform, const BuildContext &context);

struct ModelEntry {
  const char *name;      // a member of "platform", or a device "kind"
  ConfigureFn configure;
};

// Members of "platform" (other than "devices"), in the order they are built.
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

class FileTree;
// The volume described by `owner`'s "files" or "host_dir" members, as disks
// and file systems take it (for device models in other files).
std::shared_ptr<FileTree> ScenarioFileTree(const Node &owner, const BuildContext &context);

// A "press_key" action on the console input (validated description).
void PressKey(Platform &platform, const Node &action);

// The firmware volume the driver is loaded from (its Loaded Image's DeviceHandle).
EFI_HANDLE DriverVolume(Platform &platform);

// Validates a whole platform description (throws ScenarioInvalid).
void ValidatePlatform(const Node &platform, const BuildContext &context);
// Builds one boot's platform from a validated description.
void BuildPlatform(Platform &platform, const Node &description, const BuildContext &context);

}  // namespace hostsim

#endif
