// The PC devices loaders reach with their own in/out: COM1, the PIT and the
// RTC's ports, all on the boot's virtual clock.
#include <gtest/gtest.h>

#include "hostsim/core/real_time_clock.h"
#include "hostsim/hardware/hardware.h"
#include "hostsim/hardware/pit.h"
#include "hostsim/hardware/rtc_ports.h"
#include "hostsim/hardware/serial_port.h"

namespace hostsim {
namespace {

TEST(PcPortsTest, SerialOutputBecomesTraceLines) {
  Platform p;
  SerialPort &com1 = p.Add<SerialPort>();
  IoWrite8(0x3FF, 0x5A);
  EXPECT_EQ(IoRead8(0x3FF), 0x5A) << "the scratch register: how a probe finds the port";
  EXPECT_EQ(IoRead8(0x3FD) & 0x60, 0x60) << "the transmitter is always empty";
  // A menu drawn with cursor moves reads as its pieces of text.
  for (char c : std::string("\x1b[2J\x1b[1;1HBooting\r\nLinux\x1b[0m from CD   \x1b[5;3H*Debian  \x1b[6;3H    "
                            "\x1b[6;3H Back\r\n"))
    IoWrite8(0x3F8, static_cast<UINT8>(c));
  IoWrite8(0x3FB, 0x80);  // DLAB: the data port is the divisor now
  IoWrite8(0x3F8, 0x01);
  IoWrite8(0x3FB, 0x03);
  IoWrite8(0x3F8, 'x');
  p.FinishBoot(false);
  EXPECT_EQ(com1.Lines(), (std::vector<std::string>{"Booting", "Linux from CD", "*Debian", " Back", "x"}));
}

TEST(PcPortsTest, PitChannel2CountsOnTheVirtualClock) {
  Platform p;
  p.Add<Pit>();
  IoWrite8(0x61, 0x00);  // gate 2 low
  IoWrite8(0x43, 0xB0);  // channel 2, low then high, mode 0
  IoWrite8(0x42, 0x9B);  // 11931 ticks: 10 ms
  IoWrite8(0x42, 0x2E);
  IoWrite8(0x61, 0x01);  // gate high: counting starts
  unsigned polls = 0;
  while ((IoRead8(0x61) & 0x20) == 0) ASSERT_LT(++polls, 1000u);
  EXPECT_EQ(p.GetClock().NowUs(), 10000u) << "OUT2 rises at terminal count, found by polling";
  IoWrite8(0x43, 0x80);  // latch channel 2
  const unsigned count = IoRead8(0x42) | IoRead8(0x42) << 8;
  EXPECT_GT(count, 60000u) << "mode 0 wraps below zero";
}

TEST(PcPortsTest, RtcRegistersGiveTheClocksTime) {
  Platform p;
  p.Add<RealTimeClock>(RealTimeClockConfig{1767225600 + 12 * 3600 + 34 * 60 + 56});  // 2026-01-01 12:34:56
  p.Add<RtcPorts>();
  auto read = [](uint8_t reg) {
    IoWrite8(0x70, reg);
    return IoRead8(0x71);
  };
  EXPECT_EQ(read(0x04), 0x12) << "BCD";
  EXPECT_EQ(read(0x02), 0x34);
  EXPECT_EQ(read(0x09), 0x26);
  EXPECT_EQ(read(0x32), 0x20);
  EXPECT_EQ(read(0x06), 5) << "a Thursday";
  IoWrite8(0x70, 0x0B);
  IoWrite8(0x71, 0x06);  // binary
  EXPECT_EQ(read(0x04), 12);
  EXPECT_EQ(read(0x0D), 0x80);
}

}  // namespace
}  // namespace hostsim
