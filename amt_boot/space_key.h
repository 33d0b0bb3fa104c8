// One space-bar key placed in the 8042 keyboard controller's output buffer,
// as if the keyboard had sent it: the key that a storage-redirection or
// removable-media boot loader waits for ("press any key to boot from CD").
//
// Each of the two writes waits first for the controller, at most
// KBC_WAIT_STALL_LIMIT stalls of KBC_WAIT_STALL_US microseconds (about two
// seconds). A machine without a controller reads all ones at its status
// port and so costs both waits in full. Nothing else in this system touches
// the controller, so the port accesses are not guarded.
#ifndef AMTBOOT_AMT_BOOT_SPACE_KEY_H
#define AMTBOOT_AMT_BOOT_SPACE_KEY_H

#include "platform/efi_types.h"

// Reads the status port until none of the bits in Mask is set, stalling
// between reads. A bit still set after the last allowed stall is a timeout,
// even if it would clear on the next read.
//   EFI_SUCCESS  the bits are clear
//   EFI_TIMEOUT  they stayed set through KBC_WAIT_STALL_LIMIT stalls
[[nodiscard]] EFI_STATUS KbcWaitWhileStatus(UINT8 Mask);

// Step 1: waits for the output buffer to be empty, then writes the command
// KBC_COMMAND_WRITE_KEYBOARD_OUTPUT. Step 2 runs whatever step 1 gave: waits
// for the input buffer to be empty, then writes KBC_SCAN_CODE_SPACE_MAKE to
// the data port. A step that times out writes nothing.
//   EFI_SUCCESS  both bytes were written
//   EFI_TIMEOUT  at least one wait gave up (callers go on regardless)
[[nodiscard]] EFI_STATUS InjectSpaceKey();

#endif
