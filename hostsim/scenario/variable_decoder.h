// Readable contents of the variables a firmware engineer looks at: boot
// options with their description and device path, boot orders, console
// paths; everything else as hex.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_VARIABLE_DECODER_H
#define AMTBOOT_HOSTSIM_SCENARIO_VARIABLE_DECODER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/core/global_variables.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/core/variable_store.h"

namespace hostsim {

// " optional data N bytes HEX" and " flags 0xF", each when present.
std::string LoadOptionTail(const LoadOptionFields &fields);

// Names: the refresh's backups ("Boot" and eight hex digits), and the
// setup program's order variables (QV_...BootOrder). Boot#### and Driver####
// are IsOptionName's (global_variables.h).
bool IsBackupName(const std::u16string &name);
bool IsQvOrderName(const std::u16string &name);

// A QV order table's option numbers in display order, "-" after one that
// may not boot, "(table off)" last when the table is switched off; nullopt
// when the data is shorter than the table.
std::optional<std::vector<std::string>> QvOrderEntries(const uint8_t *data, size_t size);

// One line of text; never reads past the record's data. The recovery's
// handle variables (Gpt_OS_Recovery_Handle, Mbr_OS_Recovery_Handle) hold a
// handle's value: with Db they read as the handle's stable name, so that no
// host address reaches the trace.
std::string DecodeVariable(const VariableRecord &record, const ProtocolDb *Db = nullptr);

// The handle a recovery handle variable holds, named by Db ("handle 25");
// empty for any other variable.
std::string HandleVariableText(const VariableRecord &record, const ProtocolDb &Db);

// An EFI_LOAD_OPTION as text: attributes, "description", device path,
// optional data size, and this system's trailer when present.
std::string DecodeLoadOption(const uint8_t *data, size_t size);

}  // namespace hostsim

#endif
