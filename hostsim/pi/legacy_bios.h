// The CSM's EFI_LEGACY_BIOS_PROTOCOL {DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D},
// as far as option ROM dispatch needs it: CheckPciRom answers whether the
// PCI function (by its PCI I/O) carries a ROM image and gives its image and
// size; InstallPciRom records the function (and, when no image is given, a
// copy of the function's own ROM) and answers
// EFI_SUCCESS. Every call is traced (category "csm") and kept in Installs().
// Every other member reports a defect ("not modelled").
#ifndef AMTBOOT_HOSTSIM_PI_LEGACY_BIOS_H
#define AMTBOOT_HOSTSIM_PI_LEGACY_BIOS_H

#include <cstdint>
#include <vector>

#include "hostsim/core/platform.h"
#include "platform/csm/legacy_bios.h"

namespace hostsim {

class LegacyBiosModel : public Component {
 public:
  struct Install {
    EFI_HANDLE pci_handle;
    std::vector<uint8_t> image;  // the function's own ROM, copied; empty when an image was given
    bool own_rom;                // no image was given
  };

  explicit LegacyBiosModel(Platform &platform);
  void Start() override;

  const std::vector<Install> &Installs() const { return installs_; }
  unsigned CheckCalls() const { return check_calls_; }

 private:
  static EFI_STATUS EFIAPI CheckPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                            UINTN *RomSize, UINTN *Flags);
  static EFI_STATUS EFIAPI InstallPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                              UINTN *Flags, UINT8 *DiskStart, UINT8 *DiskEnd,
                                              VOID **RomShadowAddress, UINT32 *ShadowedRomSize);

  EFI_LEGACY_BIOS_PROTOCOL protocol_{};
  std::vector<Install> installs_;
  unsigned check_calls_ = 0;
};

}  // namespace hostsim

#endif
