// Scenario files: a platform, what its boot code does on each boot, and what
// must hold afterwards. The format is documented in docs/scenario-format.md.
//
// Parsing validates everything before anything runs: a malformed scenario is
// refused with a ScenarioInvalid naming the JSON pointer of the fault.
#ifndef AMTBOOT_HOSTSIM_SCENARIO_SCENARIO_H
#define AMTBOOT_HOSTSIM_SCENARIO_SCENARIO_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/config/node.h"
#include "platform/efi_types.h"

namespace hostsim {

struct VariableSpec {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Bytes data;
  bool read_only = false;
};

// A variable of the description ("platform/variables/N", or the members of
// a "set_variable" action). Throws ScenarioInvalid.
VariableSpec ParseVariable(const Node &n);

struct ActionSpec {
  std::string kind;           // a name of the action table (hostsim/scenario/actions.h)
  std::optional<uint64_t> at_us;  // run when the virtual clock reaches this time
  nlohmann::json args;        // validated per kind when parsed
  std::string pointer;
};

// What one boot must show ("boots/N/expect"): its counts of variable
// writes (the Variables counters of that boot, writes of the scenario's own
// actions included) and how it ended.
struct BootExpectation {
  std::optional<uint64_t> set_variable_calls;  // SetVariable calls, refused ones included
  std::optional<uint64_t> nv_writes;           // non-volatile writes that happened
  std::optional<uint64_t> nv_bytes;            // data bytes those writes stored
  std::optional<uint64_t> unchanged_writes;    // successful writes that stored the same data again
  // "returned", "reset", "shutdown", "os-handoff", "watchdog", "power-loss", "halt".
  std::optional<std::string> ended;
};

struct BootSpec {
  std::vector<ActionSpec> actions;
  // Named devices of "platform/devices" that come ("attach") or go
  // ("detach") before this boot's platform is built; they stay so for the
  // later boots.
  std::vector<std::string> attach;
  std::vector<std::string> detach;
  BootExpectation expect;
  std::string pointer;  // "/boots/N"
};

struct VariableExpectation {
  std::u16string name;
  EFI_GUID guid;
  bool present = true;
  std::optional<Bytes> data;
  std::optional<uint32_t> attributes;
  std::string pointer;
};

struct Expectations {
  std::vector<VariableExpectation> variables;
  struct BootAttempt {
    std::string path;                   // device path in text
    std::optional<Bytes> load_options;  // the Loaded Image's LoadOptions, when given
  };
  std::optional<std::vector<BootAttempt>> boot_attempts;  // images started, in order
  std::optional<std::vector<Bytes>> me_messages;          // messages sent to the ME, in order
  std::vector<std::string> console_contains;
  std::vector<std::string> console_absent;
  std::optional<uint64_t> resets;
  std::optional<uint64_t> boots;
  std::vector<std::string> trace_contains;
  std::vector<std::string> trace_absent;    // no trace line may contain any of these
  std::vector<std::string> trace_in_order;  // lines containing these, in this order (others between)
  std::vector<std::pair<uint32_t, uint32_t>> status_codes;  // (type mask applied to class, value)
  std::vector<std::string> allowed_defects;                 // defect kinds that may occur
  // The defects of programs that are not our driver (GRUB, shim, Linux's
  // stub) are in the trace; they fail the scenario only when it says so.
  bool program_defects_fail = false;
  nlohmann::json extra;                                     // kinds added by later models
};

struct Scenario {
  std::string name;
  std::string description;
  std::string file;          // where it came from, for messages
  nlohmann::json platform;   // validated description, applied by the builder
  std::vector<VariableSpec> variables;
  std::vector<BootSpec> boots;
  Expectations expect;
  uint64_t max_boots = 8;
};

// The platform description of boot `index` (0-based): "platform" without
// the named devices detached by then (boots/N/attach, boots/N/detach, in
// boot order).
nlohmann::json PlatformOfBoot(const Scenario &scenario, unsigned index);

// Parses and validates a scenario document. Throws ScenarioInvalid.
Scenario ParseScenario(const nlohmann::json &document, const std::string &file);
// Reads, parses and validates a scenario file. Throws ScenarioInvalid (bad
// JSON is reported at the root pointer with the parser's message).
Scenario LoadScenarioFile(const std::string &path);

}  // namespace hostsim

#endif
