// Legacy hardware of this platform that the driver reaches directly: the
// 8042 keyboard controller, the second CMOS bank, and the recovery mailbox in
// the legacy BIOS region.
#ifndef AMTBOOT_PLATFORM_PLATFORM_HARDWARE_H
#define AMTBOOT_PLATFORM_PLATFORM_HARDWARE_H

#include "platform/efi_types.h"

// ---- 8042 keyboard controller ---------------------------------------------------

#define KBC_DATA_PORT 0x60
#define KBC_STATUS_PORT 0x64  // read: status; write: command
#define KBC_COMMAND_PORT 0x64

#define KBC_STATUS_OUTPUT_BUFFER_FULL 0x01
#define KBC_STATUS_INPUT_BUFFER_FULL 0x02

#define KBC_COMMAND_WRITE_KEYBOARD_OUTPUT 0xD2
#define KBC_SCAN_CODE_SPACE_MAKE 0x39  // scan code set 1

// A wait for the controller gives up after this many 15-microsecond stalls.
#define KBC_WAIT_STALL_US 15u
#define KBC_WAIT_STALL_LIMIT 0x20000u

// ---- Second CMOS bank --------------------------------------------------------------

// Its index and data ports (0x72, 0x73) are declared with the CMOS access
// helper in support/cmos.h.

// Bit 0: a platform request is pending (set by another component, cleared by
// the recovery boot).
#define CMOS_PLATFORM_REQUEST_REGISTER 0x6B
#define CMOS_PLATFORM_REQUEST_FLAG 0x01

// ---- Recovery mailbox in the legacy BIOS region ----------------------------------

// The write-protected range that holds the mailbox; it is unlocked and locked
// again around every change.
#define LEGACY_BIOS_MAILBOX_REGION_START 0xF8000u
#define LEGACY_BIOS_MAILBOX_REGION_LENGTH 0x85u

#define RECOVERY_MAILBOX_ADDRESS 0xF807Au
#define RECOVERY_MAILBOX_ARMED_ADDRESS 0xF807Au            // 1 byte: 1 = armed
#define RECOVERY_MAILBOX_PARTITION_START_ADDRESS 0xF807Bu  // 32 bits, little-endian
#define RECOVERY_MAILBOX_NO_PARTITION 0xFFFFFFFFu
#define RECOVERY_MAILBOX_ARMED 1u

#pragma pack(push, 1)

// The mailbox belongs to the platform's legacy BIOS image; this system only
// writes it.
struct RecoveryMailbox {
  UINT8 Armed;
  UINT32 PartitionStart;  // starting block of the recovery partition
};

#pragma pack(pop)

static_assert(sizeof(RecoveryMailbox) == 5, "layout");
static_assert(RECOVERY_MAILBOX_ADDRESS + __builtin_offsetof(RecoveryMailbox, PartitionStart) ==
                  RECOVERY_MAILBOX_PARTITION_START_ADDRESS,
              "layout");

static_assert(RECOVERY_MAILBOX_PARTITION_START_ADDRESS + 4 <=
                  LEGACY_BIOS_MAILBOX_REGION_START + LEGACY_BIOS_MAILBOX_REGION_LENGTH,
              "the mailbox lies inside the unlocked range");

#endif
