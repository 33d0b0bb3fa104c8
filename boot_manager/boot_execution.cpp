#include "boot_manager/boot_execution.h"

#include "boot_manager/bitlocker.h"
#include "boot_manager/boot_hooks.h"
#include "boot_manager/boot_order.h"
#include "boot_manager/boot_permission.h"
#include "boot_manager/decision_text.h"
#include "boot_manager/memory_type_info.h"
#include "devices/path_expansion.h"
#include "platform/amt/boot_logo.h"
#include "platform/amt/driver_identity.h"
#include "platform/amt/network_boot_hook.h"
#include "platform/amt/oem_variables.h"
#include "platform/amt/pcd_tokens.h"
#include "platform/amt/platform_prompt.h"
#include "platform/amt/platform_state.h"
#include "platform/device_path.h"
#include "platform/driver_state.h"
#include "platform/event_groups.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/pci.h"
#include "platform/pi/firmware_volume.h"
#include "platform/pi/status_code.h"
#include "platform/protocols/loaded_image.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/simple_text_out.h"
#include "platform/unaligned.h"
#include "services/core_services.h"
#include "services/debug.h"
#include "services/platform_services.h"
#include "services/variables.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/interactive_section.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/prompt.h"
#include "support/status.h"

// The platform state protocol, kept after the first look-up that found it.
DRIVER_STATE PlatformStateProtocol *gPlatformState = nullptr;

namespace {

// Status codes of a boot attempt.
constexpr UINT32 kReadyToBootCode = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT;
constexpr UINT32 kLoadErrorCode = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR;
constexpr UINT32 kBootFailedCode = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED;
constexpr UINT32 kMinorError = EFI_ERROR_CODE | EFI_ERROR_MINOR;
static_assert(kReadyToBootCode == 0x03051001u && kLoadErrorCode == 0x03051002u && kBootFailedCode == 0x03051003u,
              "boot status codes");

// BootCurrent is volatile: boot-service and runtime access.
constexpr UINT32 kBootCurrentAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The category bits of Attributes; 0 is the boot category.
constexpr UINT32 kCategoryMask = 0x00001F00u;

// ReadyToBoot is signalled only on firmware of UEFI 2.0 or later (event
// groups came with it).
constexpr UINT32 kEventGroupRevision = 0x00020000u;

// "FactoryConfigFlags": byte 19 set means factory configuration mode.
constexpr UINTN kFactoryModeOffset = 19;

VOID Report(UINT32 Type, UINT32 Value) { IgnoreStatus(ReportStatus(Type, Value, &gAmtBootDriverGuid, nullptr)); }

VOID ClearScreen() {
  EFI_SYSTEM_TABLE *st = ST();
  if (st != nullptr && st->ConOut != nullptr && st->ConOut->ClearScreen != nullptr) {
    IgnoreStatus(st->ConOut->ClearScreen(st->ConOut));
  }
}

VOID DeleteGlobalVariable(const CHAR16 *Name) {
  IgnoreStatus(RS()->SetVariable((CHAR16 *)Name, (EFI_GUID *)&gEfiGlobalVariableGuid, 0, 0, nullptr));
}

VOID RunNetworkBootHook() {
  NetworkBootHookProtocol *hook = Located<NetworkBootHookProtocol>(gNetworkBootHookProtocolGuid);
  if (hook == nullptr) return;
  if (hook->BeforeNetworkBoot != nullptr) IgnoreStatus(hook->BeforeNetworkBoot());
}

VOID EFIAPI IgnoreReadyToBoot(EFI_EVENT Event, VOID *Context) {}

VOID SignalReadyToBoot() {
  if (ST()->Hdr.Revision < kEventGroupRevision) return;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &IgnoreReadyToBoot, nullptr,
                                    &gEfiEventReadyToBootGuid, &event))) {
    return;
  }
  IgnoreStatus(BS()->SignalEvent(event));
  IgnoreStatus(BS()->CloseEvent(event));
}

BOOLEAN PathLeadsIntoFirmwareVolume(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_HANDLE handle = nullptr;
  return !EFI_ERROR(HandleAlong(Path, gEfiFirmwareVolume2ProtocolGuid, &handle));
}

// Network, USB and removable targets are not local disks.
BOOLEAN SkipsPrebootAuthentication(const BootTarget &Target) {
  return Target.IsBbsOfDeviceType(BBS_TYPE_EMBEDDED_NETWORK) || Target.Network || Target.Usb ||
         Target.NonUsbRemovable;
}

// Gives an option that no Boot#### describes a variable of its own under
// the lowest free number (BootOrder does not list it); an unlisted Boot####
// that already holds it (written here at an earlier boot) is used again.
[[nodiscard]] EFI_STATUS AssignBootOptionNumber(LoadOption *Option, UINT16 *Number) {
  UINT64 found = FindBootOptionNumber(Option);
  if (found != LOAD_OPTION_NUMBER_UNASSIGNED) {
    *Number = (UINT16)found;
    return EFI_SUCCESS;
  }
  UINTN free_number = 0;
  RETURN_IF_ERROR(FindFreeOptionNumber(EFI_BOOT_ORDER_VARIABLE_NAME, &free_number));
  // The variable this step wrote at an earlier boot is in no order, and a
  // free number is never one whose variable exists: it lies below the free
  // number and is taken again, or every boot of the option would leave one
  // more Boot#### behind.
  for (UINTN n = 0; n < free_number; ++n) {
    if (BootOptionVariableHolds((UINT16)n, Option)) {
      *Number = (UINT16)n;
      return EFI_SUCCESS;
    }
  }
  const UINT64 own = Option->OptionNumber;
  Option->OptionNumber = free_number;
  EFI_STATUS status = WriteLoadOptionVariable(Option);
  Option->OptionNumber = own;
  RETURN_IF_ERROR(status);
  *Number = (UINT16)free_number;
  return EFI_SUCCESS;
}

PlatformStateProtocol *PlatformState() { return LocateOnce(gPlatformState, gPlatformStateProtocolGuid); }

BOOLEAN FactoryConfigurationMode() {
  UINTN size = 0;
  PoolPtr<UINT8> flags((UINT8 *)GetVariableData(FACTORY_CONFIG_FLAGS_VARIABLE_NAME, &gFactoryConfigVendorGuid, &size));
  return flags && size > kFactoryModeOffset && flags[kFactoryModeOffset] != 0;
}

// Switches the platform state to the BitLocker boot state; TRUE when it was
// switched and *Saved holds the state to put back.
BOOLEAN EnterBitLockerPlatformState(UINT32 *Saved) {
  if (!FactoryConfigurationMode() || !PcdGetBool(PCD_TOKEN_BITLOCKER_PLATFORM_STATE)) return FALSE;
  PlatformStateProtocol *state = PlatformState();
  if (state == nullptr) return FALSE;
  UINT32 saved = 0;
  if (state->GetState == nullptr || EFI_ERROR(state->GetState(&saved))) saved = 0;
  UINT32 bitlocker = PLATFORM_STATE_BITLOCKER_BOOT;
  if (state->SetState != nullptr) IgnoreStatus(state->SetState(&bitlocker));
  *Saved = saved;
  return TRUE;
}

VOID RestorePlatformState(UINT32 Saved) {
  PlatformStateProtocol *state = PlatformState();
  if (state != nullptr && state->SetState != nullptr) IgnoreStatus(state->SetState(&Saved));
}

// Connects every USB host controller (PCI base class 0x0C, subclass 0x03)
// recursively; the status of the last connection, EFI_NOT_FOUND when there
// is no such controller.
[[nodiscard]] EFI_STATUS ConnectAllUsbHostControllers() {
  EFI_STATUS status = EFI_NOT_FOUND;
  RETURN_IF_ERROR(ForEachHandleWith<EFI_PCI_IO_PROTOCOL>(gEfiPciIoProtocolGuid, [&](EFI_HANDLE Handle,
                                                                                   EFI_PCI_IO_PROTOCOL *PciIo) {
    if (IsUsbHostController(PciIo)) status = BS()->ConnectController(Handle, nullptr, nullptr, TRUE);
  }));
  return status;
}

// Loads the image of a UEFI option through the boot policy. On failure the
// attempt is over and Option->Status says why.
BOOLEAN LoadOptionImage(LoadOption *Option, EFI_HANDLE *Image) {
  EFI_DEVICE_PATH_PROTOCOL *path = DevicePathDuplicate(Option->FilePath);
  UINTN size = 0;
  PoolPtr<VOID> file(path != nullptr ? GetBootFileBuffer(&path, &size) : nullptr);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> expanded(path);
  if (!file) {
    Report(kMinorError, kLoadErrorCode);
    Option->Status = EFI_NOT_FOUND;
    return FALSE;
  }
  Report(EFI_PROGRESS_CODE, AMTBOOT_STATUS_OS_LOADER_LOAD);
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = BS()->LoadImage(TRUE, ImageHandle(), expanded.Get(), file.Get(), size, &image);
  file.Reset();
  expanded.Reset();
  if (EFI_ERROR(status)) {
    if (status == EFI_SECURITY_VIOLATION) {
      DEBUG_WARN(u"Boot%04x \"%s\" not booted: secure boot refused its image (EFI_SECURITY_VIOLATION)",
                 (UINT32)Option->OptionNumber, Option->Description);
      // The image was loaded although it failed authentication; it is not
      // started, so it is unloaded here.
      if (image != nullptr) IgnoreStatus(BS()->UnloadImage(image));
      ShowSecureBootViolation();
    }
    Report(kMinorError, kLoadErrorCode);
    Option->Status = status;
    return FALSE;
  }
  *Image = image;
  return TRUE;
}

VOID StartOptionImage(LoadOption *Option, EFI_HANDLE Image, BOOLEAN RestoreState, UINT32 SavedState) {
  auto *loaded = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(Image, gEfiLoadedImageProtocolGuid);
  if (loaded != nullptr) {
    loaded->LoadOptionsSize = Option->OptionalDataSize;
    loaded->LoadOptions = Option->OptionalData;
    loaded->ParentHandle = nullptr;
  }
  IgnoreStatus(BS()->SetWatchdogTimer(BOOT_WATCHDOG_SECONDS, 0, 0, nullptr));
  Report(EFI_PROGRESS_CODE, AMTBOOT_STATUS_OS_LOADER_START);
  UINTN exit_data_size = 0;
  CHAR16 *exit_data = nullptr;
  EFI_STATUS status = BS()->StartImage(Image, &exit_data_size, &exit_data);
  Option->ExitDataSize = exit_data_size;
  Option->ExitData = exit_data;
  if (RestoreState) RestorePlatformState(SavedState);
  Option->Status = status;
  if (EFI_ERROR(status)) Report(kMinorError, kBootFailedCode);
  IgnoreStatus(BS()->SetWatchdogTimer(0, 0, 0, nullptr));
  BootLogoProtocol *boot_logo = Located<BootLogoProtocol>(gBootLogoProtocolGuid);
  if (boot_logo != nullptr) {
    if (boot_logo->SetBootLogo != nullptr) IgnoreStatus(boot_logo->SetBootLogo(boot_logo, nullptr, 0, 0, 0, 0));
  }
  DeleteGlobalVariable(EFI_BOOT_CURRENT_VARIABLE_NAME);
}

}  // namespace

BootRequest MakeBootRequest(LoadOption *Option, BOOLEAN SkipPrebootAuthentication) {
  BootRequest request;
  request.Option = Option;
  request.Target = ClassifyBootTarget(Option);
  request.SkipPrebootAuthentication = SkipPrebootAuthentication;
  return request;
}

VOID BootOption(const BootRequest &Request) {
  if (Request.Target.Network) {
    RunNetworkBootHook();
    ClearScreen();
  }
  BootLoadOptionCore(Request);
  ClearScreen();
}

VOID BootLoadOption(LoadOption *Option) { BootOption(MakeBootRequest(Option)); }

VOID BootLoadOptionCore(LoadOption *Option) { BootLoadOptionCore(MakeBootRequest(Option)); }

VOID BootLoadOptionCore(const BootRequest &Request) {
  LoadOption *Option = Request.Option;
  const BootTarget &target = Request.Target;
  if (Option == nullptr) return;
  if (!target.ValidPath) {
    Option->Status = EFI_INVALID_PARAMETER;
    return;
  }
  const BootRefusal refusal = BootRefusalOf(Option, target);
  if (refusal != BOOT_ALLOWED) {
    DEBUG_WARN(u"Boot%04x \"%s\" not booted: %s", (UINT32)Option->OptionNumber, Option->Description,
               BootRefusalText(refusal));
    Option->Status = EFI_UNSUPPORTED;
    return;
  }

  UINT16 number = 0;
  EFI_STATUS status = AssignBootOptionNumber(Option, &number);
  if (EFI_ERROR(status)) {
    Option->Status = status;
    return;
  }
  if (Option->BootNext) DeleteGlobalVariable(EFI_BOOT_NEXT_VARIABLE_NAME);
  IgnoreStatus(SetVariableOrReport(EFI_BOOT_CURRENT_VARIABLE_NAME, &gEfiGlobalVariableGuid, kBootCurrentAttributes,
                                   sizeof(number), &number));

  if (!PathLeadsIntoFirmwareVolume(Option->FilePath)) {
    Report(EFI_PROGRESS_CODE, kReadyToBootCode);
    const PREBOOT_AUTH_ROUTINE preboot_auth = RegisteredBootHooks().PrebootAuth;
    if (preboot_auth != nullptr && !SkipsPrebootAuthentication(target)) preboot_auth(Request);
    SignalReadyToBoot();
  }

  const BOOLEAN bios_path = target.BiosPath;
  if (bios_path && !target.Bbs) {
    // A BIOS boot specification path other than a BBS node names nothing
    // this system can boot.
    Option->Status = EFI_UNSUPPORTED;
    return;
  }
  EFI_HANDLE image = nullptr;
  if (!bios_path && !LoadOptionImage(Option, &image)) return;

  if ((Option->Attributes & kCategoryMask) == 0 && PcdGetBool(PCD_TOKEN_UPDATE_MEMORY_TYPE_INFORMATION)) {
    UpdateMemoryTypeInformation();
  }

  UINT32 saved_state = 0;
  BOOLEAN restore_state = FALSE;
  if (TargetDiskHasBitLocker(Option, target)) {
    restore_state = EnterBitLockerPlatformState(&saved_state);
    if (IsPlatformRequestFlagSet() && !PcdGetBool(PCD_TOKEN_BITLOCKER_USB_CONNECTED) &&
        !EFI_ERROR(ConnectAllUsbHostControllers())) {
      IgnoreStatus(PcdSetBool(PCD_TOKEN_BITLOCKER_USB_CONNECTED, TRUE));
    }
  }

  if (bios_path) {
    const LEGACY_BOOT_ROUTINE legacy_boot = RegisteredBootHooks().LegacyBoot;
    if (legacy_boot == nullptr) {
      Option->Status = EFI_UNSUPPORTED;
    } else {
      legacy_boot(Request);
    }
    if (restore_state) RestorePlatformState(saved_state);
    return;
  }
  StartOptionImage(Option, image, restore_state, saved_state);
}

VOID ShowSecureBootViolation() {
  UINTN size = 0;
  PoolPtr<UINT8> secure_boot((UINT8 *)GetVariableData(EFI_SECURE_BOOT_MODE_NAME, &gEfiGlobalVariableGuid, &size));
  if (!secure_boot || size < 1 || secure_boot[0] != 1) return;
  PlatformPromptProtocol *prompt = PlatformPrompt();
  if (prompt == nullptr) return;
  PoolPtr<CHAR16 *> lines((CHAR16 **)PoolAllocZeroed(3 * sizeof(CHAR16 *)));
  if (!lines) return;
  lines[0] = (CHAR16 *)u"Selected boot image did not authenticate.";
  lines[1] = (CHAR16 *)u"Please press enter to attempt boot to next device.";
  lines[2] = nullptr;
  BeginInteractiveSection();
  IgnoreStatus(ShowLinesUntilEnter(prompt, u"Secure Boot", lines.Get(), 2));
  EndInteractiveSection();
}
