// The memory type information of a boot, in the two places PEI and the DXE
// core leave it: the GUID HOB {4C19049F-4137-4DD3-9C10-8B97A83FFDFA} (the
// pages of each memory type reserved for this boot) and the configuration
// table with the same GUID (the pages this boot used). Each list is given
// without its terminator; the model ends it with an EfiMaxMemoryType entry.
// Either may be left out. The boot mode the update depends on is the HOB
// list's (scenario member "boot_mode").
//
// The HOB is added to the HOB list when the model is created (before the
// platform starts); the table is installed when it starts and stays put for
// the boot.
//
// Scenario member "memory_type_information":
//   {"hob": [{"type": 4, "pages": 100}], "table": [{"type": 4, "pages": 150}]}
#ifndef AMTBOOT_HOSTSIM_PI_MEMORY_TYPE_INFORMATION_H
#define AMTBOOT_HOSTSIM_PI_MEMORY_TYPE_INFORMATION_H

#include <optional>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"
#include "platform/pi/memory_type_information.h"

namespace hostsim {

struct BuildContext;

class MemoryTypeInformation : public Component {
 public:
  using Entries = std::vector<EFI_MEMORY_TYPE_INFORMATION>;
  MemoryTypeInformation(Platform &platform, std::optional<Entries> hob, std::optional<Entries> table);
  void Start() override;

  // The HOB's entries now (the driver may have changed them), terminator
  // included; empty without the HOB.
  Entries HobEntries() const;

  // The list as variable or HOB data: the entries, then the terminator.
  static std::vector<uint8_t> Encode(const Entries &entries);

 private:
  std::optional<Entries> table_;
};

void ConfigureMemoryTypeInformation(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
