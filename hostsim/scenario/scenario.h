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
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/efi_types.h"

namespace hostsim {

using Bytes = std::vector<uint8_t>;

// A scenario that cannot be run: where (a JSON pointer) and what is wrong.
class ScenarioInvalid : public std::runtime_error {
 public:
  ScenarioInvalid(std::string pointer, std::string message)
      : std::runtime_error((pointer.empty() ? std::string("/") : pointer) + ": " + message),
        pointer_(std::move(pointer)),
        message_(std::move(message)) {}
  const std::string &Pointer() const { return pointer_; }
  const std::string &Message() const { return message_; }

 private:
  std::string pointer_;
  std::string message_;
};

// A position in the scenario document, for reading values with their
// JSON pointer at hand. Every accessor throws ScenarioInvalid on a wrong type.
class Node {
 public:
  Node(const nlohmann::json &value, std::string pointer) : value_(&value), pointer_(std::move(pointer)) {}

  const nlohmann::json &Json() const { return *value_; }
  const std::string &Pointer() const { return pointer_; }
  [[noreturn]] void Fail(const std::string &message) const { throw ScenarioInvalid(pointer_, message); }

  bool Has(const std::string &key) const;
  Node At(const std::string &key) const;  // required member
  std::optional<Node> Get(const std::string &key) const;
  std::vector<Node> Items() const;  // array elements
  // Members of an object, refusing any key not in `allowed`.
  void OnlyKeys(std::initializer_list<const char *> allowed) const;

  std::string String() const;
  bool Bool() const;
  // An unsigned integer, as a JSON number or a string "0x1F" / "31".
  uint64_t Unsigned(uint64_t max = UINT64_MAX) const;
  EFI_GUID Guid() const;       // registry text, or the names "global", "vendor"
  Bytes DevicePath() const;    // UEFI text notation
  Bytes Data() const;          // see docs: hex string, {"hex"}, {"u16"}, {"u16_list"}, {"u8_list"}, {"load_option"}...
  EFI_STATUS Status() const;   // "EFI_SUCCESS", "EFI_NOT_FOUND", ... or a number

  std::string String(const std::string &key, const std::string &fallback) const;
  uint64_t Unsigned(const std::string &key, uint64_t fallback, uint64_t max = UINT64_MAX) const;
  bool Bool(const std::string &key, bool fallback) const;

 private:
  const nlohmann::json *value_;
  std::string pointer_;
};

// UEFI status names both ways ("EFI_NOT_FOUND" <-> value).
std::string StatusName(EFI_STATUS status);
std::optional<EFI_STATUS> StatusFromName(const std::string &name);

// Variable attributes as text: "NV+BS+RT" <-> 7.
std::string AttributesText(uint32_t attributes);
std::optional<uint32_t> AttributesFromText(const std::string &text);

struct VariableSpec {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Bytes data;
  bool read_only = false;
};

struct ActionSpec {
  std::string kind;           // "wait", "press_key", "call_protocol", "connect_all", "boot", "signal_group", "reset"...
  std::optional<uint64_t> at_us;  // run when the virtual clock reaches this time
  nlohmann::json args;        // validated per kind when parsed
  std::string pointer;
};

struct BootSpec {
  std::vector<ActionSpec> actions;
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
  std::vector<std::pair<uint32_t, uint32_t>> status_codes;  // (type mask applied to class, value)
  std::vector<std::string> allowed_defects;                 // defect kinds that may occur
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

// Parses and validates a scenario document. Throws ScenarioInvalid.
Scenario ParseScenario(const nlohmann::json &document, const std::string &file);
// Reads, parses and validates a scenario file. Throws ScenarioInvalid (bad
// JSON is reported at the root pointer with the parser's message).
Scenario LoadScenarioFile(const std::string &path);

}  // namespace hostsim

#endif
