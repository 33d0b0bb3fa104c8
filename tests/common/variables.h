// What tests write about variables: a variable of a platform description,
// and the image of the setup's boot order variables (QV_UefiBootOrder,
// QV_LegacyBootOrder).
#ifndef AMTBOOT_TESTS_COMMON_VARIABLES_H
#define AMTBOOT_TESTS_COMMON_VARIABLES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/amt/oem_variables.h"
#include "tests/common/bytes.h"

namespace host_test {

// A member of a description's "variables": `guid` a registry GUID or the
// names "global", "vendor"; `data` in any spelling of the description.
inline nlohmann::json Variable(const std::string &name, nlohmann::json data, const std::string &guid = "global") {
  return {{"name", name}, {"guid", guid}, {"data", std::move(data)}};
}

// A QV_UefiBootOrder / QV_LegacyBootOrder image: the numbers in entry order,
// each entry at position i + 1 and enabled unless `positions` or `enabled`
// say otherwise; EntryCount is the number of numbers unless `count` is given.
inline Bytes QvOrder(const std::vector<uint16_t> &numbers, const std::vector<uint8_t> &positions = {},
                     const std::vector<uint8_t> &enabled = {}, uint8_t table_enabled = 1,
                     std::optional<uint16_t> count = std::nullopt) {
  QvBootOrder order{};
  order.EntryCount = count ? *count : static_cast<uint16_t>(numbers.size());
  for (size_t i = 0; i < numbers.size() && i < QV_BOOT_ORDER_MAX_ENTRIES; ++i) {
    order.OptionNumbers[i] = numbers[i];
    order.Positions[i] = i < positions.size() ? positions[i] : static_cast<uint8_t>(i + 1);
    order.EntryEnabled[i] = i < enabled.size() ? enabled[i] : 1;
  }
  order.TableEnabled = table_enabled;
  return BytesOf(&order, sizeof order);
}

}  // namespace host_test

#endif
