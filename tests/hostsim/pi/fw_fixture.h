// A platform with the core services and helpers shared by the tests of the
// console, HOB, DXE services, status code and PCD models.
#ifndef AMTBOOT_TESTS_HOSTSIM_FW_FW_FIXTURE_H
#define AMTBOOT_TESTS_HOSTSIM_FW_FW_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "hostsim/core/events.h"
#include "hostsim/core/platform.h"

namespace fw_test {

class FwTest : public ::testing::Test {
 protected:
  hostsim::Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  hostsim::Events &events = platform.Get<hostsim::Events>();

  size_t DefectCount(hostsim::DefectKind kind) const {
    size_t n = 0;
    for (const auto &d : platform.Defects()) n += d.kind == kind;
    return n;
  }
  size_t TraceCount(const std::string &category, const std::string &text) {
    size_t n = 0;
    for (const auto &e : platform.GetTrace().Events())
      n += e.category == category && e.text.find(text) != std::string::npos;
    return n;
  }
};

inline constexpr EFI_GUID kGuidA = EFI_GUID_INIT(0xA1A1A1A1, 0x1111, 0x1111, 0x11, 0x11, 0, 0, 0, 0, 0, 1);
inline constexpr EFI_GUID kGuidB = EFI_GUID_INIT(0xB2B2B2B2, 0x2222, 0x2222, 0x22, 0x22, 0, 0, 0, 0, 0, 2);

}  // namespace fw_test

#endif
