// Decodes a DXE dependency expression (the data of an EFI_SECTION_DXE_DEPEX
// section) into its opcodes, for `amtboot-sim describe` and for anyone who
// reads a driver file: PUSH, BEFORE and AFTER carry a GUID; AND, OR, NOT,
// TRUE, FALSE, SOR and END carry nothing.
//
// The bytes come from outside (FFS files, volumes): each operand is read only
// after its 16 bytes are known to lie inside the data. Refused, with the
// reason: an opcode this format does not define, a GUID operand cut short by
// the end of the data, data that ends before END, bytes after END, and an
// expression a dispatcher could not evaluate (an operator without enough
// operands, BEFORE or AFTER anywhere but alone before END, SOR anywhere but
// first, or not exactly one value left at END).
#ifndef AMTBOOT_HOSTSIM_PI_DEPENDENCY_EXPRESSION_H
#define AMTBOOT_HOSTSIM_PI_DEPENDENCY_EXPRESSION_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi_types.h"

namespace hostsim {

inline constexpr uint8_t kDepexBefore = 0x00, kDepexAfter = 0x01, kDepexPush = 0x02, kDepexAnd = 0x03,
                         kDepexOr = 0x04, kDepexNot = 0x05, kDepexTrue = 0x06, kDepexFalse = 0x07,
                         kDepexEnd = 0x08, kDepexSor = 0x09;

struct DepexOp {
  uint8_t opcode = kDepexEnd;
  EFI_GUID guid{};  // PUSH, BEFORE, AFTER
};

// The opcodes up to and including END; nullopt with *why set when refused.
std::optional<std::vector<DepexOp>> DecodeDependencyExpression(const uint8_t *data, size_t size, std::string *why);

// "PUSH", "AND", ...
const char *DepexOpcodeName(uint8_t opcode);

// One line per opcode, "PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881 (EfiVariableArch)"
// (the name from hostsim/text/guid_names.h when it knows one).
std::vector<std::string> DependencyExpressionText(const std::vector<DepexOp> &ops);

}  // namespace hostsim

#endif
