// The description and enumeration tests run driver code on a host platform
// whose controllers are connected as the boot manager's connect-all leaves
// them: every PCI function connected recursively. TearDown ends the boot and
// fails the test on any defect the platform recorded
// (tests/common/host_fixture.h).
#ifndef AMTBOOT_TESTS_DESCRIPTIONS_DESCRIPTIONS_FIXTURE_H
#define AMTBOOT_TESTS_DESCRIPTIONS_DESCRIPTIONS_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/load_option.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/storage/disk_info.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/core/variables.h"
#include "platform/amt/oem_variables.h"
#include "platform/firmware.h"
#include "platform/protocols/pci_io.h"
#include "tests/common/host_fixture.h"

namespace descriptions_test {

using host_test::Path;
using host_test::Text;

inline std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else {
      char buffer[12];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

class DescriptionsTest : public host_test::HostTest {
 protected:
  // Builds the platform, lets `add` put its models in, starts it, hands the
  // driver its tables and connects every PCI function.
  void Boot(const std::function<void(hostsim::Platform &)> &add,
            const nlohmann::json &description = nlohmann::json::object()) {
    HostTest::Boot(host_test::PlatformBuilder::From(description).Models(add));
    for (EFI_HANDLE h : Db().HandlesWith(gEfiPciIoProtocolGuid))
      P().BootServices()->ConnectController(h, nullptr, nullptr, TRUE);
  }

  // The text of a description returned by driver code, which is released;
  // "(null)" for none.
  std::string Take(CHAR16 *text) {
    if (text == nullptr) return "(null)";
    std::u16string copy(text);
    P().BootServices()->FreePool(text);
    return Utf8(copy);
  }

  // The live handle whose device path is `path`, or null.
  EFI_HANDLE HandleAt(const std::vector<uint8_t> &path) {
    for (EFI_HANDLE h : Db().HandlesWith(gEfiDevicePathProtocolGuid)) {
      auto *p = static_cast<const uint8_t *>(Db().InterfaceOf(h, gEfiDevicePathProtocolGuid));
      if (hostsim::path_bytes::Size(p, 0x10000) == path.size() && std::memcmp(p, path.data(), path.size()) == 0)
        return h;
    }
    return nullptr;
  }

  // Puts a Disk Info answering `spec` on `handle` (kept until the end of the
  // boot).
  void AttachDiskInfo(EFI_HANDLE handle, hostsim::DiskInfoSpec spec) {
    disk_infos_.push_back(std::make_unique<hostsim::DiskInfo>(std::move(spec)));
    EFI_HANDLE target = handle;
    ASSERT_EQ(P().BootServices()->InstallProtocolInterface(&target, &gEfiDiskInfoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                           disk_infos_.back()->Protocol()),
              EFI_SUCCESS);
  }

  std::vector<std::unique_ptr<hostsim::DiskInfo>> disk_infos_;
};

// A fixed or removable disk with the given path.
inline hostsim::BlockDevice &AddDisk(hostsim::Platform &p, const std::string &path, bool removable,
                                     const std::string &name = "disk") {
  hostsim::BlockDevice::Config config;
  config.name = name;
  config.device_path = Path(path);
  config.blocks = 64;
  config.removable = removable;
  return p.Add<hostsim::BlockDevice>(config);
}

// The platform description with QV_BootOptions holding `bytes`.
inline nlohmann::json WithBootOptions(const std::string &hex) {
  return host_test::PlatformBuilder().Variable("QV_BootOptions", hex, "vendor").Description();
}

}  // namespace descriptions_test

#endif
