#include "amt/hot_keys.h"

#include "amt/amt_services.h"
#include "amt_boot/asf_record.h"
#include "platform/amt/amt_config_block.h"
#include "platform/amt/amt_services.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/amt/hand_off_blocks.h"
#include "platform/amt/me_interface.h"
#include "platform/amt/mebx.h"
#include "platform/amt/oem_variables.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "services/platform_services.h"
#include "services/protocol_notify.h"
#include "services/startup_state.h"
#include "support/firmware_access.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/status.h"

// The copy of "MeBiosExtensionSetup", read at most once per boot.
DRIVER_STATE MeBiosExtensionSetup gMebxSetup = {};
DRIVER_STATE BOOLEAN gMebxSetupRead = FALSE;
// Set by the first accepted key; from then on HotKeyHandle accepts nothing.
DRIVER_STATE BOOLEAN gF6Handled = FALSE;
DRIVER_STATE BOOLEAN gF4Handled = FALSE;
// Of the protocol notification on the simple text input ex protocol.
DRIVER_STATE VOID *gKeyDeviceRegistration = nullptr;

namespace {

constexpr CHAR16 kPromptF4AndF6[] = u"\n\nPress [F4] to initiate CIRA.\n\rPress [F6] to enter the MEBx Setup Menu.";
constexpr CHAR16 kPromptF6Only[] = u"\n\nPress [F6] to enter the MEBx Setup Menu.";

// The mode query's preset: anything but ME_MODE_NORMAL, so a query that
// writes nothing does not count as a ready ME.
constexpr UINT32 kMeModeQueryPreset = 3;

// Fills a zeroed record in place, field by field: a copied record would
// bring its padding bytes along, whatever they held.
VOID SetHotKey(EFI_KEY_DATA *Key, UINT16 ScanCode) {
  Key->Key.ScanCode = ScanCode;
  Key->Key.UnicodeChar = 0;
  Key->KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;
  Key->KeyState.KeyToggleState = 0;
}

BOOLEAN AmtBlockFound() {
  UINT8 *block = nullptr;
  return EFI_ERROR(FindAmtConfigBlock(&block)) ? FALSE : TRUE;
}

BOOLEAN HotKeysAllowedByPlatform() {
  const UINT8 *data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(GetAmtPlatformData(&data, &size))) return FALSE;
  const AmtPlatformData *platform = (const AmtPlatformData *)data;
  return (platform->Flags & AMT_PLATFORM_HOT_KEYS_ALLOWED) != 0 ? TRUE : FALSE;
}

// The gate in front of the prompt and the keys; the refresh and the setup
// read come first whatever the outcome.
BOOLEAN PromptGateOpen() {
  AmtRefresh();
  ReadMebxSetup();
  if (RemoteConsoleGate()) return FALSE;
  if (AmtPolicyQuery(AMT_POLICY_QUERY_8)) return FALSE;
  if (!HotKeysAllowedByPlatform()) return FALSE;
  return MeReadyForPrompts();
}

BOOLEAN F4PromptOffered() {
  if (!AmtBlockFound() || !gMebxSetupRead) return FALSE;
  UINT32 flags = 0;
  if (!AmtConfigFlags(&flags) || (flags & AMT_CONFIG_F4_PROMPT_WITHHELD) != 0) return FALSE;
  return gMebxSetup.CiraPrompt == ME_BIOS_EXTENSION_CIRA_PROMPT_ON ? TRUE : FALSE;
}

// The MEBx launch: lets notifications pending above TPL_APPLICATION run,
// then runs the MEBx at the caller's level.
VOID MebxLaunchStep() {
  { const ApplicationLevelDrop drop; }
  if (MebxCall(MEBX_SLOT_LAUNCH) == EFI_SUCCESS) AmtConfigFlagsUpdate(0, AMT_CONFIG_MEBX_LAUNCHED);
}

VOID EFIAPI MebxReadinessArrived(EFI_EVENT Event, VOID *Context) { MebxLaunchStep(); }

AmtServicesProtocol *InstalledAmtServices() {
  return Located<AmtServicesProtocol>(gAmtServicesProtocolGuid);
}

// TRUE when the ME handed over boot options this boot.
BOOLEAN MeRequestedBoot() {
  const UINT8 *record = nullptr;
  if (EFI_ERROR(GetAsfBootOptionsRecord(&record))) return FALSE;
  return ((const AsfBootOptions *)record)->SubCommand == ASF_BOOT_OPTIONS_PRESENT ? TRUE : FALSE;
}

}  // namespace

// ---- The pieces -------------------------------------------------------------------

VOID ReadMebxSetup() {
  if (!AmtBlockFound() || gMebxSetupRead) return;
  UINTN size = sizeof(gMebxSetup);
  UINT32 attributes = 0;
  EFI_STATUS status = RS()->GetVariable(ME_BIOS_EXTENSION_SETUP_VARIABLE_NAME, &gMeBiosExtensionSetupGuid, &attributes,
                                        &size, &gMebxSetup);
  if (!EFI_ERROR(status)) gMebxSetupRead = TRUE;
}

BOOLEAN MeReadyForPrompts() {
  if (!ProtocolInstalled(gMeInterfaceProtocolGuid)) return FALSE;
  // The answer counts whatever the status, as the ME interface's callers
  // agree; the preset keeps a query that writes nothing from counting.
  UINT32 mode = kMeModeQueryPreset;
  IgnoreStatus(MeModeQuery(&mode));
  if (MeFirmwareType() == ME_FIRMWARE_TYPE_NONE) return FALSE;
  return mode == ME_MODE_NORMAL ? TRUE : FALSE;
}

VOID EFIAPI RequestCira() {
  AmtConfigFlagsUpdate(AMT_CONFIG_MEBX_LAUNCHED, AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST);
}

VOID EFIAPI RequestMebx() {
  AmtConfigFlagsUpdate(AMT_CONFIG_MEBX_LAUNCHED | AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST, 0);
  IgnoreStatus(LaunchMebx());
}

EFI_STATUS LaunchMebx() {
  if (ProtocolInstalled(gMebxReadinessProtocolGuid)) {
    MebxLaunchStep();
    return EFI_SUCCESS;
  }
  return NotifyOnProtocol(&gMebxReadinessProtocolGuid, MebxReadinessArrived, nullptr, nullptr);
}

EFI_EVENT RegisterHotKeyNotifications() {
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, KeyDeviceArrived, nullptr, &event))) {
    return nullptr;
  }
  if (EFI_ERROR(BS()->RegisterProtocolNotify(&gEfiSimpleTextInputExProtocolGuid, event, &gKeyDeviceRegistration))) {
    IgnoreStatus(BS()->CloseEvent(event));
    return nullptr;
  }
  // Devices present already are served now.
  IgnoreStatus(BS()->SignalEvent(event));
  return event;
}

VOID EFIAPI KeyDeviceArrived(EFI_EVENT Event, VOID *Context) {
  // No hot keys while the ME requested a boot.
  if (MeRequestedBoot()) return;
  AmtServicesProtocol *services = InstalledAmtServices();
  if (services == nullptr) return;
  UINTN count = 0;
  PoolPtr<EFI_KEY_DATA> list;
  if (EFI_ERROR(services->HotKeyGetList(&count, list.Out())) || !list) return;

  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(BS()->LocateHandle(ByRegisterNotify, nullptr, gKeyDeviceRegistration, &size, &handle))) break;
    auto *input = ProtocolOn<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL>(handle, gEfiSimpleTextInputExProtocolGuid);
    if (input == nullptr) continue;  // gone again, or installed without an interface
    for (UINTN i = 0; i < count; ++i) {
      // The notify handles are not kept: the notifications stay for the boot.
      VOID *notify = nullptr;
      IgnoreStatus(input->RegisterKeyNotify(input, &list[i], KeyPressed, &notify));
    }
  }
  // RegisterKeyNotify keeps its own copy of the key data, so the list goes
  // back to the pool here instead of staying behind on every arrival.
}

EFI_STATUS EFIAPI KeyPressed(EFI_KEY_DATA *KeyData) {
  AmtServicesProtocol *services = nullptr;
  RETURN_IF_ERROR(LocateInterface(gAmtServicesProtocolGuid, &services));
  return services->HotKeyHandle(KeyData);
}

// ---- AmtServicesProtocol slots 12 to 14 -----------------------------------------

EFI_STATUS EFIAPI HotKeyGetPrompt(UINTN *Index, CHAR16 **Prompt) {
  RETURN_STATUS_IF(Index == nullptr || Prompt == nullptr, EFI_INVALID_PARAMETER);
  *Prompt = nullptr;
  RETURN_STATUS_IF(!PromptGateOpen(), EFI_NOT_FOUND);
  // There is one prompt, index 0.
  RETURN_STATUS_IF(*Index >= 1, EFI_NOT_FOUND);
  *Prompt = (CHAR16 *)(F4PromptOffered() ? kPromptF4AndF6 : kPromptF6Only);
  ++*Index;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HotKeyHandle(EFI_KEY_DATA *Key) {
  RETURN_STATUS_IF(gF6Handled || gF4Handled, EFI_NOT_FOUND);
  RETURN_STATUS_IF(!PromptGateOpen(), EFI_NOT_FOUND);
  RETURN_STATUS_IF(Key == nullptr, EFI_INVALID_PARAMETER);
  EFI_STATUS result = EFI_NOT_FOUND;
  if (Key->Key.ScanCode == AMT_HOT_KEY_SCAN_F6) {
    // Marked before the launch: the launch lets pending key notifications
    // run, and they must find this key accepted.
    gF6Handled = TRUE;
    AmtConfigFlagsUpdate(AMT_CONFIG_MEBX_LAUNCHED | AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST, 0);
    IgnoreStatus(LaunchMebx());
    result = EFI_SUCCESS;
  }
  if (CiraAllowed() != 0 && Key->Key.ScanCode == AMT_HOT_KEY_SCAN_F4) {
    gF4Handled = TRUE;
    AmtConfigFlagsUpdate(AMT_CONFIG_MEBX_LAUNCHED, AMT_CONFIG_REMOTE_ASSISTANCE_REQUEST);
    result = EFI_SUCCESS;
  }
  return result;
}

EFI_STATUS EFIAPI HotKeyGetList(UINTN *Count, EFI_KEY_DATA **List) {
  RETURN_STATUS_IF(Count == nullptr || List == nullptr, EFI_INVALID_PARAMETER);
  ReadMebxSetup();
  *Count = 0;
  *List = nullptr;
  RETURN_STATUS_IF(!MeReadyForPrompts(), EFI_NOT_FOUND);
  *Count = 2;
  EFI_KEY_DATA *list = (EFI_KEY_DATA *)PoolAllocZeroed(2 * sizeof(EFI_KEY_DATA));
  RETURN_STATUS_IF(list == nullptr, EFI_OUT_OF_RESOURCES);
  // Without CIRA the first record stays all zero: the list keeps its shape.
  if (CiraAllowed() != 0) SetHotKey(&list[0], AMT_HOT_KEY_SCAN_F4);
  SetHotKey(&list[1], AMT_HOT_KEY_SCAN_F6);
  *List = list;
  return EFI_SUCCESS;
}
