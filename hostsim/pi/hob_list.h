// The HOB list the PEI phase would have handed over, built from a
// description and published as the configuration table gEfiHobListGuid
// when the component starts.
//
// Layout, as PEI builds it: the hand-off information table (PHIT, version
// 9, with the boot mode) first, then the blocks in the order they were
// added, then the end-of-list block. Every block's length is a multiple of
// 8: GUID HOB data is padded with zero bytes, as the PEI HOB builder does,
// so a GUID HOB's HobLength is 24 + the data size rounded up to 8. The
// PHIT's EfiEndOfHobList holds the address of the end block.
//
// The list lies in the firmware's boot-services data and stays put for the boot;
// the driver may write into GUID HOB data (firmware permits it).
#ifndef AMTBOOT_HOSTSIM_PI_HOB_LIST_H
#define AMTBOOT_HOSTSIM_PI_HOB_LIST_H

#include <cstdint>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/pi/hob.h"

namespace hostsim {

class HobList : public Component {
 public:
  explicit HobList(Platform &platform, EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION);
  void Start() override;

  // Set-up, before the component starts.
  void SetBootMode(EFI_BOOT_MODE mode) { boot_mode_ = mode; }
  void AddGuidHob(const EFI_GUID &name, std::vector<uint8_t> data);
  // Any other block: the bytes after the generic header, padded to 8.
  void AddHob(UINT16 type, std::vector<uint8_t> body);

  EFI_BOOT_MODE BootMode() const { return boot_mode_; }
  // The built list (null before Start).
  const EFI_HOB_GENERIC_HEADER *First() const;
  EFI_HOB_GENERIC_HEADER *First();
  size_t SizeInBytes() const { return word_count_ * sizeof(uint64_t); }
  // The data of the first GUID HOB with this name in the built list (after
  // the driver may have changed it); empty when there is none.
  std::vector<uint8_t> GuidHobData(const EFI_GUID &name) const;

  // Builds the list without installing it (Start builds and installs).
  void Build();

 private:
  struct Block {
    UINT16 type;
    std::vector<uint8_t> body;  // after the generic header
  };
  EFI_BOOT_MODE boot_mode_;
  std::vector<Block> blocks_;
  // The list, 8-byte aligned, in the firmware's boot-services data; each
  // Build makes a new one.
  uint64_t *words_ = nullptr;
  size_t word_count_ = 0;
};

// Scenario members "boot_mode" and "hobs".
void ConfigureBootMode(const Node &description, Platform *platform, const BuildContext &context);
void ConfigureHobs(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
