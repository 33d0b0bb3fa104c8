// The core service tests run on a bare platform (tests/common/platform_fixture.h)
// with a few GUIDs of their own.
#ifndef AMTBOOT_TESTS_HOSTSIM_CORE_CORE_FIXTURE_H
#define AMTBOOT_TESTS_HOSTSIM_CORE_CORE_FIXTURE_H

#include "tests/common/platform_fixture.h"

namespace core_test {

using CoreTest = host_test::PlatformTest;

inline constexpr EFI_GUID kGuidA = EFI_GUID_INIT(0x11111111, 0x1111, 0x1111, 0x11, 0x11, 0, 0, 0, 0, 0, 1);
inline constexpr EFI_GUID kGuidB = EFI_GUID_INIT(0x22222222, 0x2222, 0x2222, 0x22, 0x22, 0, 0, 0, 0, 0, 2);
inline constexpr EFI_GUID kGuidC = EFI_GUID_INIT(0x33333333, 0x3333, 0x3333, 0x33, 0x33, 0, 0, 0, 0, 0, 3);

}  // namespace core_test

#endif
