#include "amt_boot/asf_dispatch.h"

#include "amt_boot/asf_record.h"
#include "amt_boot/boot_by_class.h"
#include "amt_boot/redirection_option.h"
#include "amt_boot/space_key.h"
#include "boot_manager/boot_order.h"
#include "boot_manager/load_option.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/csm/legacy_bios.h"
#include "platform/firmware.h"
#include "services/platform_services.h"
#include "support/firmware_access.h"
#include "support/status.h"

namespace {

BOOLEAN RedirectionRequested() { return AmtPolicyQuery(AMT_POLICY_QUERY_REDIRECTION); }

// The boot option list of a redirection boot and its two targets; the list
// is released when the dispatch ends, however it ends.
struct RedirectionTargets {
  LoadOptionArray List;
  UINTN Uefi = REDIRECTION_OPTION_NONE;
  UINTN Legacy = REDIRECTION_OPTION_NONE;
  BOOLEAN Any() const { return Uefi != REDIRECTION_OPTION_NONE || Legacy != REDIRECTION_OPTION_NONE; }
  VOID Boot(UINTN Index) {
    if (List.Records != nullptr && Index < List.Count) BootOptionAndDropExitData(&List.Records[Index]);
  }
};

}  // namespace

EFI_STATUS AsfBootDispatch() {
  // The look-up's status is the dispatcher's result once the boots returned.
  VOID *legacy_bios = nullptr;
  const EFI_STATUS legacy_status = LocateInterface(gEfiLegacyBiosProtocolGuid, &legacy_bios);
  const BOOLEAN legacy_present = !EFI_ERROR(legacy_status) ? TRUE : FALSE;

  const UINT8 *record = AsfBootOptionsRecordPointer();
  if (record == nullptr || record[__builtin_offsetof(AsfBootOptions, SubCommand)] != ASF_BOOT_OPTIONS_PRESENT) {
    return EFI_NOT_FOUND;
  }

  RedirectionTargets targets;
  if (RedirectionRequested()) {
    LoadOptionArray &list = targets.List;
    list.Records = GetBootOptionList(&list.Count);
    if (list.Records == nullptr) return EFI_UNSUPPORTED;
    targets.Uefi = SelectRedirectionOption(list.Records, list.Count, TRUE);
    if (legacy_present) targets.Legacy = SelectRedirectionOption(list.Records, list.Count, FALSE);
    if (!targets.Any()) return EFI_UNSUPPORTED;
  }

  AsfClearScreen();

  // The policy is asked again: its answer may have changed meanwhile.
  if (RedirectionRequested()) {
    IgnoreStatus(InjectSpaceKey());
    // The legacy target is reached only when the UEFI boot returned (or
    // there was none).
    targets.Boot(targets.Uefi);
    targets.Boot(targets.Legacy);
  } else {
    switch (record[__builtin_offsetof(AsfBootOptions, SpecialCommand)]) {
      case ASF_SPECIAL_COMMAND_FORCE_PXE: BootNetworkByOemOrder(); break;
      case ASF_SPECIAL_COMMAND_FORCE_HARD_DRIVE:
      case ASF_SPECIAL_COMMAND_FORCE_HARD_DRIVE_SAFE_MODE: BootFixedDiskByOemOrder(); break;
      case ASF_SPECIAL_COMMAND_FORCE_CD_DVD: BootRemovableByOemOrder(); break;
      default: return EFI_UNSUPPORTED;
    }
  }
  return legacy_status;
}
