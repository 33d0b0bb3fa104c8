// The space key placed in the 8042's output buffer, and the bounded waits
// before each of the two writes: a present controller, a missing one (its
// ports read all ones), a full output buffer, and the exact bound.
#include <gtest/gtest.h>

#include "amt_boot/space_key.h"
#include "hostsim/hardware/hardware.h"
#include "platform/platform_hardware.h"
#include "tests/amt_boot/asf_fixture.h"

namespace asf_test {
namespace {

constexpr uint64_t kFullWaitUs = uint64_t{KBC_WAIT_STALL_LIMIT} * KBC_WAIT_STALL_US;

TEST_F(AsfTest, SpaceKeyReachesAPresentController) {
  Boot(json::object());
  ASSERT_NE(Kbc(), nullptr);
  const uint64_t before = Now();
  EXPECT_EQ(InjectSpaceKey(), EFI_SUCCESS);
  EXPECT_EQ(Kbc()->Commands(), std::vector<uint8_t>{KBC_COMMAND_WRITE_KEYBOARD_OUTPUT});
  EXPECT_EQ(Kbc()->InjectedKeys(), std::vector<uint8_t>{KBC_SCAN_CODE_SPACE_MAKE});
  EXPECT_EQ(std::vector<uint8_t>(Kbc()->Output().begin(), Kbc()->Output().end()),
            std::vector<uint8_t>{KBC_SCAN_CODE_SPACE_MAKE});
  // The only wait is for the controller to take the command byte.
  const uint64_t accept_stalls = (hostsim::Kbc8042::kAcceptUs + KBC_WAIT_STALL_US - 1) / KBC_WAIT_STALL_US;
  EXPECT_EQ(Now() - before, accept_stalls * KBC_WAIT_STALL_US);
}

TEST_F(AsfTest, AFullOutputBufferSkipsTheCommandButTheDataByteStillGoes) {
  Boot(json::object());
  ASSERT_NE(Kbc(), nullptr);
  Kbc()->KeyboardSends(0x1C);  // a key the keyboard sent that nobody read
  const uint64_t before = Now();
  EXPECT_EQ(InjectSpaceKey(), EFI_TIMEOUT);
  EXPECT_EQ(Now() - before, kFullWaitUs);
  EXPECT_TRUE(Kbc()->Commands().empty());
  EXPECT_TRUE(Kbc()->InjectedKeys().empty());
  // Without the command the byte goes to the keyboard, which acknowledges it.
  EXPECT_EQ(std::vector<uint8_t>(Kbc()->Output().begin(), Kbc()->Output().end()), (std::vector<uint8_t>{0x1C, 0xFA}));
}

// A status port whose bits read set until a given read: the wait's exact
// bound.
class StatusAfterReads : public hostsim::PortDevice {
 public:
  explicit StatusAfterReads(uint64_t clear_from) : clear_from_(clear_from) {}
  uint8_t PortRead(uint16_t port) override { return reads_++ < clear_from_ ? 0xFF : 0x00; }
  void PortWrite(uint16_t, uint8_t) override { ++writes_; }
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;

 private:
  uint64_t clear_from_;
};

TEST_F(AsfTest, WithoutAControllerBothWaitsRunOutAndNothingIsWritten) {
  Boot({{"keyboard_controller", false}});
  ASSERT_EQ(Kbc(), nullptr);
  // The ports answer as on a bus where nothing is decoded (all ones); the
  // stand-in only counts what reaches it.
  StatusAfterReads nothing(UINT64_MAX);
  hostsim::Hardware::Of(P()).ClaimPorts(KBC_DATA_PORT, 1, &nothing, "no 8042 data");
  hostsim::Hardware::Of(P()).ClaimPorts(KBC_STATUS_PORT, 1, &nothing, "no 8042 status");
  const uint64_t before = Now();
  EXPECT_EQ(InjectSpaceKey(), EFI_TIMEOUT);
  // About two seconds per step, in virtual time only.
  EXPECT_EQ(Now() - before, 2 * kFullWaitUs);
  EXPECT_EQ(nothing.writes_, 0u);
  EXPECT_EQ(nothing.reads_, 2 * uint64_t{KBC_WAIT_STALL_LIMIT});
  // The platform ends while the stand-in still exists.
  TearDown();
  host_.reset();
}

TEST_F(AsfTest, AnAbsentControllerCostsTheFullWaitsInVirtualTime) {
  Boot({{"keyboard_controller", false}});
  const uint64_t before = Now();
  EXPECT_EQ(InjectSpaceKey(), EFI_TIMEOUT);
  EXPECT_EQ(Now() - before, 2 * kFullWaitUs);
}

TEST_F(AsfTest, TheWaitGivesUpAfterItsLastStall) {
  struct Case {
    uint64_t clear_from;  // the first read (0-based) that shows the bit clear
    EFI_STATUS status;
    uint64_t stalls;
  } cases[] = {
      {0, EFI_SUCCESS, 0},
      {1, EFI_SUCCESS, 1},
      {KBC_WAIT_STALL_LIMIT - 1, EFI_SUCCESS, KBC_WAIT_STALL_LIMIT - 1},
      // Clear only on the read after the last stall: still a timeout.
      {KBC_WAIT_STALL_LIMIT, EFI_TIMEOUT, KBC_WAIT_STALL_LIMIT},
      {UINT64_MAX, EFI_TIMEOUT, KBC_WAIT_STALL_LIMIT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.clear_from);
    Boot({{"keyboard_controller", false}});
    StatusAfterReads status(c.clear_from);
    hostsim::Hardware::Of(P()).ClaimPorts(KBC_STATUS_PORT, 1, &status, "test status port");
    const uint64_t before = Now();
    EXPECT_EQ(KbcWaitWhileStatus(KBC_STATUS_OUTPUT_BUFFER_FULL), c.status);
    EXPECT_EQ(Now() - before, c.stalls * KBC_WAIT_STALL_US);
    EXPECT_EQ(status.writes_, 0u);
    TearDown();
    host_.reset();
  }
}

}  // namespace
}  // namespace asf_test
