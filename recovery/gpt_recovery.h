// The GPT recovery volume: a GPT partition's file system that holds the
// Windows boot manager or the maker's recovery loader.
#ifndef AMTBOOT_RECOVERY_GPT_RECOVERY_H
#define AMTBOOT_RECOVERY_GPT_RECOVERY_H

#include "platform/efi_types.h"

// TRUE when the first hard-drive media node (type 4, subtype 1) of Handle's
// device path carries signature type 2 (a GUID partition). FALSE when the
// handle has no valid path or no such node.
BOOLEAN IsGptPartitionHandle(EFI_HANDLE Handle);

// Walks the file system handles in the platform's order; the first GPT
// partition whose volume holds RECOVERY_WINDOWS_LOADER or, failing that,
// RECOVERY_MAKER_LOADER is written to "Gpt_OS_Recovery_Handle". TRUE when
// one was found.
BOOLEAN FindGptRecoveryVolume();

#endif
