// What the tests that run driver code on a host platform share: paths in
// text notation, the variable attributes most options carry, and the fixture
// that builds the platform from a description with the test's models added
// before it starts. TearDown ends the boot and fails the test on any defect
// the platform recorded.
#ifndef AMTBOOT_TESTS_COMMON_HOST_FIXTURE_H
#define AMTBOOT_TESTS_COMMON_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/configuration_table.h"
#include "services/startup_state.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/core/variables.h"
#include "hostsim/pi/status_code.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/text/device_path_text.h"
#include "platform/firmware.h"
#include "platform/pi/dxe_services.h"
#include "platform/pi/hob.h"
#include "tests/common/bytes.h"

namespace host_test {

inline constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The binary form of a path in text notation (the test fails on bad text).
inline Bytes Path(const std::string &text) {
  std::string error;
  auto path = hostsim::DevicePathFromText(text, &error);
  EXPECT_TRUE(path.has_value()) << text << ": " << error;
  return path.value_or(Bytes{0x7F, 0xFF, 4, 0});
}

// The text of a path; "(null)" for none.
inline std::string Text(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return "(null)";
  return hostsim::DevicePathToText(path, hostsim::path_bytes::Size(path, 0x100000));
}

inline std::string Text(const Bytes &path) { return hostsim::DevicePathToText(path.data(), path.size()); }

// Hands the driver, as the entry point's start-up does first, the HOB list
// and the DXE services table from the configuration table (of the firmware
// captured last).
inline void TakeStartUpTables() {
  VOID *table = nullptr;
  SetHobList(EFI_ERROR(FindConfigurationTable(&gEfiHobListGuid, &table)) ? nullptr : table);
  table = nullptr;
  SetDxeServices(EFI_ERROR(FindConfigurationTable(&gEfiDxeServicesTableGuid, &table))
                     ? nullptr
                     : static_cast<EFI_DXE_SERVICES *>(table));
}

// The fixture of every test that boots a host platform and runs driver code
// on it. Folder fixtures derive from it and add what is theirs.
class HostTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // Builds the platform from `description`, lets `add` put the test's models
  // in, starts it, hands the driver its tables and, as the entry point's
  // start-up does first, the HOB list and the DXE services table from the
  // configuration table. A boot still running is ended first.
  template <class AddModels>
  void Boot(AddModels add, const json &description = json::object()) {
    Build(add, description);
    TakeStartUpTables();
  }
  void Boot(const json &description = json::object()) {
    Boot([](hostsim::Platform &) {}, description);
  }

  // TRUE when a debug message of this boot (its trace text, "info: ...")
  // contains `text`: the driver's record of a decision.
  bool Said(const std::string &text) {
    for (const std::string &line : P().Get<hostsim::StatusCode>().DebugMessages())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Boot without the start-up tables, for tests that run the entry point
  // or look at the driver before start-up.
  template <class AddModels>
  void Build(AddModels add, const json &description = json::object()) {
    EndBoot();
    host_ = std::make_unique<hostsim::HostPlatform>(description);
    add(host_->Get());
    image_ = host_->CaptureFirmware();
  }

  // Ends the boot and fails the test on every defect the platform recorded
  // (a leak, a double free, an image left loaded) that the test does not
  // expect.
  void EndBoot() {
    if (host_ == nullptr) return;
    for (const hostsim::Defect &defect : host_->Finish()) {
      if (ExpectedDefect(defect)) continue;
      ADD_FAILURE() << "platform defect: " << hostsim::DefectKindName(defect.kind) << ": " << defect.message;
    }
    host_.reset();
    FirmwareCapture(nullptr, nullptr);
  }
  void TearDown() override { EndBoot(); }
  virtual bool ExpectedDefect(const hostsim::Defect &) { return false; }

  hostsim::Platform &P() { return host_->Get(); }
  hostsim::ProtocolDb &Db() { return P().Get<hostsim::ProtocolDb>(); }
  hostsim::VariableStore &Store() { return P().Get<hostsim::Variables>().Store(); }
  const hostsim::VariableCounters &Counters() { return P().Get<hostsim::Variables>().Counters(); }
  size_t LiveBlocks() { return P().Get<hostsim::Pool>().Stats().live_blocks; }

  // The stored variable, or null.
  const hostsim::VariableRecord *Record(const std::u16string &name,
                                        const EFI_GUID &guid = hostsim::kEfiGlobalVariableGuid) {
    return Store().Find(name, guid);
  }
  // Puts a variable straight into the store, as the platform holds it
  // before the driver runs.
  void PutVar(const std::u16string &name, const Bytes &data, const EFI_GUID &guid = hostsim::kEfiGlobalVariableGuid,
              uint32_t attributes = kNvBsRt) {
    Store().Put(hostsim::VariableRecord{name, guid, attributes, data});
  }

  // A new handle carrying `interface` under `guid`.
  EFI_HANDLE InstallNew(const EFI_GUID &guid, void *interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(Db().Install(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }

  std::unique_ptr<hostsim::HostPlatform> host_;
  EFI_HANDLE image_ = nullptr;
};

}  // namespace host_test

#endif
