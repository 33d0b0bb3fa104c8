// The dynamic PCD protocol, located on first use and kept.
#ifndef AMTBOOT_SERVICES_PCD_ACCESS_H
#define AMTBOOT_SERVICES_PCD_ACCESS_H

#include "platform/pi/pcd.h"

// The cached PCD_PROTOCOL; located the first time it is asked for. Null when
// the platform has none (asked again on the next call).
PCD_PROTOCOL *GetPcdProtocol();

#endif
