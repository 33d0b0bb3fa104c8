#include "preboot_auth/preboot_auth.h"

#include "boot_manager/hii_packages.h"
#include "boot_manager/hii_strings.h"
#include "platform/amt/application_launcher.h"
#include "platform/amt/pcd_tokens.h"
#include "platform/amt/platform_prompt.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/protocols/simple_file_system.h"
#include "preboot_strings/preboot_messages.h"
#include "recovery/os_recovery.h"
#include "services/platform_services.h"
#include "services/debug.h"
#include "services/variables.h"
#include "support/file_access.h"
#include "support/firmware_access.h"
#include "support/fv_access.h"
#include "support/interactive_section.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/prompt.h"
#include "support/status.h"

// The message package list, registered on the first message and kept for
// the rest of the boot (the driver never removes what it registered); null
// until then, and again after a registration that failed, so the next
// message tries again.
DRIVER_STATE EFI_HII_HANDLE gPrebootMessageHiiHandle = nullptr;

namespace {

// The option word the firmware-resident application is started with when
// the application asks for it.
constexpr UINT16 kFvApplicationOptionWord = 0x00F9;

// The launch data from the provider's slot-6 member; none (null, 0) without
// a provider or when it hands out nothing. The owner clears every byte
// before the block goes back to the pool: the data is meant for the
// application alone.
class LaunchData {
 public:
  LaunchData() {
    auto *provider = Located<LaunchDataProviderProtocol>(gLaunchDataProviderProtocolGuid);
    if (provider == nullptr || provider->GetLaunchData == nullptr) return;
    VOID *data = nullptr;
    UINT64 size = 0;
    if (EFI_ERROR(provider->GetLaunchData(&data, &size)) || data == nullptr) return;
    data_ = data;
    size_ = size;
  }
  ~LaunchData() {
    if (data_ == nullptr) return;
    MemZero(data_, (UINTN)size_);
    PoolFree(data_);
  }
  LaunchData(const LaunchData &) = delete;
  LaunchData &operator=(const LaunchData &) = delete;

  VOID *Data() const { return data_; }
  // The size as the launcher takes it (32 bits).
  UINT32 Size32() const { return (UINT32)size_; }

 private:
  VOID *data_ = nullptr;
  UINT64 size_ = 0;
};

// Calls the launcher with the level lowered to TPL_APPLICATION, and raises
// it back to the caller's level before anything else runs here.
EFI_STATUS LaunchAtApplicationLevel(ApplicationLauncherProtocol *Launcher, const LaunchData &Data) {
  const ApplicationLevelDrop drop;
  return Launcher->Launch(PREBOOT_AUTH_APPLICATION_PATH, Data.Data(), Data.Size32());
}

VOID ActOnResult(EFI_STATUS Result) {
  switch (Result) {
    case PREBOOT_AUTH_RESULT_RECOVERY:
      DEBUG_INFO(u"pre-boot authentication: the application asked for the OS recovery");
      // IsOsRecoveryAvailable may start the recovery itself (after the cold
      // reset of a locked drive).
      // Its boots are boots of a local disk option and come back here with
      // requests that skip the launch (BootRequest).
      if (IsOsRecoveryAvailable()) StartOsRecovery();
      break;
    case PREBOOT_AUTH_RESULT_FV_APPLICATION:
      DEBUG_INFO(u"pre-boot authentication: the application asked for the firmware-resident application");
      IgnoreStatus(LaunchFvApplication(&kFvApplicationOptionWord));
      break;
    case PREBOOT_AUTH_RESULT_ERROR:
      DEBUG_WARN(u"pre-boot authentication: the application reported an error; the error message is shown");
      ShowPrebootAuthMessage(PREBOOT_AUTH_RESULT_ERROR);
      break;
    case EFI_NOT_FOUND:
      if (PcdGetBool(PCD_TOKEN_RECOVERY_AUTH_GATE)) {
        DEBUG_WARN(u"pre-boot authentication: the application answered not found; the not-found message is shown");
        ShowPrebootAuthMessage(EFI_NOT_FOUND);
      } else {
        DEBUG_WARN(u"pre-boot authentication: the application answered not found; nothing shown (PCD 324 off)");
      }
      break;
    default:
      DEBUG_INFO(u"pre-boot authentication: the application returned 0x%lx; the boot goes on", (UINT64)Result);
      break;
  }
}

// Registers the message package list unless it is registered already: once
// per boot, without a device handle.
VOID RegisterMessagePackage() {
  if (gPrebootMessageHiiHandle != nullptr) return;
  gPrebootMessageHiiHandle = AddHiiPackages(&gPrebootMessagePackageListGuid, nullptr, PrebootMessagePackage, nullptr);
}

}  // namespace

VOID RunPrebootAuthentication(const BootRequest &Request) {
  static const UINT8 supported = 1;
  IgnoreStatus(RS()->SetVariable((CHAR16 *)FILTER_BOOT_ORDER_SUPPORT_VARIABLE_NAME,
                                 (EFI_GUID *)&gFilterBootOrderVariableGuid,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(supported),
                                 (VOID *)&supported));
  if (Request.SkipPrebootAuthentication) {
    DEBUG_VERBOSE(u"pre-boot authentication skipped: this boot is the recovery boot it asked for");
    return;
  }
  {
    VOID *request = nullptr;
    if (EFI_ERROR(GetVariableWithStatus(FILTER_BOOT_ORDER_VARIABLE_NAME, &gFilterBootOrderVariableGuid, &request,
                                        nullptr))) {
      DEBUG_VERBOSE(u"pre-boot authentication not run: no FilterBootOrder request");
      return;
    }
    PoolFree(request);  // only its presence counts
  }
  if (!IsPrebootAppPresent()) {
    DEBUG_INFO(u"pre-boot authentication not run: no volume holds its application");
    return;
  }
  auto *launcher = Located<ApplicationLauncherProtocol>(gApplicationLauncherProtocolGuid);
  if (launcher == nullptr || launcher->Launch == nullptr) {
    DEBUG_WARN(u"pre-boot authentication not run: its application is present but no application launcher is");
    return;
  }
  DEBUG_INFO(u"pre-boot authentication: application present, launching it");
  const LaunchData data;  // cleared and freed last, after the token is restored

  const BOOLEAN was_running = PcdExGetBool(&gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING);
  IgnoreStatus(PcdExSetBool(&gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING, TRUE));
  BeginInteractiveSection();
  const EFI_STATUS result = LaunchAtApplicationLevel(launcher, data);
  EndInteractiveSection();
  ActOnResult(result);
  IgnoreStatus(PcdExSetBool(&gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING, was_running));
}

BOOLEAN IsPrebootAppPresent() {
  HandleBuffer volumes = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
  for (UINTN i = 0; i < volumes.Count(); ++i) {
    FileHandle root;
    root.Reset(OpenVolumeRoot(volumes[i]));
    if (root.Get() != nullptr && VolumeHoldsFile(root.Get(), PREBOOT_AUTH_APPLICATION_PATH)) return TRUE;
  }
  return FALSE;
}

VOID ShowPrebootAuthMessage(EFI_STATUS Code) {
  RegisterMessagePackage();  // without it, every line below is left out
  PlatformPromptProtocol *prompt = PlatformPrompt();
  if (prompt == nullptr) return;
  PoolPtr<CHAR16 *> lines((CHAR16 **)PoolAllocZeroed(PREBOOT_MESSAGE_LINE_SLOTS * sizeof(CHAR16 *)));
  if (!lines) return;
  UINTN count = 0;
  // A line that cannot be fetched is left out (its status says so).
  if (Code == PREBOOT_AUTH_RESULT_ERROR) {
    IgnoreStatus(AppendMessageLine(lines.Get(), &count, PREBOOT_STRING_ERROR_REPORTED));
    IgnoreStatus(AppendMessageLine(lines.Get(), &count, PREBOOT_STRING_CONTACT_SUPPORT));
  } else {
    IgnoreStatus(AppendMessageLine(lines.Get(), &count, PREBOOT_STRING_NOT_FOUND));
  }
  IgnoreStatus(AppendMessageLine(lines.Get(), &count, PREBOOT_STRING_EMPTY));
  IgnoreStatus(AppendMessageLine(lines.Get(), &count, PREBOOT_STRING_PRESS_ENTER));
  IgnoreStatus(ShowLinesUntilEnter(prompt, u"", lines.Get(), count));
  for (UINTN i = 0; i < count; ++i) PoolFree(lines[i]);
}

CHAR16 *GetMessageString(EFI_STRING_ID StringId) {
  if (gPrebootMessageHiiHandle == nullptr) return nullptr;
  CHAR16 *text = GetHiiString(gPrebootMessageHiiHandle, StringId, nullptr);
  if (text == nullptr) text = GetHiiString(gPrebootMessageHiiHandle, StringId, "en-US");
  return text;
}

EFI_STATUS AppendMessageLine(CHAR16 **Lines, UINTN *Count, EFI_STRING_ID StringId) {
  RETURN_STATUS_IF(Lines == nullptr || Count == nullptr, EFI_INVALID_PARAMETER);
  RETURN_STATUS_IF(*Count >= PREBOOT_MESSAGE_LINE_SLOTS - 1, EFI_OUT_OF_RESOURCES);
  Lines[*Count] = GetMessageString(StringId);
  RETURN_STATUS_IF(Lines[*Count] == nullptr, EFI_NOT_FOUND);
  ++*Count;
  return EFI_SUCCESS;
}
