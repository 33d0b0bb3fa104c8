#include "amt/me_warnings.h"

#include "platform/amt/hand_off_blocks.h"
#include "platform/amt/me_firmware_status.h"
#include "platform/amt/me_unlock_policy.h"
#include "platform/firmware.h"
#include "platform/hardware_io.h"
#include "platform/pci.h"
#include "platform/protocols/simple_text_out.h"
#include "platform/unaligned.h"
#include "services/hob_lookup.h"
#include "support/firmware_access.h"
#include "support/status.h"

namespace {

// Five seconds for the user to read why the machine goes off.
constexpr UINTN kPowerOffDelayUs = 5000000;

// Each warning ends in a carriage return, which leaves the cursor at the
// start of its row; a second warning of the same call first goes down a row,
// or it would overwrite the one before.
VOID PrintWarning(const CHAR16 *Text, BOOLEAN *Printed) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST()->ConOut;
  if (out == nullptr) return;
  if (*Printed) IgnoreStatus(out->OutputString(out, const_cast<CHAR16 *>(u"\n")));
  IgnoreStatus(out->OutputString(out, const_cast<CHAR16 *>(Text)));
  *Printed = TRUE;
}

// The firmware status word; FALSE when the function is hidden and no copy
// of the word was handed off (a copy too short to hold it counts as none).
BOOLEAN ReadMeFirmwareStatus(UINT32 *Status) {
  const UINT16 device_id =
      MmioRead16(PCI_EXPRESS_ADDRESS(0, ME_PCI_DEVICE, ME_PCI_FUNCTION_HECI, PCI_DEVICE_ID_OFFSET));
  if (device_id != 0xFFFF) {
    *Status = MmioRead32(PCI_EXPRESS_ADDRESS(0, ME_PCI_DEVICE, ME_PCI_FUNCTION_HECI, ME_FIRMWARE_STATUS_OFFSET));
    return TRUE;
  }
  VOID *hob = FindGuidHob(&gMeFirmwareStatusHobGuid);
  if (hob == nullptr || GuidHobDataSize(hob) < sizeof(UINT32)) return FALSE;
  *Status = ReadUnaligned32(GuidHobData(hob));
  return TRUE;
}

// TRUE when the platform's ME unlock policy allows the security override.
BOOLEAN MeUnlockAllowed() {
  const MeUnlockPolicyProtocol *policy = Located<MeUnlockPolicyProtocol>(gMeUnlockPolicyProtocolGuid);
  return policy != nullptr && policy->UnlockAllowed != nullptr && policy->UnlockAllowed() ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS EFIAPI HookMeStateWarnings() {
  UINT32 status = 0;
  if (!ReadMeFirmwareStatus(&status) || status == 0) return EFI_NOT_FOUND;

  BOOLEAN printed = FALSE;
  const UINT32 mode = ME_FS_OPERATION_MODE(status);
  const BOOLEAN manufacturing = (status & ME_FS_MANUFACTURING_MODE) != 0 ? TRUE : FALSE;
  // No manufacturing warning in the security override mode, whose own
  // messages follow, nor for state 4 with error code 2 in mode 2.
  const BOOLEAN setting_up =
      ME_FS_CURRENT_STATE(status) == 4 && ME_FS_ERROR_CODE(status) == 2 && mode == 2 ? TRUE : FALSE;
  if (manufacturing && mode != ME_OPERATION_MODE_SECURITY_OVERRIDE && !setting_up) {
    PrintWarning(u"WARNING!! - Machine is not in committed state!\r", &printed);
  }

  switch (mode) {
    case ME_OPERATION_MODE_SOFT_TEMPORARY_DISABLE:
      PrintWarning(u"Soft Temporary Disable. To enable ME, check Active Management (AMT) option in F10 Setup\r",
                   &printed);
      break;
    case ME_OPERATION_MODE_SECURITY_OVERRIDE:
      if (!MeUnlockAllowed()) {
        PrintWarning(u"ME Unlock is forbidden in production mode.\r", &printed);
        IgnoreStatus(BS()->Stall(kPowerOffDelayUs));
        RS()->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
      }
      if (manufacturing) {
        PrintWarning(u"Asserted HDA_SDO.\r", &printed);
      } else {
        PrintWarning(u"HDA_SDO. To lock SPI, do global reset or remove AC & DC then boot after updating SPI.\r",
                     &printed);
      }
      break;
    case ME_OPERATION_MODE_HMRFPO:
      PrintWarning(u"HMRFPO Enable MEI. To lock ME, do global reset or remove AC & DC then boot after updating ME.\r",
                   &printed);
      break;
    default:
      break;
  }
  return EFI_NOT_FOUND;
}
