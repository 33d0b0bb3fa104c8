// Tells the platform that the driver is entering or leaving a section that
// waits for the user (a prompt, a setup screen, an application that does).
// Callers bracket the section with the pair.
#ifndef AMTBOOT_SUPPORT_INTERACTIVE_SECTION_H
#define AMTBOOT_SUPPORT_INTERACTIVE_SECTION_H

#include "platform/efi_types.h"

// Each calls the platform's interactive-section protocol (Begin, slot 0, or
// End, slot 1) with a pointer to the driver's identifier GUID. The protocol
// is located on the first call that finds it and used from a cache after
// that; while the platform has none, nothing happens.
VOID BeginInteractiveSection();
VOID EndInteractiveSection();

#endif
