// The ASF watchdog in the ME: the gate that allows it and the ASF 2.0
// start- and stop-watchdog-timer messages.
//
// Nothing here reports a failure: a closed gate, a timeout of 0 or an ME
// that is not ready for a message means no message; a failed send is not
// examined.
#ifndef AMTBOOT_AMT_WATCHDOG_H
#define AMTBOOT_AMT_WATCHDOG_H

#include "platform/efi_types.h"

// TRUE only when the AMT platform data block is present, the AMT
// configuration block is found with AMT_CONFIG_WATCHDOG_ALLOWED set, and the
// platform data flags have both AMT_PLATFORM_WATCHDOG_ENABLED and
// AMT_PLATFORM_WATCHDOG_GATE set.
BOOLEAN WatchdogEnabled();

// Sends the 20-byte start-watchdog-timer message for the firmware watchdog
// (OsWatchdog FALSE: the platform data's firmware timeout, event source 0x00,
// event data 2 0x02) or the OS watchdog (TRUE: the OS timeout, 0x48, 0x04),
// when the gate is open, the timeout is not 0 and the ME is ready.
VOID StartWatchdog(BOOLEAN OsWatchdog);

// Sends the 4-byte stop-watchdog-timer message when the gate is open and the
// ME is ready.
VOID StopWatchdog();

#endif
