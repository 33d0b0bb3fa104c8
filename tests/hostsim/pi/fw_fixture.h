// The tests of the console, HOB, DXE services, status code and PCD models run
// on a bare platform (tests/common/platform_fixture.h) with a few GUIDs of
// their own.
#ifndef AMTBOOT_TESTS_HOSTSIM_FW_FW_FIXTURE_H
#define AMTBOOT_TESTS_HOSTSIM_FW_FW_FIXTURE_H

#include "tests/common/platform_fixture.h"

namespace fw_test {

using FwTest = host_test::PlatformTest;

inline constexpr EFI_GUID kGuidA = EFI_GUID_INIT(0xA1A1A1A1, 0x1111, 0x1111, 0x11, 0x11, 0, 0, 0, 0, 0, 1);
inline constexpr EFI_GUID kGuidB = EFI_GUID_INIT(0xB2B2B2B2, 0x2222, 0x2222, 0x22, 0x22, 0, 0, 0, 0, 0, 2);

}  // namespace fw_test

#endif
