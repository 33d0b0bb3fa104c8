// Readable contents of the variables a firmware engineer looks at: boot
// options with their description and device path, boot orders, console
// paths; everything else as hex.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_VARIABLE_DECODER_H
#define AMTBOOT_HOSTSIM_SCENARIO_VARIABLE_DECODER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/core/variable_store.h"

namespace hostsim {

// The fields of an EFI_LOAD_OPTION: the file path list as UEFI text, the
// optional data without this system's trailer, and the trailer's flags when
// it is present (at least 8 bytes after the file path list, the last four
// the signature 0x51565349). Nullopt with `why` when malformed.
struct LoadOptionFields {
  uint32_t attributes = 0;
  std::string description;  // UTF-8
  std::string path;
  std::vector<uint8_t> optional_data;
  std::optional<uint32_t> trailer_flags;
};
std::optional<LoadOptionFields> ParseLoadOptionFields(const uint8_t *data, size_t size, std::string *why);
// " optional data N bytes HEX" and " flags 0xF", each when present.
std::string LoadOptionTail(const LoadOptionFields &fields);

// Names: Boot#### or Driver#### ("Boot" or "Driver" and four upper-case hex
// digits), the refresh's backups ("Boot" and eight hex digits), and the
// setup program's order variables (QV_...BootOrder).
bool IsOptionName(const std::u16string &name, const char *prefix);
bool IsBackupName(const std::u16string &name);
bool IsQvOrderName(const std::u16string &name);

// One line of text; never reads past the record's data.
std::string DecodeVariable(const VariableRecord &record);

// An EFI_LOAD_OPTION as text: attributes, "description", device path,
// optional data size, and this system's trailer when present.
std::string DecodeLoadOption(const uint8_t *data, size_t size);

}  // namespace hostsim

#endif
