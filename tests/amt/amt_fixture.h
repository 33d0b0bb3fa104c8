// The AMT tests run driver code on a host platform built from a scenario
// style description with an "amt" member (see docs/scenario-format.md),
// captured as the driver's firmware without running its entry point
// (tests/common/host_fixture.h).
#ifndef AMTBOOT_TESTS_AMT_AMT_FIXTURE_H
#define AMTBOOT_TESTS_AMT_AMT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/amt/me_interface.h"
#include "tests/common/host_fixture.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/core/variables.h"
#include "platform/pi/hob.h"
#include "services/configuration_table.h"
#include "services/startup_state.h"

class AmtTest : public host_test::HostTest {
 protected:
  // Builds and captures the platform. `amt` is the "amt" member; variables
  // as in a scenario's platform.
  void Boot(json amt, json variables = json::array()) {
    HostTest::Boot(host_test::PlatformBuilder().Amt(std::move(amt)).Variables(variables));
  }

  template <class T>
  T &Model() {
    return P().Get<T>();
  }

  // The bytes of the messages the ME received, in order.
  std::vector<std::string> MeMessages() {
    std::vector<std::string> out;
    if (auto *me = P().Find<hostsim::MeInterfaceModel>())
      for (const auto &m : me->Messages()) out.push_back(hostsim::MeInterfaceModel::HexText(m.bytes));
    return out;
  }
};

// An "amt" member with an open watchdog gate: platform data flags 0x07
// (hot keys, watchdog enabled, watchdog gate), OS timeout 600 (0x258),
// firmware timeout 300 (0x12C), the configuration block with the watchdog
// allowed, a ready ME and a policy without answers.
inline nlohmann::json OpenWatchdogAmt() {
  return {{"policy", nlohmann::json::object()},
          {"platform_data", {{"flags", 7u}, {"os_watchdog_timeout", 600u}, {"firmware_watchdog_timeout", 300u}}},
          {"config_block", {{"flags", "0x10"}}},
          {"me_interface", nlohmann::json::object()}};
}

#endif
