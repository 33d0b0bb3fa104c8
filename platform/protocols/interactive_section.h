// The platform's interactive-section notification pair: a component that
// wants to know when a firmware screen or an application is waiting for the
// user (so it can hold off timers, watchdogs or remote sessions). Callers
// bracket such a section with Begin and End, passing their own identifier.
// What the platform does with the calls is its own affair; both results are
// informational.
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_INTERACTIVE_SECTION_H
#define AMTBOOT_PLATFORM_PROTOCOLS_INTERACTIVE_SECTION_H

#include "platform/efi_types.h"

// {73C12846-1516-4EF7-B003-E0693324902E}
inline constexpr EFI_GUID gInteractiveSectionProtocolGuid =
    EFI_GUID_INIT(0x73C12846, 0x1516, 0x4EF7, 0xB0, 0x03, 0xE0, 0x69, 0x33, 0x24, 0x90, 0x2E);

typedef EFI_STATUS(EFIAPI *INTERACTIVE_SECTION_NOTIFY)(const EFI_GUID *CallerId);

struct INTERACTIVE_SECTION_PROTOCOL {
  INTERACTIVE_SECTION_NOTIFY Begin;  // slot 0
  INTERACTIVE_SECTION_NOTIFY End;    // slot 1
};
static_assert(sizeof(INTERACTIVE_SECTION_PROTOCOL) == 16, "two function slots");

#endif
