#include "recovery/locked_drive.h"

#include "platform/amt/oem_variables.h"
#include "platform/amt/pcd_tokens.h"
#include "platform/firmware.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/storage_security_command.h"
#include "platform/tcg_storage.h"
#include "services/pcd_access.h"
#include "services/debug.h"
#include "services/variables.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/status.h"

namespace {

constexpr UINT8 kLockingDescriptorVersion = 1;

UINT32 ReadBigEndian32(const UINT8 *p) {
  return ((UINT32)p[0] << 24) | ((UINT32)p[1] << 16) | ((UINT32)p[2] << 8) | (UINT32)p[3];
}

// The medium ID the drive's requests name: that of its Block I/O medium,
// or 0 for a drive without Block I/O.
UINT32 MediaIdOf(EFI_HANDLE Handle) {
  const auto *block_io = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
  if (block_io == nullptr) return 0;
  return block_io->Media != nullptr ? block_io->Media->MediaId : 0;
}

// The drive's Level 0 discovery: FALSE when the request fails or the
// response cannot be read; otherwise *Locked is its verdict.
BOOLEAN AskDrive(EFI_HANDLE Handle, BOOLEAN *Locked) {
  auto *security =
      ProtocolOn<EFI_STORAGE_SECURITY_COMMAND_PROTOCOL>(Handle, gEfiStorageSecurityCommandProtocolGuid);
  if (security == nullptr) return FALSE;
  UINT8 response[TCG_LEVEL0_DISCOVERY_BUFFER_SIZE];
  MemZero(response, sizeof response);
  UINTN transferred = 0;
  if (EFI_ERROR(security->ReceiveData(security, MediaIdOf(Handle), TCG_LEVEL0_DISCOVERY_TIMEOUT,
                                      TCG_SECURITY_PROTOCOL_1, TCG_LEVEL0_DISCOVERY_COMID, sizeof response,
                                      response, &transferred)))
    return FALSE;
  // A drive never transfers more than the buffer holds.
  if (transferred > sizeof response) transferred = sizeof response;
  return ReadDiscoveryVerdict(response, transferred, Locked);
}

// Whether any drive, asked in the platform's order, answers that locking is
// enabled. One such drive decides: a later drive that answers unlocked, or
// whose request fails, does not clear it (the recovery would otherwise boot
// past a drive that stays locked until the cold reset).
BOOLEAN LockedDrivePresent() {
  BOOLEAN locked = FALSE;
  const HandleBuffer handles = HandlesWith(&gEfiStorageSecurityCommandProtocolGuid);
  for (UINTN i = 0; i < handles.Count(); ++i) {
    BOOLEAN verdict = FALSE;
    if (AskDrive(handles[i], &verdict) && verdict) locked = TRUE;
  }
  return locked;
}

}  // namespace

BOOLEAN IsColdResetMarkerPresent() {
  UINT8 marker = 0;
  UINTN size = sizeof marker;
  return !EFI_ERROR(RS()->GetVariable((CHAR16 *)RECOVERY_COLD_RESET_VARIABLE, (EFI_GUID *)&gQvVendorGuid, nullptr,
                                      &size, &marker));
}

BOOLEAN ReadDiscoveryVerdict(const UINT8 *Response, UINTN Size, BOOLEAN *Locked) {
  if (Response == nullptr || Locked == nullptr || Size < TCG_LEVEL0_HEADER_SIZE) return FALSE;
  // The header's length counts the bytes after its own 4-byte field.
  const UINT64 claimed = (UINT64)ReadBigEndian32(Response) + 4;
  if (claimed > Size) return FALSE;
  *Locked = FALSE;
  if (claimed <= TCG_LEVEL0_LOCKING_FEATURE_FLAGS_OFFSET) return TRUE;
  const UINT8 flags = Response[TCG_LEVEL0_LOCKING_FEATURE_FLAGS_OFFSET];
  *Locked = (Response[TCG_LEVEL0_LOCKING_FEATURE_VERSION_OFFSET] >> 4) == kLockingDescriptorVersion &&
            (flags & TCG_LOCKING_SUPPORTED) != 0 && (flags & TCG_LOCKING_ENABLED) != 0;
  return TRUE;
}

VOID ResetForLockedDrive() {
  if (!LockedDrivePresent()) return;

  if (IsColdResetMarkerPresent()) {
    DEBUG_INFO(u"recovery: a drive is locked and the cold reset has taken place: the recovery goes on");
    // The reset has taken place already.
    IgnoreStatus(SetVariableOrReport(RECOVERY_COLD_RESET_VARIABLE, &gQvVendorGuid, RECOVERY_COLD_RESET_ATTRIBUTES, 0,
                                     nullptr));
    return;
  }
  PCD_PROTOCOL *pcd = GetPcdProtocol();
  if (pcd != nullptr && pcd->GetBool(PCD_TOKEN_RECOVERY_AUTH_GATE)) {
    DEBUG_INFO(u"recovery: a drive is locked; the platform holds the cold reset back (PCD 324), the recovery goes "
               u"on");
    return;
  }
  DEBUG_INFO(u"recovery: a drive is locked: cold reset, the recovery waits for the next boot");
  const UINT8 marker = 0;
  IgnoreStatus(SetVariableOrReport(RECOVERY_COLD_RESET_VARIABLE, &gQvVendorGuid, RECOVERY_COLD_RESET_ATTRIBUTES,
                                   sizeof marker, &marker));
  RS()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
