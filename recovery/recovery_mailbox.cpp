#include "recovery/recovery_mailbox.h"

#include "platform/driver_state.h"
#include "platform/hardware_io.h"
#include "platform/pi/legacy_region.h"
#include "platform/unaligned.h"
#include "support/firmware_access.h"
#include "support/status.h"

DRIVER_STATE EFI_LEGACY_REGION2_PROTOCOL *gLegacyRegion = nullptr;

namespace {

static_assert(RECOVERY_MAILBOX_ARMED_OFFSET + 1 <= RECOVERY_MAILBOX_REGION_SIZE, "the armed byte is in the range");
// The start field covers offsets 0x7B to 0x7E, directly after the armed byte at 0x7A.
static_assert(RECOVERY_MAILBOX_START_OFFSET + 4 <= RECOVERY_MAILBOX_REGION_SIZE, "the start block is in the range");

// The only writes to the region: Size bytes at Offset of the mailbox range,
// which the callers' constant offsets keep inside it.
template <UINTN Offset, UINTN Size>
VOID WriteMailbox(const VOID *Data) {
  static_assert(Offset + Size <= RECOVERY_MAILBOX_REGION_SIZE, "mailbox writes stay in the protected range");
  PhysicalWrite(RECOVERY_MAILBOX_REGION_BASE + Offset, Data, Size);
}

VOID WriteArmed(UINT8 Armed) { WriteMailbox<RECOVERY_MAILBOX_ARMED_OFFSET, 1>(&Armed); }

VOID WriteStart(UINT32 Start) {
  UINT8 bytes[4];
  // Going through a byte array keeps the stored order fixed: 0x12345678 is written as 78 56 34 12.
  WriteUnaligned32(bytes, Start);
  WriteMailbox<RECOVERY_MAILBOX_START_OFFSET, 4>(bytes);
}

UINT32 ReadStart() {
  UINT8 bytes[4];
  PhysicalRead(RECOVERY_MAILBOX_REGION_BASE + RECOVERY_MAILBOX_START_OFFSET, bytes, sizeof bytes);
  return ReadUnaligned32(bytes);
}

}  // namespace

EFI_STATUS SetRecoveryMailbox(UINT32 Operation, UINT32 Value) {
  EFI_LEGACY_REGION2_PROTOCOL *region = LocateOnce(gLegacyRegion, gEfiLegacyRegion2ProtocolGuid);
  RETURN_STATUS_IF(region == nullptr, EFI_NOT_FOUND);
  UINT32 granularity = 0;
  RETURN_IF_ERROR(region->UnLock(region, RECOVERY_MAILBOX_REGION_BASE, RECOVERY_MAILBOX_REGION_SIZE, &granularity));
  BOOLEAN known = TRUE;
  switch (Operation) {
    case RECOVERY_MAILBOX_SET:
      WriteStart(Value);
      break;
    case RECOVERY_MAILBOX_ARM:
      // Without a start block the armed byte keeps its old value; it is not cleared here.
      if (ReadStart() != RECOVERY_MAILBOX_NO_PARTITION) WriteArmed(1);
      break;
    default:
      known = Operation == RECOVERY_MAILBOX_RESET;
      WriteStart(RECOVERY_MAILBOX_NO_PARTITION);
      WriteArmed(0);
      break;
  }
  // No case returns early, so each successful UnLock reaches this Lock.
  const EFI_STATUS locked = region->Lock(region, RECOVERY_MAILBOX_REGION_BASE, RECOVERY_MAILBOX_REGION_SIZE, &granularity);
  return known ? locked : EFI_INVALID_PARAMETER;
}
