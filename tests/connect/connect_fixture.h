// The connect tests run driver code on a host platform built from a
// description, with bus models added before it starts and the driver holding
// its tables and the DXE services table as start-up leaves them. TearDown
// ends the boot and fails the test on any defect the platform recorded.
#ifndef AMTBOOT_TESTS_CONNECT_CONNECT_FIXTURE_H
#define AMTBOOT_TESTS_CONNECT_CONNECT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/startup_state.h"
#include "hostsim/bus_driver.h"
#include "hostsim/device_path_text.h"
#include "hostsim/dxe_services.h"
#include "hostsim/host_platform.h"
#include "hostsim/protocol_db.h"
#include "platform/firmware.h"

namespace connect_test {

// The binary form of a path in text notation (the test fails on bad text).
inline std::vector<uint8_t> Path(const std::string &text) {
  std::string error;
  auto path = hostsim::DevicePathFromText(text, &error);
  EXPECT_TRUE(path.has_value()) << text << ": " << error;
  return path.value_or(std::vector<uint8_t>{0x7F, 0xFF, 4, 0});
}

inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

class ConnectTest : public ::testing::Test {
 protected:
  // Builds the platform, lets the test add models, starts it and hands the
  // driver its tables.
  template <class AddModels>
  void Boot(AddModels add, const nlohmann::json &description = nlohmann::json::object()) {
    host_ = std::make_unique<hostsim::HostPlatform>(description);
    add(host_->Get());
    image_ = host_->CaptureFirmware();
    SetDxeServices(P().Get<hostsim::DxeServices>().Table());
  }

  void TearDown() override {
    if (host_ == nullptr) return;
    for (const hostsim::Defect &defect : host_->Finish())
      ADD_FAILURE() << "platform defect: " << hostsim::DefectKindName(defect.kind) << ": " << defect.message;
    FirmwareCapture(nullptr, nullptr);
  }

  hostsim::Platform &P() { return host_->Get(); }
  hostsim::ProtocolDb &Db() { return P().Get<hostsim::ProtocolDb>(); }
  const std::vector<hostsim::DxeServices::DispatchCall> &DispatchCalls() {
    return P().Get<hostsim::DxeServices>().DispatchCalls();
  }
  // ConnectController calls that started a driver, as the trace shows them.
  size_t DriverStarts() {
    size_t count = 0;
    for (const hostsim::TraceEvent &e : P().GetTrace().Events())
      if (e.category == "protocol" && e.data.value("op", "") == "connect") ++count;
    return count;
  }

  std::unique_ptr<hostsim::HostPlatform> host_;
  EFI_HANDLE image_ = nullptr;
};

// A bus configuration: a root and the devices below it.
inline hostsim::BusDriver::Config Bus(std::string name, const std::string &root, std::vector<std::string> devices,
                                      bool dispatched = false, bool root_from_other_bus = false) {
  hostsim::BusDriver::Config config;
  config.name = std::move(name);
  config.root = Path(root);
  config.dispatched = dispatched;
  config.root_from_other_bus = root_from_other_bus;
  for (const std::string &d : devices) config.devices.push_back({Path(d), nullptr});
  return config;
}

}  // namespace connect_test

#endif
