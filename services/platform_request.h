// The platform request predicate: another component asked, through bit 0 of
// the second CMOS bank's register 0x6B, for the boot option refresh, and the
// request has not yet been taken up by installing the request marker.
#ifndef AMTBOOT_SERVICES_PLATFORM_REQUEST_H
#define AMTBOOT_SERVICES_PLATFORM_REQUEST_H

#include "platform/efi_types.h"

// The CMOS register and bit that carry the request.
#define PLATFORM_REQUEST_CMOS_REGISTER 0x6Bu
#define PLATFORM_REQUEST_CMOS_BIT 0x01u

// FALSE when the request marker protocol is installed or the CMOS bit is
// clear; otherwise TRUE unless the platform mode protocol is present and
// answers with a mode other than PLATFORM_MODE_REQUEST (a failing mode query
// counts as TRUE).
BOOLEAN IsPlatformRequestFlagSet();

#endif
