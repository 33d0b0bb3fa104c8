// The AMT tests run driver code on a host platform built from a scenario
// style description with an "amt" member (see docs/scenario-format.md),
// captured as the driver's firmware without running its entry point. The
// boot ends in TearDown; every defect the platform recorded fails the test.
#ifndef AMTBOOT_TESTS_AMT_AMT_FIXTURE_H
#define AMTBOOT_TESTS_AMT_AMT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/scenario/host_platform.h"
#include "hostsim/amt/me_interface.h"
#include "hostsim/core/variables.h"
#include "platform/pi/hob.h"
#include "services/configuration_table.h"
#include "services/startup_state.h"

class AmtTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // Builds and captures the platform. `amt` is the "amt" member; variables
  // as in a scenario's platform.
  void Boot(json amt, json variables = json::array()) {
    json description = {{"amt", std::move(amt)}, {"variables", std::move(variables)}};
    host_ = std::make_unique<hostsim::HostPlatform>(description);
    host_->CaptureFirmware();
    // What the entry point's library start-up does before anything else.
    VOID *list = nullptr;
    if (!EFI_ERROR(FindConfigurationTable(&gEfiHobListGuid, &list))) SetHobList(list);
  }

  hostsim::Platform &P() { return **host_; }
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

  const hostsim::VariableRecord *Variable(const std::u16string &name, const EFI_GUID &guid) {
    return P().Get<hostsim::Variables>().Store().Find(name, guid);
  }

  void TearDown() override {
    if (!host_) return;
    for (const auto &d : host_->Finish()) ADD_FAILURE() << hostsim::DefectKindName(d.kind) << ": " << d.message;
  }

  std::unique_ptr<hostsim::HostPlatform> host_;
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
