// GUIDs in registry text form: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C.
//
// The text is the conventional one: Data1, Data2 and Data3 as big-endian
// hexadecimal numbers, then the eight bytes of Data4 in memory order, split
// 2 + 6. Scenario files, the trace and the efivarfs file names use it.
#ifndef AMTBOOT_HOSTSIM_TEXT_GUID_TEXT_H
#define AMTBOOT_HOSTSIM_TEXT_GUID_TEXT_H

#include <optional>
#include <string>
#include <string_view>

#include "platform/efi_types.h"

namespace hostsim {

enum class GuidCase { Upper, Lower };

// 36 characters, no braces. efivarfs names use GuidCase::Lower.
std::string GuidToText(const EFI_GUID &guid, GuidCase letter_case = GuidCase::Upper);

// Parses exactly the 36-character form, optionally wrapped in one pair of
// braces. Hex digits of either case; nothing else is accepted: no spaces, no
// missing or extra digits, dashes only at their four places.
std::optional<EFI_GUID> GuidFromText(std::string_view text);

bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace hostsim

#endif
