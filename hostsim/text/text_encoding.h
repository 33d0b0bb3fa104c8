// Text the host platform shares: UTF-8 for the trace, scenario files and
// host file names; hex for bytes and numbers; the names of status codes and
// reset types as the trace prints them.
#ifndef AMTBOOT_HOSTSIM_TEXT_TEXT_ENCODING_H
#define AMTBOOT_HOSTSIM_TEXT_TEXT_ENCODING_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/efi_system_table.h"

namespace hostsim {

// UCS-2/UTF-16 <-> UTF-8. Utf16ToUtf8 gives nullopt for an unpaired
// surrogate; Utf8ToUtf16 for malformed UTF-8 (overlong forms, surrogates,
// values above U+10FFFF). Utf16ToUtf8Lossy replaces faults with U+FFFD.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
std::string Utf16ToUtf8Lossy(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// A caller's NUL-terminated UCS-2 string copied into *out, at most
// `max_chars` characters before its NUL; false (with what was read so far)
// when no NUL comes within them.
bool ReadBoundedUcs2(const char16_t *text, size_t max_chars, std::u16string *out);

// Two lower-case digits per byte; the pointer form shows at most
// `max_bytes` of them and then "...". ParseHexBytes takes either case and
// refuses an odd count or a non-digit.
std::string HexBytes(const std::vector<uint8_t> &bytes);
std::string HexBytes(const uint8_t *data, size_t size, size_t max_bytes = SIZE_MAX);
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);

// A number as "0x" and upper-case hex digits, at least `digits` of them;
// HexLower as "0x" and the fewest lower-case digits (addresses, bit sets).
std::string HexNumber(uint64_t value, int digits = 0);
std::string HexLower(uint64_t value);

// "EFI_NOT_FOUND", "EFI_WARN_UNKNOWN_GLYPH"...; a code without a name as
// EFIERR(n) inside the error range or as hex.
std::string EfiStatusText(EFI_STATUS status);
// "EfiResetCold"...; "EfiReset?" for a value outside the type.
const char *ResetTypeText(EFI_RESET_TYPE type);

}  // namespace hostsim

#endif
