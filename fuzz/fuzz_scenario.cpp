// Scenario files are written by users: any text is either refused with a
// ScenarioInvalid (or a JSON parse error) or parsed into a scenario; nothing
// else may escape, and nothing may read past the document.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "hostsim/scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    hostsim::ParseScenario(document, "fuzz.json");
  } catch (const hostsim::ScenarioInvalid &) {
  }
  return 0;
}
