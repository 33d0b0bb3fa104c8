// The driver's debug messages: one line of text per decision, for the people
// who read a platform's serial log or debug agent.
//
// A message is formatted by WideFormat (support/format.h: the same
// conversions, UCS-2 strings with 's') and reported as a status code of type
// EFI_DEBUG_CODE, value AMTBOOT_DEBUG_<LEVEL> (platform/amt/driver_identity.h)
// and caller gAmtBootDriverGuid, whose extended data is an
// EFI_STATUS_CODE_STRING_DATA designating the text as a UCS-2 string. Any
// status code listener shows it; the level is the value's operation, so a
// listener can choose the levels it prints. Texts longer than
// DEBUG_MESSAGE_CHARACTERS are cut there.
//
// Messages are built into the host library and the debug image
// (AMTBOOT_DEBUG_MESSAGES set to 1). In the release image every DEBUG_*
// call expands to nothing: its arguments are not evaluated and no text of it
// is in the image. Arguments must therefore have no side effects.
//
// May be called at any TPL: a report above TPL_NOTIFY goes out only through a
// status code protocol located earlier (services/status_report.h).
#ifndef AMTBOOT_SERVICES_DEBUG_H
#define AMTBOOT_SERVICES_DEBUG_H

#include "platform/amt/driver_identity.h"
#include "platform/efi_types.h"

#define DEBUG_MESSAGE_CHARACTERS 240

#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES

// Formats and reports one message at Level (an AMTBOOT_DEBUG_* value).
VOID DebugMessage(UINT32 Level, const CHAR16 *Format, ...);

#define DEBUG_ERROR(...) DebugMessage(AMTBOOT_DEBUG_ERROR, __VA_ARGS__)
#define DEBUG_WARN(...) DebugMessage(AMTBOOT_DEBUG_WARN, __VA_ARGS__)
#define DEBUG_INFO(...) DebugMessage(AMTBOOT_DEBUG_INFO, __VA_ARGS__)
#define DEBUG_VERBOSE(...) DebugMessage(AMTBOOT_DEBUG_VERBOSE, __VA_ARGS__)

#else

#define DEBUG_ERROR(...) ((void)0)
#define DEBUG_WARN(...) ((void)0)
#define DEBUG_INFO(...) ((void)0)
#define DEBUG_VERBOSE(...) ((void)0)

#endif

#endif
