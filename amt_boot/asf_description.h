// The ASF boot request in words, for the decision records of the ASF boot
// (services/debug.h). Only the builds that keep the debug messages have it;
// in the release image DebugAsfRequest does nothing.
#ifndef AMTBOOT_AMT_BOOT_ASF_DESCRIPTION_H
#define AMTBOOT_AMT_BOOT_ASF_DESCRIPTION_H

#include "platform/efi_types.h"

#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES
// "force PXE boot", ..., "special command 0x07" for one without a name
// (written into Buffer, of BufferSize bytes, in that case).
const CHAR16 *AsfSpecialCommandName(UINT8 Command, CHAR16 *Buffer, UINTN BufferSize);
// Reports the record (AsfBootOptions, 13 bytes) at info level: its special
// command and parameter, boot options, OEM parameters and IANA number.
VOID DebugAsfRequest(const UINT8 *Record);
#else
inline VOID DebugAsfRequest(const UINT8 *) {}
#endif

#endif
