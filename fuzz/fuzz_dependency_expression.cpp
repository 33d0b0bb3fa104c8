// The dependency expression decoder over arbitrary section data: it must
// never read outside the data, and what it accepts must be an expression a
// dispatcher can evaluate: it ends in END, and only PUSH, BEFORE and AFTER
// carry GUIDs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostsim/pi/dependency_expression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so that a read one byte past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  std::string why;
  auto ops = hostsim::DecodeDependencyExpression(bytes.data(), bytes.size(), &why);
  if (!ops) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (ops->empty() || ops->back().opcode != hostsim::kDepexEnd) std::abort();
  size_t encoded = 0;
  for (const auto &op : *ops)
    encoded += 1 + (op.opcode == hostsim::kDepexPush || op.opcode == hostsim::kDepexBefore ||
                            op.opcode == hostsim::kDepexAfter
                        ? 16
                        : 0);
  if (encoded != size) std::abort();
  if (hostsim::DependencyExpressionText(*ops).size() != ops->size()) std::abort();
  return 0;
}
