// A model's part of a scenario: each member of "platform" and each device
// kind is parsed by its model, in the model's own file, through one
// Configure function; hostsim/scenario/scenario_models.cpp only lists them
// and dispatches the description to them.
//
// Configure functions are called twice: once with no platform, to validate
// the description before anything runs (throwing ScenarioInvalid), and once
// per boot with the platform to build, which they apply their member to.
// The models every platform has (the variables, the system table, HII, the
// console, CMOS, the 8042) build their component in that call, also when the
// description leaves their member out: they get an absent node then
// (Node::IsAbsent) and build the default.
#ifndef AMTBOOT_HOSTSIM_CONFIG_BUILD_CONTEXT_H
#define AMTBOOT_HOSTSIM_CONFIG_BUILD_CONTEXT_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/node.h"

namespace hostsim {

class Platform;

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

// A text member as UCS-2.
std::u16string Wide(const Node &n);
// A file name of the description, relative ones taken from the scenario's
// folder; "media:NAME" is NAME in the folder of images made by
// scripts/make_media.sh, given by AMTBOOT_MEDIA_DIR (amtboot-sim --media DIR
// sets it). A media name is a name inside that folder: one that leads out
// of it, one the folder does not hold, and any when no folder is given are
// refused (n.Fail), the message saying how the media are made.
inline constexpr char kMediaPrefix[] = "media:";
std::string ResolvePath(const BuildContext &context, const Node &n);
// The contents of the file named by `n`.
Bytes ReadDescribedFile(const Node &n, const BuildContext &context);

}  // namespace hostsim

#endif
