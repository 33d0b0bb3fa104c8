// What the tests that run driver code on a host platform share: paths in
// text notation, and a fixture that builds the platform from a description
// with the test's models added before it starts. TearDown ends the boot and
// fails the test on any defect the platform recorded.
#ifndef AMTBOOT_TESTS_COMMON_HOST_FIXTURE_H
#define AMTBOOT_TESTS_COMMON_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/storage/block_device.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/core/protocol_db.h"
#include "platform/firmware.h"
#include "services/startup_state.h"

namespace host_test {

// The binary form of a path in text notation (the test fails on bad text).
inline std::vector<uint8_t> Path(const std::string &text) {
  std::string error;
  auto path = hostsim::DevicePathFromText(text, &error);
  EXPECT_TRUE(path.has_value()) << text << ": " << error;
  return path.value_or(std::vector<uint8_t>{0x7F, 0xFF, 4, 0});
}

// The text of a path; "(null)" for none.
inline std::string Text(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return "(null)";
  return hostsim::DevicePathToText(path, hostsim::storage_path::Size(path, 0x100000));
}

inline std::string Text(const std::vector<uint8_t> &path) { return hostsim::DevicePathToText(path.data(), path.size()); }

class HostTest : public ::testing::Test {
 protected:
  // Builds the platform, lets the test add models, starts it and hands the
  // driver its tables and the DXE services table as start-up leaves them.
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

  std::unique_ptr<hostsim::HostPlatform> host_;
  EFI_HANDLE image_ = nullptr;
};

}  // namespace host_test

#endif
