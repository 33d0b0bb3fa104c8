// A bare platform and small helpers shared by the core service tests.
#ifndef AMTBOOT_TESTS_HOSTSIM_CORE_CORE_FIXTURE_H
#define AMTBOOT_TESTS_HOSTSIM_CORE_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "hostsim/core/events.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"

namespace core_test {

class CoreTest : public ::testing::Test {
 protected:
  hostsim::Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  hostsim::Pool &pool = platform.Get<hostsim::Pool>();
  hostsim::Events &events = platform.Get<hostsim::Events>();
  hostsim::ProtocolDb &db = platform.Get<hostsim::ProtocolDb>();

  size_t DefectCount(hostsim::DefectKind kind) const {
    size_t n = 0;
    for (const auto &d : platform.Defects()) n += d.kind == kind;
    return n;
  }
  bool TraceHas(const std::string &text) const {
    for (const auto &e : const_cast<hostsim::Platform &>(platform).GetTrace().Events()) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

inline constexpr EFI_GUID kGuidA = EFI_GUID_INIT(0x11111111, 0x1111, 0x1111, 0x11, 0x11, 0, 0, 0, 0, 0, 1);
inline constexpr EFI_GUID kGuidB = EFI_GUID_INIT(0x22222222, 0x2222, 0x2222, 0x22, 0x22, 0, 0, 0, 0, 0, 2);
inline constexpr EFI_GUID kGuidC = EFI_GUID_INIT(0x33333333, 0x3333, 0x3333, 0x33, 0x33, 0, 0, 0, 0, 0, 3);

}  // namespace core_test

#endif
