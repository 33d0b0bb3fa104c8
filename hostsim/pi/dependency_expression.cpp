#include "hostsim/pi/dependency_expression.h"

#include <cstdio>
#include <cstring>

#include "hostsim/text/guid_names.h"
#include "hostsim/text/guid_text.h"

namespace hostsim {

namespace {

bool HasGuid(uint8_t opcode) { return opcode == kDepexPush || opcode == kDepexBefore || opcode == kDepexAfter; }

std::optional<std::vector<DepexOp>> Refuse(std::string *why, std::string reason) {
  *why = std::move(reason);
  return std::nullopt;
}

}  // namespace

const char *DepexOpcodeName(uint8_t opcode) {
  switch (opcode) {
    case kDepexBefore: return "BEFORE";
    case kDepexAfter: return "AFTER";
    case kDepexPush: return "PUSH";
    case kDepexAnd: return "AND";
    case kDepexOr: return "OR";
    case kDepexNot: return "NOT";
    case kDepexTrue: return "TRUE";
    case kDepexFalse: return "FALSE";
    case kDepexEnd: return "END";
    case kDepexSor: return "SOR";
  }
  return "?";
}

std::optional<std::vector<DepexOp>> DecodeDependencyExpression(const uint8_t *data, size_t size, std::string *why) {
  std::vector<DepexOp> ops;
  size_t depth = 0;  // values on the evaluation stack
  for (size_t at = 0; at < size;) {
    const size_t offset = at;
    DepexOp op;
    op.opcode = data[at++];
    if (op.opcode > kDepexSor) {
      char text[64];
      std::snprintf(text, sizeof text, "unknown opcode 0x%02X at offset %zu", op.opcode, offset);
      return Refuse(why, text);
    }
    if (HasGuid(op.opcode)) {
      if (size - at < sizeof(EFI_GUID))
        return Refuse(why, std::string("the GUID of ") + DepexOpcodeName(op.opcode) + " at offset " +
                               std::to_string(offset) + " runs past the end");
      std::memcpy(&op.guid, data + at, sizeof(EFI_GUID));
      at += sizeof(EFI_GUID);
    }
    const std::string where = std::string(DepexOpcodeName(op.opcode)) + " at offset " + std::to_string(offset);
    switch (op.opcode) {
      case kDepexBefore:
      case kDepexAfter:
        // Alone: the whole expression is BEFORE/AFTER GUID END.
        if (offset != 0 || size - at < 1 || data[at] != kDepexEnd) return Refuse(why, where + " is not alone");
        ++depth;
        break;
      case kDepexSor:
        if (offset != 0) return Refuse(why, where + " is not first");
        break;
      case kDepexPush:
      case kDepexTrue:
      case kDepexFalse:
        ++depth;
        break;
      case kDepexNot:
        if (depth < 1) return Refuse(why, where + " has no operand");
        break;
      case kDepexAnd:
      case kDepexOr:
        if (depth < 2) return Refuse(why, where + " has fewer than two operands");
        --depth;
        break;
      case kDepexEnd:
        if (depth != 1) return Refuse(why, where + " leaves " + std::to_string(depth) + " values, not one");
        if (at != size) return Refuse(why, std::to_string(size - at) + " bytes follow END");
        ops.push_back(op);
        return ops;
    }
    ops.push_back(op);
  }
  return Refuse(why, "the expression ends before END");
}

std::vector<std::string> DependencyExpressionText(const std::vector<DepexOp> &ops) {
  std::vector<std::string> lines;
  for (const DepexOp &op : ops) {
    std::string line = DepexOpcodeName(op.opcode);
    if (HasGuid(op.opcode)) {
      line += " " + GuidToText(op.guid);
      const std::string name = GuidName(op.guid);
      if (name != GuidToText(op.guid)) line += " (" + name + ")";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace hostsim
