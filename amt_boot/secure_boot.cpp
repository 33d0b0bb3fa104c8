#include "amt_boot/secure_boot.h"

#include "platform/amt/oem_variables.h"
#include "platform/firmware.h"
#include "services/platform_services.h"
#include "support/status.h"

namespace {

// Non-volatile, boot-service access: the marker is no runtime business.
constexpr UINT32 kRestoreMarkerAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Reads a one-byte variable; a variable of any other size fails.
[[nodiscard]] EFI_STATUS ReadByteVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT8 *Value) {
  UINTN size = sizeof(*Value);
  UINT32 attributes = 0;
  RETURN_IF_ERROR(RS()->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, &attributes, &size, Value));
  RETURN_STATUS_IF(size != sizeof(*Value), EFI_BAD_BUFFER_SIZE);
  if (Attributes != nullptr) *Attributes = attributes;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS WriteByteVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT8 Value) {
  return RS()->SetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, Attributes, sizeof(Value), &Value);
}

VOID DeleteRestoreMarker() {
  IgnoreStatus(RS()->SetVariable((CHAR16 *)RESTORE_BOOT_SETTINGS_VARIABLE_NAME,
                                 (EFI_GUID *)&gRestoreBootSettingsVendorGuid, 0, 0, nullptr));
}

[[noreturn]] VOID ColdResetAndWait() {
  RS()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  for (;;) {
    __asm__ volatile("pause");
  }
}

}  // namespace

EFI_STATUS RestoreSecureBootSettings() {
  const BOOLEAN keep = AmtPolicyQuery(AMT_POLICY_QUERY_KEEP_SECURE_BOOT);
  const BOOLEAN redirection = AmtPolicyQuery(AMT_POLICY_QUERY_REDIRECTION);

  UINT32 attributes = 0;
  UINT8 secure_boot = 0;
  if (EFI_ERROR(ReadByteVariable(SECURE_BOOT_ENABLE_VARIABLE_NAME, &gSecureBootEnableVendorGuid, &attributes,
                                 &secure_boot))) {
    return EFI_SUCCESS;
  }

  UINT8 marker = 0;
  const BOOLEAN marker_read = !EFI_ERROR(
      ReadByteVariable(RESTORE_BOOT_SETTINGS_VARIABLE_NAME, &gRestoreBootSettingsVendorGuid, nullptr, &marker));

  // A switch that cannot be written (write-protected, a full store) changes
  // nothing: the marker stays as it was and no reset follows, since the
  // next boot would find the same setting and reset again, boot after boot.
  if (marker_read && marker == 1 && secure_boot == 0 && (!redirection || keep)) {
    if (EFI_ERROR(WriteByteVariable(SECURE_BOOT_ENABLE_VARIABLE_NAME, &gSecureBootEnableVendorGuid, attributes, 1))) {
      return EFI_SUCCESS;
    }
    DeleteRestoreMarker();
    ColdResetAndWait();
  }

  if (redirection && secure_boot == 1 && !keep) {
    // The marker goes first. Should the power go (or the switch's write
    // fail) between the two, a marker with secure boot still on is cleared
    // below; secure boot off without the marker would stay off for good.
    if (EFI_ERROR(WriteByteVariable(RESTORE_BOOT_SETTINGS_VARIABLE_NAME, &gRestoreBootSettingsVendorGuid,
                                    kRestoreMarkerAttributes, 1))) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(WriteByteVariable(SECURE_BOOT_ENABLE_VARIABLE_NAME, &gSecureBootEnableVendorGuid, attributes, 0))) {
      DeleteRestoreMarker();
      return EFI_SUCCESS;
    }
    ColdResetAndWait();
  }
  // A marker while secure boot is on is false: a switch or a restore that
  // the power cut short left it. It goes, or it would switch secure boot
  // back on after the setup program switched it off.
  if (marker_read && marker == 1 && secure_boot == 1) DeleteRestoreMarker();
  return EFI_SUCCESS;
}
