#include "legacy/legacy_refresh.h"

#include "boot_manager/boot_order.h"
#include "boot_manager/option_index.h"
#include "legacy/bbs_table.h"
#include "legacy/legacy_options.h"
#include "legacy/legacy_reconcile.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/protocols/pci_root_bridge_io.h"
#include "support/firmware_access.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"

namespace {

// Dispatches the legacy option ROMs: each root bridge is connected, then
// every PCI function present at that moment whose ROM the CSM accepts.
VOID DispatchLegacyOptionRoms(EFI_LEGACY_BIOS_PROTOCOL *LegacyBios) {
  HandleBuffer bridges = HandlesWith(&gEfiPciRootBridgeIoProtocolGuid);
  for (UINTN b = 0; b < bridges.Count(); ++b) {
    IgnoreStatus(BS()->ConnectController(bridges[b], nullptr, nullptr, FALSE));
    HandleBuffer functions = HandlesWith(&gEfiPciIoProtocolGuid);
    for (UINTN f = 0; f < functions.Count(); ++f) {
      UINTN flags = 0;
      if (EFI_ERROR(LegacyBios->CheckPciRom(LegacyBios, functions[f], nullptr, nullptr, &flags))) continue;
      IgnoreStatus(BS()->ConnectController(functions[f], nullptr, nullptr, FALSE));
    }
  }
}

// The candidates of the table: one record for each usable entry whose
// option could be built, in index order.
struct Candidates {
  LoadOptionArray Options;

  VOID Build(const BbsInfo &Info) {
    PoolPtr<LoadOption> records((LoadOption *)PoolAllocZeroed(sizeof(LoadOption) * (Info.Count + 1u)));
    if (!records) return;
    UINTN count = 0;
    for (UINT16 i = 0; i < Info.Count; ++i) {
      if (!UsableBbsPriority(&Info.Table[i])) continue;
      if (!EFI_ERROR(BuildLegacyBootOption(&records[count], &Info.Table[i], i))) ++count;
    }
    Options.Records = records.Release();
    Options.Count = count;
  }
};

}  // namespace

EFI_STATUS RefreshLegacyBootOptions() {
  EFI_LEGACY_BIOS_PROTOCOL *bios = LocateLegacyBios();
  if (bios == nullptr) return EFI_SUCCESS;
  DispatchLegacyOptionRoms(bios);

  Candidates candidates;
  BbsInfo info;
  if (!EFI_ERROR(ReadBbsTable(&info))) candidates.Build(info);
  // BootOrder is read once and written once, with every removal and every
  // addition (each listed once its Boot#### is written); the legacy options
  // taken away leave QV_LegacyBootOrder, written once, before they are
  // deleted.
  PendingOrder order;
  if (EFI_ERROR(order.Read(EFI_BOOT_ORDER_VARIABLE_NAME))) return EFI_SUCCESS;
  {
    LegacyRemovals removals(order);
    ReconcilePersistentLegacyOptions(candidates.Options.Records, candidates.Options.Count, removals);
    IgnoreStatus(ReconcileLegacyBootOrder(candidates.Options.Records, candidates.Options.Count, removals));
    removals.Finish();
  }
  LoadOptionArray stored;
  stored.Records = GetBootOptionListFrom(order, &stored.Count);
  // Looking each candidate up costs about one comparison instead of a walk
  // over every stored option. The optional data the index is keyed by stays
  // as it is while the lookups rename options or update their flags.
  OptionIndex by_data;
  by_data.Build(stored.Count, [&stored](UINTN i) { return OptionalDataKey(&stored.Records[i]); });
  for (UINTN i = 0; i < candidates.Options.Count; ++i) {
    if (FindLegacyBootOption(&candidates.Options.Records[i], stored.Records, stored.Count, &by_data) >= 0) continue;
    IgnoreStatus(order.AddOption(&candidates.Options.Records[i]));
  }
  IgnoreStatus(order.Write());
  return EFI_SUCCESS;
}
