// Readable names for GUIDs in the trace: protocols, event groups, tables and
// variable vendors. Models add the names of their own GUIDs with
// RegisterGuidName; anything unnamed prints in registry form.
#ifndef AMTBOOT_HOSTSIM_TEXT_GUID_NAMES_H
#define AMTBOOT_HOSTSIM_TEXT_GUID_NAMES_H

#include <string>

#include "hostsim/text/guid_text.h"
#include "platform/efi_types.h"

namespace hostsim {

// "EfiDevicePath" for a known GUID, else the registry text form in upper
// case ("8BE4DF61-93CA-11D2-AA0D-00E098032B8C").
std::string GuidName(const EFI_GUID &guid);

// Adds or replaces the name printed for a GUID.
void RegisterGuidName(const EFI_GUID &guid, std::string name);

}  // namespace hostsim

#endif
