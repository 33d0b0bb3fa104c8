// The variables the UEFI Specification defines under EFI_GLOBAL_VARIABLE:
// their names, the attributes each must have, and the layout of their data,
// as firmware checks a SetVariable of one of them. The load option layout
// (EFI_LOAD_OPTION) is read here for the store's decoder too.
#ifndef AMTBOOT_HOSTSIM_CORE_GLOBAL_VARIABLES_H
#define AMTBOOT_HOSTSIM_CORE_GLOBAL_VARIABLES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

// Boot####, Driver####, ...: `prefix` and four upper-case hex digits.
bool IsOptionName(std::u16string_view name, const char *prefix);

// The fields of an EFI_LOAD_OPTION: the file path list as UEFI text, the
// optional data without this system's trailer, and the trailer's flags when
// it is present (at least 8 bytes after the file path list, the last four
// the signature 0x51565349). Nullopt with `why` when the fields do not fit
// the data (fewer than 6 bytes, a description without its NUL, a file path
// list running past the data); the path list itself is not checked here.
struct LoadOptionFields {
  uint32_t attributes = 0;
  std::string description;  // UTF-8
  std::string path;
  size_t path_offset = 0;
  size_t path_length = 0;
  std::vector<uint8_t> optional_data;
  std::optional<uint32_t> trailer_flags;
};
std::optional<LoadOptionFields> ParseLoadOptionFields(const uint8_t *data, size_t size, std::string *why);

// What the UEFI Specification's table of global variables says of `name`.
struct GlobalVariableRule {
  uint32_t attributes;  // exactly these (EFI_VARIABLE_*)
  bool read_only;       // set by the firmware alone: EFI_WRITE_PROTECTED for callers
};
// Nullopt for a name the table does not define.
std::optional<GlobalVariableRule> FindGlobalVariableRule(std::u16string_view name);

// Why a write of the defined global variable `name` with these bytes is
// malformed (e.g. "BootOrder of 3 bytes, not a list of UINT16"), or nullopt
// when its layout is right (or not checked: Key####, OsIndications, ...).
std::optional<std::string> GlobalVariableLayoutFault(std::u16string_view name, const uint8_t *data, size_t size);

}  // namespace hostsim

#endif
