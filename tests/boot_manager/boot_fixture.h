// Boot execution tests on a host platform built from a scenario-style
// description: a SATA volume holding the loader, the setup program's tables
// that permit booting it, and whatever the test adds (prompt, platform state,
// disks, PCD tokens, memory type information). Options are built as records
// and booted with BootLoadOption; TearDown ends the boot and fails the test
// on any defect (a leak, an image left loaded, a watchdog left running past
// the boot; tests/common/host_fixture.h).
#ifndef AMTBOOT_TESTS_BOOT_EXECUTION_BOOT_FIXTURE_H
#define AMTBOOT_TESTS_BOOT_EXECUTION_BOOT_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/boot_execution.h"
#include "boot_manager/load_option.h"
#include "services/core_services.h"
#include "platform/pi/hob.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/core/events.h"
#include "hostsim/images/images.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/pi/status_code.h"
#include "hostsim/storage/file_system.h"
#include "platform/amt/oem_variables.h"
#include "platform/firmware.h"
#include "support/pool.h"
#include "tests/boot_manager/option_fixture.h"
#include "tests/common/host_fixture.h"

namespace boot_test {

using json = nlohmann::json;
using host_test::Hex;

inline constexpr char kVolume[] = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)";
inline const std::string kLoaderPath = std::string(kVolume) + "/\\EFI\\OS\\loader.efi";

using host_test::Path;

// The setup tables: every listed number enabled, UEFI and legacy tables on,
// USB and removable boots allowed.
inline json PermittingTables(std::vector<uint16_t> numbers = {1, 2, 3, 4, 5, 6, 7, 8}) {
  return json::array({host_test::Variable("QV_UefiBootOrder", Hex(host_test::QvOrder(numbers)), "vendor"),
                      host_test::Variable("QV_LegacyBootOrder", Hex(host_test::QvOrder(numbers)), "vendor"),
                      host_test::Variable("QV_BootOptions", "010000000101", "vendor")});
}

inline json BasePlatform() { return {{"variables", PermittingTables()}}; }

// What the loader saw while it ran.
struct Seen {
  bool ran = false;
  std::optional<Bytes> boot_current;
  std::optional<uint64_t> watchdog_deadline_us;
  uint64_t now_us = 0;
  Bytes load_options;
  EFI_HANDLE parent = nullptr;
};

class BootTest : public host_test::HostTest {
 protected:
  void TearDown() override { EndBoot(); }

  // Builds the platform with the loader's volume, lets the test add models,
  // and hands the driver its tables.
  void Boot(const json &description, const host_test::PlatformBuilder::AddModels &add) {
    EndBoot();
    HostTest::Boot(host_test::PlatformBuilder::From(description).Models([&](hostsim::Platform &p) {
          loader_ = hostsim::BuildPeImage({hostsim::kPeMachineX64, hostsim::kPeSubsystemEfiApplication, "os loader"});
          auto tree = std::make_shared<hostsim::FileTree>();
          tree->AddFile("EFI/OS/loader.efi", loader_);
          p.Add<hostsim::FileSystemDevice>("sata volume", Path(kVolume), tree);
          p.Get<hostsim::Images>().Register("loader", loader_, [this](hostsim::ImageContext &image) {
            seen_.ran = true;
            if (const auto *v = Record(u"BootCurrent")) seen_.boot_current = v->data;
            seen_.watchdog_deadline_us = P().Get<hostsim::Events>().WatchdogDeadline();
            seen_.now_us = P().GetClock().NowUs();
            seen_.load_options = image.LoadOptions();
            seen_.parent = image.LoadedImage()->ParentHandle;
            if (during_) during_();
            return image.Exit(loader_status_, u"done");
          });
          add(p);
        }));
  }
  void Boot(const json &description = BasePlatform()) {
    Boot(description, [](hostsim::Platform &) {});
  }
  // The records go back to the pool before the platform checks for leaks.
  void EndBoot() {
    options_.clear();
    HostTest::EndBoot();
  }

  // A record for the path, numbered as unassigned; released by the fixture.
  LoadOption *Option(const std::string &path_text, UINT32 attributes = LOAD_OPTION_ACTIVE,
                     const std::u16string &description = u"OS loader", const Bytes &optional = {}) {
    Bytes path = Path(path_text);
    return Option(path, attributes, description, optional);
  }
  LoadOption *Option(const Bytes &path, UINT32 attributes = LOAD_OPTION_ACTIVE,
                     const std::u16string &description = u"OS loader", const Bytes &optional = {}) {
    options_.push_back(std::make_unique<option_test::OwnedOption>());
    LoadOption *option = options_.back()->get();
    EXPECT_EQ(BuildLoadOption(option, LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, attributes,
                              description.c_str(), reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                              optional.empty() ? nullptr : optional.data(), static_cast<UINT32>(optional.size()),
                              nullptr),
              EFI_SUCCESS);
    return option;
  }
  // Frees the exit data a boot handed back.
  static void FreeExitData(LoadOption *option) {
    if (option->ExitData != nullptr) PoolFree(option->ExitData);
    option->ExitData = nullptr;
    option->ExitDataSize = 0;
  }

  std::vector<hostsim::StatusCodeRecord> Codes(uint32_t value) { return P().Get<hostsim::StatusCode>().Find(value); }

  std::vector<std::unique_ptr<option_test::OwnedOption>> options_;
  Bytes loader_;
  EFI_STATUS loader_status_ = EFI_SUCCESS;
  std::function<void()> during_;  // runs inside the loader
  Seen seen_;
};

}  // namespace boot_test

#endif
