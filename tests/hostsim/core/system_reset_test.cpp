// The reset as a driver sees it: through the EFIAPI slots of the runtime
// services table, with the capsule and virtual-address slots beside it.
#include "hostsim/core/system_reset.h"

#include <string>

#include "tests/common/platform_fixture.h"

namespace host_test {
namespace {

class SystemResetTest : public PlatformTest {
 protected:
  // A reference to the component the platform holds, through which the tests read back the last
  // reset.
  hostsim::SystemReset &reset = platform.Add<hostsim::SystemReset>();
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
};

TEST_F(SystemResetTest, ResetSystemEndsTheBootWithItsTypeAndTracesIt) {
  struct Case {
    EFI_RESET_TYPE type;
    EFI_STATUS status;
    // A string object with its own length, because the last case has a NUL in the middle: 7
    // characters including the NUL, then 16 more. A plain pointer would end at the NUL.
    std::u16string data;
    const char *line;
  } cases[] = {
      {EfiResetCold, EFI_SUCCESS, u"", "ResetSystem EfiResetCold status EFI_SUCCESS"},
      {EfiResetWarm, EFI_SUCCESS, u"", "ResetSystem EfiResetWarm status EFI_SUCCESS"},
      {EfiResetShutdown, EFI_DEVICE_ERROR, u"", "ResetSystem EfiResetShutdown status EFI_DEVICE_ERROR"},
      {EfiResetPlatformSpecific, EFI_SUCCESS, std::u16string(u"update\0", 7) + u"GUIDGUIDGUIDGUID",
       "ResetSystem EfiResetPlatformSpecific status EFI_SUCCESS \"update\""},
  };
  EXPECT_FALSE(reset.LastReset().has_value());
  // ResetSystem does not return to its caller. Here it leaves by throwing BootEnded, which lets
  // the loop catch it and try the next type on the same platform.
  for (const Case &c : cases) {
    try {
      // The size is in bytes, so the last case passes 23 characters as 46 bytes. Its trace line
      // shows only the text before the NUL.
      rt->ResetSystem(c.type, c.status, c.data.size() * sizeof(CHAR16),
                      c.data.empty() ? nullptr : const_cast<char16_t *>(c.data.data()));
      ADD_FAILURE() << "ResetSystem returned";
    } catch (const hostsim::BootEnded &ended) {
      EXPECT_EQ(ended.reason, hostsim::BootEnded::Reason::Reset);
      EXPECT_EQ(ended.reset_type, c.type);
    }
    const hostsim::TraceEvent &last = platform.GetTrace().Events().back();
    EXPECT_EQ(last.category, "boot");
    EXPECT_EQ(last.text, c.line);
    // Checked first because the lines below dereference the optional.
    ASSERT_TRUE(reset.LastReset().has_value());
    EXPECT_EQ(reset.LastReset()->type, c.type);
    EXPECT_EQ(reset.LastReset()->status, c.status);
  }
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(SystemResetTest, CapsulesAreUnsupportedAndTheRuntimeSwitchOverIsADefect) {
  EXPECT_EQ(rt->UpdateCapsule(nullptr, 0, 0), EFI_UNSUPPORTED);
  UINT64 maximum = 0;
  EFI_RESET_TYPE type = EfiResetCold;
  EXPECT_EQ(rt->QueryCapsuleCapabilities(nullptr, 0, &maximum, &type), EFI_UNSUPPORTED);
  EXPECT_TRUE(platform.Defects().empty());

  EXPECT_EQ(rt->SetVirtualAddressMap(0, 0, 0, nullptr), EFI_UNSUPPORTED);
  VOID *address = nullptr;
  EXPECT_EQ(rt->ConvertPointer(0, &address), EFI_UNSUPPORTED);
  // One defect for each of the two calls above. The capsule calls return the same status but leave
  // no defect.
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 2u);
  EXPECT_TRUE(TraceHas("SetVirtualAddressMap called during boot services"));
}

}  // namespace
}  // namespace host_test
