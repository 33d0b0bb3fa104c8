// Readable contents of the variables a firmware engineer looks at: boot
// options with their description and device path, boot orders, console
// paths; everything else as hex.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_VARIABLE_DECODER_H
#define AMTBOOT_HOSTSIM_SCENARIO_VARIABLE_DECODER_H

#include <string>

#include "hostsim/core/variable_store.h"

namespace hostsim {

// One line of text; never reads past the record's data.
std::string DecodeVariable(const VariableRecord &record);

// An EFI_LOAD_OPTION as text: attributes, "description", device path,
// optional data size, and this system's trailer when present.
std::string DecodeLoadOption(const uint8_t *data, size_t size);

}  // namespace hostsim

#endif
