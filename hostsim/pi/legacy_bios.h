// The CSM's EFI_LEGACY_BIOS_PROTOCOL {DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D}
// with the members boot code calls:
//
//   CheckPciRom    whether the PCI function (by its PCI I/O) carries a ROM
//                  image, with its image and size;
//   InstallPciRom  records the function (and, when no image is given, a copy
//                  of the function's own ROM) and answers EFI_SUCCESS;
//   GetBbsInfo     the CSM's own BBS table (packed 69-byte BBS_TABLE
//                  entries), its count and the IDE drive information
//                  (MAX_IDE_CONTROLLER zeroed HDD_INFO records): pointers into
//                  the model, not copies, so priorities written into the
//                  table are the ones LegacyBoot sees; or the scenario's
//                  failure status;
//   LegacyBoot     records the BBS node, the load options and the priority
//                  of every entry at the call, then either ends the boot (the
//                  legacy operating system took the machine over) or
//                  returns the scenario's status, as a CSM whose boot failed.
//
// The entries' manufacturer and description texts are real-mode strings in
// low memory (PhysicalMemory), placed there at start unless the scenario
// gives only a pointer. Every call is traced (category "csm"); LegacyBoot as
// "LegacyBoot BBS(CDROM,...) priorities 18:0 5:1 ..." (usable priorities in
// priority order, then 0xFFFE entries; forbidden and ignored entries left
// out). Every other member reports a defect ("not modelled").
#ifndef AMTBOOT_HOSTSIM_PI_LEGACY_BIOS_H
#define AMTBOOT_HOSTSIM_PI_LEGACY_BIOS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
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

  // A text of an entry: bytes placed at `address` (a linear address in low
  // memory; 0: the model chooses one), or only a pointer (`place` false).
  struct Text {
    std::vector<uint8_t> bytes;  // with the NUL the CSM wrote, when it wrote one
    uint32_t address = 0;
    bool place = true;
  };

  struct Entry {
    uint16_t index = 0;
    BBS_TABLE fields{};  // text pointers are filled in from the texts
    std::optional<Text> manufacturer;
    std::optional<Text> description;
  };

  struct Config {
    EFI_STATUS get_bbs_info = EFI_SUCCESS;
    uint16_t count = 0;  // BbsCount; entries not listed are BBS_IGNORE_ENTRY
    std::vector<Entry> entries;
    bool take_over = true;  // LegacyBoot ends the boot; else it returns boot_status
    EFI_STATUS boot_status = EFI_DEVICE_ERROR;
    std::string detail;
  };

  struct Boot {
    std::vector<uint8_t> bbs_node;  // the BBS node as passed (its own length)
    std::vector<uint8_t> load_options;
    std::vector<uint16_t> priorities;  // every entry's BootPriority at the call
  };

  explicit LegacyBiosModel(Platform &platform);
  LegacyBiosModel(Platform &platform, Config config);
  void Start() override;

  const std::vector<Install> &Installs() const { return installs_; }
  unsigned CheckCalls() const { return check_calls_; }
  unsigned GetBbsInfoCalls() const { return get_bbs_info_calls_; }
  const std::vector<Boot> &Boots() const { return boots_; }
  // The CSM's table as it stands.
  std::vector<BBS_TABLE> &Table() { return table_; }

  // "BBS(CDROM,...) priorities 18:0 5:1 ..." for a boot.
  static std::string BootText(const Boot &boot);

 private:
  static EFI_STATUS EFIAPI CheckPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                            UINTN *RomSize, UINTN *Flags);
  static EFI_STATUS EFIAPI InstallPciRomThunk(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                              UINTN *Flags, UINT8 *DiskStart, UINT8 *DiskEnd,
                                              VOID **RomShadowAddress, UINT32 *ShadowedRomSize);
  static EFI_STATUS EFIAPI GetBbsInfoThunk(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo,
                                           UINT16 *BbsCount, BBS_TABLE **BbsTable);
  static EFI_STATUS EFIAPI LegacyBootThunk(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                           UINT32 LoadOptionsSize, VOID *LoadOptions);

  EFI_LEGACY_BIOS_PROTOCOL protocol_{};
  Config config_;
  std::vector<BBS_TABLE> table_;
  std::vector<HDD_INFO> hdd_info_;
  std::vector<Install> installs_;
  std::vector<Boot> boots_;
  unsigned check_calls_ = 0;
  unsigned get_bbs_info_calls_ = 0;
};

// Scenario member "legacy_bios" (see docs/scenario-format.md).
void ConfigureLegacyBios(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
