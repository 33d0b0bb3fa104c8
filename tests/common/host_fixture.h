// What the tests that run driver code on a host platform share: paths in
// text notation, the variable attributes most options carry, and the fixture
// that builds the platform with a PlatformBuilder
// (tests/common/platform_builder.h). TearDown ends the boot and fails the test on any defect
// the platform recorded.
#ifndef AMTBOOT_TESTS_COMMON_HOST_FIXTURE_H
#define AMTBOOT_TESTS_COMMON_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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
#include "tests/common/platform_builder.h"
#include "tests/common/platform_fixture.h"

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
class HostTest : public PlatformFixture {
 protected:
  using json = nlohmann::json;

  // Builds the platform (a builder, or a description to build from), starts
  // it, hands the driver its tables and, as the entry point's start-up does
  // first, the HOB list and the DXE services table from the configuration
  // table. A boot still running is ended first.
  void Boot(const PlatformBuilder &platform) {
    Build(platform);
    TakeStartUpTables();
  }
  void Boot(const json &description = json::object()) { Boot(PlatformBuilder::From(description)); }
  // The same, with `add` putting the test's models in before the start.
  void Boot(PlatformBuilder::AddModels add, const json &description = json::object()) {
    Boot(PlatformBuilder::From(description).Models(std::move(add)));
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
  void Build(const PlatformBuilder &platform) {
    EndBoot();
    host_ = platform.Build();
    image_ = host_->CaptureFirmware();
  }
  void Build(const json &description = json::object()) { Build(PlatformBuilder::From(description)); }
  void Build(PlatformBuilder::AddModels add, const json &description = json::object()) {
    Build(PlatformBuilder::From(description).Models(std::move(add)));
  }

  // Ends the boot and fails the test on every defect the platform recorded
  // (a leak, a double free, an image left loaded) that the test does not
  // expect.
  void EndBoot() {
    if (host_ == nullptr) return;
    FailOnDefects(host_->Finish());
    host_.reset();
    FirmwareCapture(nullptr, nullptr);
  }
  void TearDown() override { EndBoot(); }

  hostsim::Platform &P() override { return host_->Get(); }
  hostsim::VariableStore &Store() { return P().Get<hostsim::Variables>().Store(); }
  const hostsim::VariableCounters &Counters() { return P().Get<hostsim::Variables>().Counters(); }

  // The stored variable, or null.
  const hostsim::VariableRecord *Record(const std::u16string &name,
                                        const EFI_GUID &guid = hostsim::kEfiGlobalVariableGuid) {
    return Store().Find(name, guid);
  }
  // The stored variable's data, or nothing.
  std::optional<Bytes> Data(const std::u16string &name, const EFI_GUID &guid = hostsim::kEfiGlobalVariableGuid) {
    const hostsim::VariableRecord *record = Record(name, guid);
    if (record == nullptr) return std::nullopt;
    return record->data;
  }
  // The numbers BootOrder lists, in order (none when it is missing).
  std::vector<uint16_t> StoredBootOrder() {
    std::vector<uint16_t> out;
    if (auto data = Data(u"BootOrder"))
      for (size_t i = 0; i + 1 < data->size(); i += 2)
        out.push_back(static_cast<uint16_t>((*data)[i] | ((*data)[i + 1] << 8)));
    return out;
  }
  // Puts a variable straight into the store, as the platform holds it
  // before the driver runs.
  void PutVar(const std::u16string &name, const Bytes &data, const EFI_GUID &guid = hostsim::kEfiGlobalVariableGuid,
              uint32_t attributes = kNvBsRt) {
    Store().Put(hostsim::VariableRecord{name, guid, attributes, data});
  }

  std::unique_ptr<hostsim::HostPlatform> host_;
  EFI_HANDLE image_ = nullptr;
};

}  // namespace host_test

#endif
