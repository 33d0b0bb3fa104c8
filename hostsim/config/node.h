// Reading a model's description in a scenario: a position in the JSON
// document with its pointer at hand, and the error that names it. Every
// model parses its own member of "platform" with these (see
// hostsim/config/build_context.h); the scenario format is documented in
// docs/scenario-format.md.
#ifndef AMTBOOT_HOSTSIM_CONFIG_NODE_H
#define AMTBOOT_HOSTSIM_CONFIG_NODE_H

#include <cstdint>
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
  // A member the description leaves out (its value null), at `pointer`: what
  // a model that every platform has gets when it is built without its member.
  static Node Absent(std::string pointer);
  bool IsAbsent() const { return value_->is_null(); }

  const nlohmann::json &Json() const { return *value_; }
  const std::string &Pointer() const { return pointer_; }
  [[noreturn]] void Fail(const std::string &message) const { throw ScenarioInvalid(pointer_, message); }
  // Refuses `given`, which names no `what` (an "action", a "device kind"):
  // the message lists `names` and points to the closest when one is near.
  [[noreturn]] void FailUnknown(const std::string &what, const std::string &given,
                                const std::vector<std::string> &names) const;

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

// The JSON pointer of member `key` of the value at `pointer`, the key
// escaped as RFC 6901 says ("a/b" is "/a~1b").
std::string MemberPointer(const std::string &pointer, const std::string &key);

// UEFI status names both ways ("EFI_NOT_FOUND" <-> value).
std::string StatusName(EFI_STATUS status);
std::optional<EFI_STATUS> StatusFromName(const std::string &name);

// Variable attributes as text: "NV+BS+RT" <-> 7.
std::string AttributesText(uint32_t attributes);
std::optional<uint32_t> AttributesFromText(const std::string &text);

// Text of `node` as UCS-2 (refused when it is not valid UTF-8 within UCS-2).
std::u16string Utf8ToUcs2(const Node &node, const std::string &text);

}  // namespace hostsim

#endif
