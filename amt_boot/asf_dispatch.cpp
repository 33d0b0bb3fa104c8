#include "amt_boot/asf_dispatch.h"

#include "amt_boot/asf_description.h"
#include "amt_boot/asf_record.h"
#include "amt_boot/boot_by_class.h"
#include "amt_boot/redirection_option.h"
#include "amt_boot/space_key.h"
#include "boot_manager/boot_order.h"
#include "boot_manager/load_option.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/csm/legacy_bios.h"
#include "platform/firmware.h"
#include "services/debug.h"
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
    DEBUG_INFO(u"ASF boot not done: %s", record == nullptr ? u"the ME handed over no ASF boot options record"
                                                           : u"the ME's record holds no boot options");
    return EFI_NOT_FOUND;
  }
  DebugAsfRequest(record);

  RedirectionTargets targets;
  if (RedirectionRequested()) {
    LoadOptionArray &list = targets.List;
    list.Records = GetBootOptionList(&list.Count);
    DEBUG_INFO(u"storage redirection requested: %u boot options are candidates", (UINT32)list.Count);
    if (list.Records == nullptr) {
      DEBUG_WARN(u"redirection boot not done: the boot option list (BootOrder) could not be read");
      return EFI_UNSUPPORTED;
    }
    targets.Uefi = SelectRedirectionOption(list.Records, list.Count, TRUE);
    if (legacy_present) targets.Legacy = SelectRedirectionOption(list.Records, list.Count, FALSE);
    if (!targets.Any()) {
      DEBUG_WARN(u"redirection boot not done: no boot option is the redirection device");
      return EFI_UNSUPPORTED;
    }
    if (targets.Uefi != REDIRECTION_OPTION_NONE)
      DEBUG_INFO(u"redirection boot: Boot%04x \"%s\" chosen, booted in UEFI form",
                 (UINT32)list.Records[targets.Uefi].OptionNumber, list.Records[targets.Uefi].Description);
    if (targets.Legacy != REDIRECTION_OPTION_NONE)
      DEBUG_INFO(u"redirection boot: Boot%04x \"%s\" chosen, booted in legacy form%s",
                 (UINT32)list.Records[targets.Legacy].OptionNumber, list.Records[targets.Legacy].Description,
                 targets.Uefi != REDIRECTION_OPTION_NONE ? u" if the UEFI boot returns" : u"");
  }

  AsfClearScreen();

  // The policy is asked again: its answer may have changed meanwhile.
  if (RedirectionRequested()) {
    DEBUG_VERBOSE(u"redirection boot: space key placed for the redirected medium's boot prompt");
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
      default:
        DEBUG_WARN(u"ASF boot not done: the special command asks for no boot this driver makes "
                   u"(and storage redirection is not requested)");
        return EFI_UNSUPPORTED;
    }
  }
  return legacy_status;
}
