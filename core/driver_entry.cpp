// The driver's entry point and its start-up steps, in the order
// driver_entry.h lists them.
#include "core/driver_entry.h"

#include "amt/amt_services.h"
#include "amt/hook_table.h"
#include "amt/menu_entries.h"
#include "amt_boot/asf_record.h"
#include "amt_boot/usb_filter.h"
#include "boot_manager/boot_hooks.h"
#include "boot_manager/hii_packages.h"
#include "boot_manager/boot_execution.h"
#include "legacy/legacy_boot.h"
#include "legacy/legacy_options.h"
#include "legacy/legacy_refresh.h"
#include "preboot_auth/preboot_auth.h"
#include "platform/amt/amt_services.h"
#include "platform/amt/driver_guid.h"
#include "platform/amt/hand_off_blocks.h"
#include "platform/amt/markers.h"
#include "platform/amt/me_setup_data.h"
#include "platform/amt/oem_variables.h"
#include "platform/amt/pcd_tokens.h"
#include "platform/amt/usb_device_policy.h"
#include "platform/firmware.h"
#include "platform/pi/dxe_services.h"
#include "platform/pi/hob.h"
#include "platform/unaligned.h"
#include "services/configuration_table.h"
#include "services/hob_lookup.h"
#include "services/platform_request.h"
#include "services/platform_services.h"
#include "services/protocol_notify.h"
#include "services/startup_state.h"
#include "strings/driver_strings.h"
#include "support/firmware_access.h"
#include "support/status.h"

namespace {

VOID LibraryStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  FirmwareCapture(ImageHandle, SystemTable);

  auto *database = Located<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  auto *strings = Located<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  SetHiiProtocols(database, strings);

  VOID *table = nullptr;
  SetHobList(EFI_ERROR(FindConfigurationTable(&gEfiHobListGuid, &table)) ? nullptr : table);
  SetDxeServices(EFI_ERROR(FindConfigurationTable(&gEfiDxeServicesTableGuid, &table))
                     ? nullptr
                     : (EFI_DXE_SERVICES *)table);

  FillPlatformHookTable();
  BootHooks hooks;
  hooks.LegacyBoot = BootLegacyOption;
  hooks.PostRefresh = RefreshLegacyBootOptions;
  hooks.PrebootAuth = RunPrebootAuthentication;
  RegisterBootHooks(hooks);
}

// Bits 8 to 11 of the ME platform data word at data offset 28; a block too
// short to hold that word counts as no block.
UINT8 ReadMeFirmwareType() {
  VOID *hob = FindGuidHob(&gMePlatformDataHobGuid);
  if (hob == nullptr || GuidHobDataSize(hob) < sizeof(MePlatformData)) return ME_FIRMWARE_TYPE_NONE;
  UINT32 info = ReadUnaligned32((UINT8 *)GuidHobData(hob) + __builtin_offsetof(MePlatformData, MeInfo));
  // Example: a word of 0x00000A05 gives (0x0A05 >> 8) & 0xF = 0xA.
  return (UINT8)((info >> ME_FIRMWARE_TYPE_SHIFT) & ME_FIRMWARE_TYPE_MASK);
}

// A platform request is taken up (the marker installed) when the AMT
// policy's query 6, the remote console request or the policy's query 8 holds.
VOID TakeUpPlatformRequest() {
  if (!IsPlatformRequestFlagSet()) return;
  AmtRefresh();
  // Each later source is asked just when the earlier ones said no; without an AMT policy, query 6
  // counts as a no.
  BOOLEAN requested = AmtPolicyPresent() ? AmtPolicyQuery(AMT_POLICY_QUERY_6) : FALSE;
  if (!requested) requested = RemoteConsoleRequested();
  if (!requested) requested = AmtPolicyQuery(AMT_POLICY_QUERY_8);
  if (!requested) return;
  // A null handle makes the boot services create a new one for the marker. The interface is null
  // too, since presence is the whole message: RefreshBootOptions does nothing until the marker is
  // installed.
  EFI_HANDLE handle = nullptr;
  IgnoreStatus(BS()->InstallProtocolInterface(&handle, &gRequestMarkerProtocolGuid, EFI_NATIVE_INTERFACE, nullptr));
}

// The factory CIRA switch: copied into the ME setup data and into
// CiraAllowed; without a readable one-byte value CIRA stays allowed.
VOID ReadFactoryCiraSwitch() {
  MeSetupData *setup = Located<MeSetupData>(gMeSetupDataProtocolGuid);
  UINT8 flags = 0;
  UINTN size = sizeof flags;
  EFI_STATUS status = RS()->GetVariable(ME_OPTIONS_FACTORY_CONFIG_FLAGS_VARIABLE_NAME,
                                        &gFactoryConfigVendorGuid, nullptr, &size, &flags);
  if (EFI_ERROR(status)) {
    SetCiraAllowed(1);
    return;
  }
  if (setup != nullptr) setup->MeoptionsFactoryConfigFlags = flags;
  SetCiraAllowed(flags);
}

VOID RegisterUsbDeviceFilter() {
  UsbDevicePolicyProtocol *policy = Located<UsbDevicePolicyProtocol>(gUsbDevicePolicyProtocolGuid);
  if (policy != nullptr) IgnoreStatus(policy->RegisterFilter(&UsbDeviceFilter));
}

// Uses neither argument, which is why MainStartup registers it with a null context.
VOID EFIAPI StopWatchdogOnMeReady(EFI_EVENT Event, VOID *Context) {
  AmtWatchdogControl(AMT_WATCHDOG_STOP);
}

// AmtClearState comes before AmtRefresh, so that what the refresh sets is not cleared again.
// ReadFactoryCiraSwitch must come before the CiraAllowed test that decides on the CIRA menu entry.
[[nodiscard]] EFI_STATUS MainStartup() {
  AmtClearState();
  AmtRefresh();
  SetMeFirmwareType(ReadMeFirmwareType());

  // The install call takes the address of a handle. Because this copy is not null, the protocol
  // lands on the image handle and no new handle is created.
  EFI_HANDLE image = ImageHandle();
  IgnoreStatus(
      BS()->InstallMultipleProtocolInterfaces(&image, &gAmtServicesProtocolGuid, AmtServicesInterface(), nullptr));

  TakeUpPlatformRequest();
  ReadFactoryCiraSwitch();

  // The handle is not kept: later look-ups find the list by its GUID.
  AddHiiPackages(&gAmtBootDriverGuid, nullptr, gDriverStringPackages, nullptr);

  if (CiraAllowed() != 0) IgnoreStatus(InstallCiraMenuEntry());
  IgnoreStatus(InstallMebxMenuEntry());
  RegisterUsbDeviceFilter();

  // The PCD is written just for a yes; otherwise it keeps the value it had.
  if (AmtPolicyPresent() && AmtPolicyQuery(AMT_POLICY_QUERY_10)) {
    IgnoreStatus(PcdSetBool(PCD_TOKEN_AMT_POLICY_QUERY10, TRUE));
  }

  return NotifyOnProtocol(&gMeReadyNotifyProtocolGuid, &StopWatchdogOnMeReady, nullptr, nullptr);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibraryStartup(ImageHandle, SystemTable);
  return MainStartup();
}
