// The console variables: ConIn, ConOut, ErrOut (non-volatile) and their
// volatile ConInDev, ConOutDev, ErrOutDev companions, each a multi-instance
// device path. Adding or removing one instance, and replacing ConIn for a
// while with a backup that it is later restored from.
//
// The variables come from other software: every path read from one is
// checked with DevicePathIsValid against the variable's size before it is
// walked. A variable that does not hold a valid path is taken as an empty
// list (and is rewritten only with what the call adds).
//
// Boot-services thread, at the caller's TPL (TPL_CALLBACK and below, as the
// variable services and the pool allow).
#ifndef AMTBOOT_BOOT_MANAGER_CONSOLE_VARIABLES_H
#define AMTBOOT_BOOT_MANAGER_CONSOLE_VARIABLES_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

// Console variable indexes for UpdateConsoleVariable.
#define CONSOLE_VARIABLE_CON_IN 0u
#define CONSOLE_VARIABLE_CON_OUT 1u
#define CONSOLE_VARIABLE_ERR_OUT 2u
#define CONSOLE_VARIABLE_CON_IN_DEV 3u
#define CONSOLE_VARIABLE_CON_OUT_DEV 4u
#define CONSOLE_VARIABLE_ERR_OUT_DEV 5u
#define CONSOLE_VARIABLE_COUNT 6u

// Removes every instance of the variable Index that matches Remove (an
// instance that is a prefix of Remove or has it as a prefix), then adds Add
// as the last instance unless an identical instance is present already (a
// partly matching one is dropped first). The variable is then written with
// its attributes (7 for indexes 0 to 2, 6 for 3 to 5) and the size of the
// whole list, also when nothing changed; an empty list deletes it.
// Add and Remove are only read (either may be null); they must be valid
// device paths (an invalid one counts as absent).
//   EFI_INVALID_PARAMETER  Index above 5; nothing is read or written
//   EFI_UNSUPPORTED        Add and Remove are the same pointer (both null
//                          included); nothing is read or written
//   EFI_OUT_OF_RESOURCES   the pool refused; the variable is unchanged
//   the read's status      the variable exists but could not be read; it is
//                          unchanged
//   otherwise              the status of the SetVariable call (EFI_NOT_FOUND
//                          when an empty list deletes a missing variable)
[[nodiscard]] EFI_STATUS UpdateConsoleVariable(UINTN Index, const EFI_DEVICE_PATH_PROTOCOL *Add,
                                               const EFI_DEVICE_PATH_PROTOCOL *Remove);

// A caller's replacement of ConIn: receives ConIn's data as the variable
// holds it (null and 0 when ConIn is missing) and its size, and may store
// another path and size in both (null and 0 remove ConIn). The data comes
// from the variable store unchecked: a routine that walks it checks it with
// DevicePathIsValid against *Size first. It must not free what it was given;
// a new path it stores is a pool block that ReplaceConsoleInput owns and
// frees after the call.
typedef VOID (*CONSOLE_INPUT_REPLACEMENT)(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size);

// With Replace: when ConIn is not replaced yet (no "ConInModify" under
// VendorGuid), writes the marker ConInModify = 1 and the backup ConInBackup
// (ConIn's data as it is, empty when ConIn is missing), both attributes 7
// under VendorGuid, then lets Replace change the path and writes ConIn with
// what it left (attributes 7; size 0 deletes ConIn). While the marker exists
// it changes nothing.
// With a null Replace: when the marker exists, deletes it, writes ConIn back
// from the backup (deletes ConIn when the backup is missing or empty) and
// deletes the backup. Without the marker it changes nothing.
// Write failures are not acted on: a marker that could not be written leaves
// the next call free to replace again. When one of the three variables
// exists but cannot be read (the pool refused), nothing is written. A null
// VendorGuid does nothing.
VOID ReplaceConsoleInput(const EFI_GUID *VendorGuid, CONSOLE_INPUT_REPLACEMENT Replace);

#endif
