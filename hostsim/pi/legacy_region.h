// The chipset's legacy region control (EFI_LEGACY_REGION2_PROTOCOL): write
// protection of the shadowed legacy BIOS region, in the blocks the memory
// controller decodes (16 KiB from 0xC0000 to 0xEFFFF, one 64 KiB block from
// 0xF0000 to 0xFFFFF).
//
//   UnLock / Lock (This, Start, Length, Granularity):
//     Granularity NULL, Length 0, or a range outside 0xC0000-0xFFFFF
//                               EFI_INVALID_PARAMETER (a null Granularity is
//                               also a defect: callers must take it)
//     otherwise                 every block the range touches becomes
//                               writable (UnLock) or write-protected (Lock);
//                               *Granularity = the size of the last block
//                               touched; the configured status (default
//                               EFI_SUCCESS; a failing status changes nothing)
//   Decode, BootLock, GetInfo   EFI_UNSUPPORTED (not used by the driver)
//
// The region is write-protected when the platform starts (`locked`), as the
// firmware leaves it after shadowing the legacy BIOS. A write to a protected
// byte is dropped, as the chipset drops it, and reported by the physical
// memory model.
//
// Trace "legacy region": each call with its range and result; after a Lock
// whose range covers the recovery mailbox (0xF807A to 0xF807E), the mailbox
// as the legacy BIOS will read it: "recovery mailbox: armed 1, start 2048"
// (a start of 0xFFFFFFFF is shown as "start none").
#ifndef AMTBOOT_HOSTSIM_PI_LEGACY_REGION_H
#define AMTBOOT_HOSTSIM_PI_LEGACY_REGION_H

#include <cstdint>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/pi/legacy_region.h"

namespace hostsim {

class LegacyRegionModel : public Component {
 public:
  static constexpr uint32_t kRegionBase = 0xC0000;
  static constexpr uint32_t kRegionEnd = 0x100000;
  static constexpr uint32_t kBiosBlockBase = 0xF0000;  // from here one 64 KiB block
  static constexpr uint32_t kMailboxArmed = 0xF807A;
  static constexpr uint32_t kMailboxStart = 0xF807B;

  struct Config {
    EFI_STATUS unlock_status = EFI_SUCCESS;
    EFI_STATUS lock_status = EFI_SUCCESS;
    bool locked = true;  // the whole region write-protected at start
  };

  LegacyRegionModel(Platform &platform, Config config);
  void Start() override;

  // The mailbox as it stands: armed byte and start block.
  uint8_t MailboxArmed();
  uint32_t MailboxStart();
  unsigned UnlockCalls() const { return unlocks_; }
  unsigned LockCalls() const { return locks_; }

 private:
  struct Instance {
    EFI_LEGACY_REGION2_PROTOCOL Protocol;  // first: the interface pointer is the instance's address
    LegacyRegionModel *Owner;
  };
  static EFI_STATUS EFIAPI Decode(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity,
                                  BOOLEAN *On);
  static EFI_STATUS EFIAPI Lock(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length, UINT32 *Granularity);
  static EFI_STATUS EFIAPI BootLock(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length,
                                    UINT32 *Granularity);
  static EFI_STATUS EFIAPI UnLock(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length,
                                  UINT32 *Granularity);
  static EFI_STATUS EFIAPI GetInfo(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 *DescriptorCount,
                                   EFI_LEGACY_REGION_DESCRIPTOR **Descriptor);
  EFI_STATUS Change(bool protect, UINT32 start, UINT32 length, UINT32 *granularity);

  Config config_;
  Instance instance_{};
  unsigned unlocks_ = 0;
  unsigned locks_ = 0;
};

// The platform member "legacy_region" (see docs/scenario-format.md).
void ConfigureLegacyRegion(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
