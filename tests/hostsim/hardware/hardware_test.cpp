// The hardware models, reached the way the driver reaches them: through the
// seam of platform/hardware_io.h.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "hostsim/hardware/cmos.h"
#include "hostsim/hardware/hardware.h"
#include "hostsim/hardware/kbc8042.h"
#include "hostsim/hardware/pci_config.h"
#include "hostsim/hardware/physical_memory.h"
#include "platform/hardware_io.h"

namespace hostsim {
namespace {

// Returns the events of one category in trace order. The pointers refer to the trace's own
// elements, so use them while the platform is alive, and collect them after the accesses under
// test.
std::vector<const TraceEvent *> EventsIn(Platform &p, const std::string &category) {
  std::vector<const TraceEvent *> out;
  for (const TraceEvent &e : p.GetTrace().Events()) {
    if (e.category == category) out.push_back(&e);
  }
  return out;
}

TEST(Hardware, UnclaimedPortsAndAddressesReadAllOnesAndIgnoreWrites) {
  Platform p;
  p.Add<Hardware>();
  // The value written differs from 0xFF, so the read that follows shows that nothing was stored.
  IoWrite8(0x80, 0x12);
  EXPECT_EQ(IoRead8(0x80), 0xFF);
  EXPECT_EQ(IoRead16(0x80), 0xFFFF);
  EXPECT_EQ(IoRead32(0xCFC), 0xFFFFFFFFu);
  MmioWrite32(0xFED00000, 1);
  EXPECT_EQ(MmioRead32(0xFED00000), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead8(0xFED00000), 0xFF);
  // Touching an unclaimed address is ordinary behaviour for the model and is not reported as a
  // defect.
  EXPECT_TRUE(p.Defects().empty());
}

TEST(Hardware, OverlappingClaimsAreRefused) {
  // Implements both device interfaces, so one object can stand behind port claims and memory
  // claims. Its answers don't matter, because this test makes no accesses.
  struct Dummy : PortDevice, MmioDevice {
    uint8_t PortRead(uint16_t) override { return 0; }
    void PortWrite(uint16_t, uint8_t) override {}
    uint32_t MmioRead(uint64_t, uint8_t) override { return 0; }
    void MmioWrite(uint64_t, uint8_t, uint32_t) override {}
  } dummy;
  Platform p;
  Hardware &hw = p.Add<Hardware>();
  // The second argument is a length: this claims ports 0x70 and 0x71. The next claim collides on
  // 0x71, while the one at 0x72 merely touches the range and is accepted.
  hw.ClaimPorts(0x70, 2, &dummy, "rtc");
  EXPECT_THROW(hw.ClaimPorts(0x71, 1, &dummy, "other"), std::logic_error);
  hw.ClaimPorts(0x72, 2, &dummy, "next to it");
  hw.ClaimMmio(0x1000, 0x1000, &dummy, "a");
  // Range "a" ends at 0x1FFF, so a two-byte claim starting there shares one byte with it. Range
  // "c" starts at 0x2000, the first free address.
  EXPECT_THROW(hw.ClaimMmio(0x1FFF, 2, &dummy, "b"), std::logic_error);
  hw.ClaimMmio(0x2000, 0x10, &dummy, "c");
}

TEST(Hardware, TheSeamIsReleasedWhenThePlatformEnds) {
  {
    // The inner scope ends the platform before the accesses below it. The same port sequence then
    // finds no device and reads 0xFF instead of the stored 0x5A.
    Platform p;
    Cmos::Contents initial{};
    initial[0x10] = 0x5A;
    p.Add<Cmos>(initial);
    IoWrite8(0x72, 0x10);
    EXPECT_EQ(IoRead8(0x73), 0x5A);
  }
  IoWrite8(0x72, 0x10);
  EXPECT_EQ(IoRead8(0x73), 0xFF);
}

TEST(Hardware, RepeatedIdenticalAccessesAreFoldedInTheTrace) {
  Platform p;
  p.Add<Hardware>();
  // The first read is traced as itself and the other 999 are folded into one count.
  for (int i = 0; i < 1000; ++i) IoRead8(0x64);
  // A different access ends the run, so the repeat count appears in the trace ahead of it. That
  // makes three events: the read, the count and this read.
  IoRead8(0x60);
  auto hw = EventsIn(p, "hw");
  ASSERT_EQ(hw.size(), 3u);
  EXPECT_EQ(hw[0]->text, "in8 0x64 -> 0xFF");
  EXPECT_EQ(hw[1]->text, "(the access above repeated 999 more times)");
  EXPECT_EQ(hw[2]->text, "in8 0x60 -> 0xFF");
  // Verbosity goes by category and is asked of the class, not of a particular trace.
  EXPECT_TRUE(Trace::IsVerbose("hw"));
  EXPECT_FALSE(Trace::IsVerbose("device"));
}

// A cpuid leaf shows once per boot, in every boot (a later platform may
// sit at the address of the one before it).
TEST(Hardware, EachBootShowsACpuidLeafOnce) {
  for (int boot = 0; boot < 2; ++boot) {
    Platform p;
    Hardware &hw = Hardware::Of(p);
    for (int i = 0; i < 3; ++i) hw.Cpuid(0, 7, 1, 2, 3);
    hw.Cpuid(1, 0, 0, 0, 0);
    auto lines = EventsIn(p, "hw");
    ASSERT_EQ(lines.size(), 2u) << "boot " << boot;
    EXPECT_EQ(lines[0]->text, "cpuid 0x0 -> eax 0x00000007 ebx 0x00000001 ecx 0x00000002 edx 0x00000003");
    EXPECT_EQ(lines[1]->text.rfind("cpuid 0x1 -> ", 0), 0u);
  }
}

// ---- CMOS ----------------------------------------------------------------

TEST(Cmos, IndexThenDataReadsAndWritesTheSecondBank) {
  Platform p;
  Cmos::Contents initial{};
  initial[0x6B] = 0x03;
  // The neighbour of the register under test gets a value of its own, so a write that spilled over
  // or an index that moved on by itself would show.
  initial[0x6C] = 0x77;
  Cmos &cmos = p.Add<Cmos>(initial);

  // Port 0x72 selects the register and port 0x73 reads or writes it. The index stays selected, so
  // the write below needs no second index write.
  IoWrite8(0x72, 0x6B);
  EXPECT_EQ(IoRead8(0x72), 0x6B);
  EXPECT_EQ(IoRead8(0x73), 0x03);
  IoWrite8(0x73, 0x02);

  Cmos::Contents expected = initial;
  expected[0x6B] = 0x02;
  // Comparing the whole bank shows that one byte changed and the rest did not.
  EXPECT_EQ(cmos.Bytes(), expected);
  // Selecting an index is not counted as a write. The data write is.
  EXPECT_EQ(cmos.WriteCount(), 1u);
  auto notes = EventsIn(p, "device");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]->text, "CMOS bank 2 register 0x6B: 0x03 -> 0x02");
}

TEST(Cmos, TheBankHas128BytesSoIndexBit7IsNotDecoded) {
  Platform p;
  Cmos &cmos = p.Add<Cmos>();
  // Bit 7 is dropped: 0xEB & 0x7F is 0x6B, and the index port reads back the reduced value.
  IoWrite8(0x72, 0xEB);
  IoWrite8(0x73, 0x41);
  EXPECT_EQ(cmos.Get(0x6B), 0x41);
  EXPECT_EQ(IoRead8(0x72), 0x6B);
}

TEST(Cmos, AWordWriteIsSplitIntoIndexAndData) {
  Platform p;
  Cmos &cmos = p.Add<Cmos>();
  IoWrite16(0x72, 0x556B);  // index 0x6B to 0x72, then 0x55 to 0x73
  EXPECT_EQ(cmos.Get(0x6B), 0x55);
  // The word read is split the same way: the low byte is the index from 0x72 and the high byte the
  // data from 0x73.
  EXPECT_EQ(IoRead16(0x72), 0x556B);
}

// ---- 8042 ----------------------------------------------------------------

constexpr uint8_t kIdle = Kbc8042::kStatusSystem | Kbc8042::kStatusNotInhibited;

TEST(Kbc8042, CommandD2PutsTheNextDataByteInTheOutputBufferAsAKey) {
  Platform p;
  Kbc8042 &kbc = p.Add<Kbc8042>();
  EXPECT_EQ(IoRead8(0x64), kIdle);

  IoWrite8(0x64, 0xD2);
  // The controller takes the command over a few microseconds.
  EXPECT_EQ(IoRead8(0x64), kIdle | Kbc8042::kStatusInputFull | Kbc8042::kStatusCommand);
  // Checks both sides of the limit: one microsecond before kAcceptUs the input buffer is still
  // full, and at kAcceptUs it is empty.
  p.GetClock().Advance(Kbc8042::kAcceptUs - 1);
  EXPECT_TRUE(IoRead8(0x64) & Kbc8042::kStatusInputFull);
  p.GetClock().Advance(1);
  EXPECT_FALSE(IoRead8(0x64) & Kbc8042::kStatusInputFull);
  // The command by itself produces no key. It decides what happens to the next byte written to
  // port 0x60.
  EXPECT_TRUE(kbc.InjectedKeys().empty());

  IoWrite8(0x60, 0x39);
  // The data byte takes the same time to be accepted as the command did, and the output-full bit
  // appears after that.
  p.GetClock().Advance(Kbc8042::kAcceptUs);
  EXPECT_EQ(IoRead8(0x64), kIdle | Kbc8042::kStatusOutputFull);
  EXPECT_EQ(kbc.InjectedKeys(), std::vector<uint8_t>{0x39});
  // Reading port 0x60 empties the output buffer, so the status goes back to idle. The status has
  // to be checked before this read.
  EXPECT_EQ(IoRead8(0x60), 0x39);
  EXPECT_EQ(IoRead8(0x64), kIdle);
  EXPECT_TRUE(p.Defects().empty());
  auto notes = EventsIn(p, "device");
  // The placed scan code gives the one "device" event. The command write adds none.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]->text, "8042: scan code 0x39 placed in the keyboard output buffer");
}

TEST(Kbc8042, AByteWrittenBeforeTheControllerTookTheLastOneIsLostAndReported) {
  Platform p;
  Kbc8042 &kbc = p.Add<Kbc8042>();
  IoWrite8(0x64, 0xD2);
  IoWrite8(0x60, 0x39);  // no wait for the input buffer
  // Long enough for anything pending to finish, so the missing key is really lost and not just
  // late.
  p.GetClock().Advance(100);
  EXPECT_TRUE(kbc.InjectedKeys().empty());
  EXPECT_EQ(IoRead8(0x64) & Kbc8042::kStatusOutputFull, 0);
  ASSERT_EQ(p.Defects().size(), 1u);
  EXPECT_EQ(p.Defects()[0].kind, DefectKind::InvalidArgument);
}

TEST(Kbc8042, AKeyWaitingInTheOutputBufferKeepsItFull) {
  Platform p;
  Kbc8042 &kbc = p.Add<Kbc8042>();
  // The byte comes from the keyboard side, with no command involved, and is available without
  // advancing the clock.
  kbc.KeyboardSends(0x1C);
  EXPECT_EQ(IoRead8(0x64) & Kbc8042::kStatusOutputFull, Kbc8042::kStatusOutputFull);
  // A whole second changes nothing: the buffer is emptied by reading port 0x60, not by time.
  p.GetClock().Advance(1000000);
  EXPECT_EQ(IoRead8(0x64) & Kbc8042::kStatusOutputFull, Kbc8042::kStatusOutputFull);
  EXPECT_EQ(IoRead8(0x60), 0x1C);
  EXPECT_EQ(IoRead8(0x64) & Kbc8042::kStatusOutputFull, 0);
}

TEST(Kbc8042, CommandsThatAnswerPutTheirAnswerInTheOutputBuffer) {
  // Pairs of command and expected answer. On an 8042, 0x20 reads the command byte, so 0x45 is its
  // value before anything has written it.
  const std::pair<uint8_t, uint8_t> cases[] = {{0xAA, 0x55}, {0xAB, 0x00}, {0x20, 0x45}};
  for (const auto &[command, answer] : cases) {
    // Each command gets a new platform, so no answer or command byte is left over from the
    // previous one.
    Platform p;
    p.Add<Kbc8042>();
    IoWrite8(0x64, command);
    p.GetClock().Advance(Kbc8042::kAcceptUs);
    // The cast to int makes the failure message show a number. A uint8_t would be printed as a
    // character.
    EXPECT_EQ(IoRead8(0x64) & Kbc8042::kStatusOutputFull, Kbc8042::kStatusOutputFull) << int(command);
    EXPECT_EQ(IoRead8(0x60), answer) << int(command);
  }
}

TEST(Kbc8042, CommandByteWrittenThroughCommand60) {
  Platform p;
  Kbc8042 &kbc = p.Add<Kbc8042>();
  // Command 0x60 sends the next data byte to the command byte. Each write is followed by the
  // accept time, since a byte written too early is lost.
  IoWrite8(0x64, 0x60);
  p.GetClock().Advance(Kbc8042::kAcceptUs);
  IoWrite8(0x60, 0x55);  // keyboard inhibited (bit 4)
  p.GetClock().Advance(Kbc8042::kAcceptUs);
  EXPECT_EQ(kbc.CommandByte(), 0x55);
  EXPECT_EQ(IoRead8(0x64) & Kbc8042::kStatusNotInhibited, 0);
  // The data byte was taken as a setting, so it must not show up as a key as it would after 0xD2.
  EXPECT_TRUE(kbc.InjectedKeys().empty());
}

TEST(Kbc8042, AnAbsentControllerReads0xFFOnBothPortsForever) {
  Platform p;
  p.Add<Hardware>();
  IoWrite8(0x64, 0xD2);
  IoWrite8(0x60, 0x39);
  // Both buffer bits always set: a bounded wait on either runs to its end.
  for (int i = 0; i < 0x20000; ++i) {
    // An assertion, so that a failure stops the loop at once instead of being reported up to
    // 131072 times.
    ASSERT_EQ(IoRead8(0x64), 0xFF);
    p.GetClock().Advance(15);
  }
  EXPECT_EQ(IoRead8(0x60), 0xFF);
  // Port accesses take no virtual time, so the clock shows just the stalls: 131072 times 15 is
  // 1,966,080 us.
  EXPECT_EQ(p.GetClock().NowUs(), 0x20000u * 15);
  EXPECT_TRUE(p.Defects().empty());
}

// The keyboard controller's bounded wait as firmware writes it: poll the
// status, stall 15 us, at most 0x20000 times. Returns the stalls it took, or
// -1 when it gave up.
int64_t WaitForClear(EFI_BOOT_SERVICES *bs, uint8_t bit) {
  for (int64_t stalls = 0;; ++stalls) {
    // The status is polled before the limit is tested, so the poll after the last stall still
    // counts. Giving up therefore takes 0x20000 stalls and 0x20001 polls.
    if ((IoRead8(0x64) & bit) == 0) return stalls;
    if (stalls == 0x20000) return -1;
    bs->Stall(15);
  }
}

TEST(Kbc8042, TheBoundedWaitCostsVirtualTimeOnly) {
  {
    Platform p;
    Kbc8042 &kbc = p.Add<Kbc8042>();
    EFI_BOOT_SERVICES *bs = p.BootServices();
    ASSERT_EQ(WaitForClear(bs, Kbc8042::kStatusOutputFull), 0);
    IoWrite8(0x64, 0xD2);
    // The polls fall at 0, 15 and 30 us. The command is taken at 20 us, so the third poll is the
    // first to see the bit clear, after two stalls.
    EXPECT_EQ(WaitForClear(bs, Kbc8042::kStatusInputFull), 2);  // 20 us to take the command
    IoWrite8(0x60, 0x39);
    EXPECT_EQ(p.GetClock().NowUs(), 30u);
    // The clock has not moved since the data byte was written, and the key is already listed.
    EXPECT_EQ(kbc.InjectedKeys(), std::vector<uint8_t>{0x39});
  }
  {
    Platform p;
    p.Add<Hardware>();
    EXPECT_EQ(WaitForClear(p.BootServices(), Kbc8042::kStatusOutputFull), -1);
    EXPECT_EQ(p.GetClock().NowUs(), 0x20000u * 15);  // about two seconds of virtual time
    EXPECT_EQ(WaitForClear(p.BootServices(), Kbc8042::kStatusInputFull), -1);
    // The second wait runs to its end too, so the virtual time doubles.
    EXPECT_EQ(p.GetClock().NowUs(), 2 * 0x20000u * 15);
    EXPECT_TRUE(p.Defects().empty());
  }
}

// ---- PCI configuration space ----------------------------------------------

PciFunctionSpec Lpc() {
  PciFunctionSpec f;
  // Bus and vendor are left at their defaults. The tests below find this function on bus 0 with
  // vendor 0x8086.
  f.device = 0x1F;
  f.function = 0;
  f.device_id = 0xA2C5;
  f.class_code = 0x060100;
  f.revision = 0x21;
  return f;
}

// A second function with no revision and with some bytes of its own. It lets the tests tell set
// bytes from unset ones and provides a sibling address that must stay absent.
PciFunctionSpec Heci() {
  PciFunctionSpec f;
  f.device = 0x16;
  f.function = 0;
  f.device_id = 0xA2BA;
  f.class_code = 0x078000;
  // Keyed by offset and listed in address order, so a 32-bit read at 0x40 gives 0x900F0245.
  f.bytes[0x40] = {0x45, 0x02, 0x0F, 0x90};
  return f;
}

TEST(PciConfig, TheWindowAddressesBusDeviceFunctionAndOffset) {
  // The address is the window base 0xF8000000 plus bus << 20, device << 15, function << 12 and the
  // offset. Here 0x1F << 15 is 0xF8000, and offset 2 gives 0xF80F8002.
  EXPECT_EQ(PciConfigSpace::Address(0, 0x1F, 0, 2), 0xF80F8002u);
  EXPECT_EQ(PciConfigSpace::Address(0, 0x16, 0, 0x40), 0xF80B0040u);
  EXPECT_EQ(PciConfigSpace::Address(1, 0, 0, 0), 0xF8100000u);
  EXPECT_EQ(PciConfigSpace::Address(0, 0, 7, 0xFFC), 0xF8007FFCu);

  Platform p;
  p.Add<PciConfigSpace>(std::vector<PciFunctionSpec>{Lpc(), Heci()});
  EXPECT_EQ(MmioRead16(0xF80F8000), 0x8086);
  EXPECT_EQ(MmioRead16(0xF80F8002), 0xA2C5);
  EXPECT_EQ(MmioRead32(0xF80F8000), 0xA2C58086u);
  // The class code fills the upper three bytes and the revision the lowest: 0x060100 << 8 | 0x21.
  EXPECT_EQ(MmioRead32(0xF80F8008), 0x06010021u);
  EXPECT_EQ(MmioRead8(0xF80F800B), 0x06);
  EXPECT_EQ(MmioRead16(0xF80B0002), 0xA2BA);
  EXPECT_EQ(MmioRead32(0xF80B0040), 0x900F0245u);
  EXPECT_EQ(MmioRead8(0xF80B0043), 0x90);
  // An unset register of a present function reads zero. All ones means that the function itself is
  // absent.
  EXPECT_EQ(MmioRead32(0xF80B0044), 0u);
}

TEST(PciConfig, AbsentFunctionsAndBusesReadAllOnes) {
  Platform p;
  p.Add<PciConfigSpace>(std::vector<PciFunctionSpec>{Lpc(), Heci()});
  // Each address differs from a present function in one or more parts, so a decoder that ignored
  // the function, the device or the bus would answer here.
  const uint64_t absent[] = {
      PciConfigSpace::Address(0, 0x16, 1, 0),   // a sibling function
      PciConfigSpace::Address(0, 0x1E, 0, 0),   // the next device
      PciConfigSpace::Address(1, 0x1F, 0, 0),   // the same device on bus 1
      PciConfigSpace::Address(63, 0x1F, 7, 0x40),
  };
  for (uint64_t a : absent) {
    EXPECT_EQ(MmioRead32(a), 0xFFFFFFFFu) << std::hex << a;
    EXPECT_EQ(MmioRead16(a + 2), 0xFFFF) << std::hex << a;
    EXPECT_EQ(MmioRead8(a + 1), 0xFF) << std::hex << a;
    // The write must not bring the absent function into being, which the read after it confirms.
    MmioWrite32(a + 0x40, 0);
    EXPECT_EQ(MmioRead32(a + 0x40), 0xFFFFFFFFu);
  }
  EXPECT_TRUE(p.Defects().empty());
}

TEST(PciConfig, IdentificationRegistersAreReadOnlyOthersAreWritable) {
  Platform p;
  p.Add<PciConfigSpace>(std::vector<PciFunctionSpec>{Heci()});
  // Tries a word, then whole doublewords, so protection that covered a single access width would
  // be noticed. Refused writes leave no defect.
  MmioWrite16(0xF80B0002, 0x1234);
  MmioWrite32(0xF80B0008, 0);
  EXPECT_EQ(MmioRead32(0xF80B0000), 0xA2BA8086u);
  // The revision was never set, so the low byte is zero below the class code 0x078000.
  EXPECT_EQ(MmioRead32(0xF80B0008), 0x07800000u);
  MmioWrite32(0xF80B0000, 0xFFFFFFFF);
  EXPECT_EQ(MmioRead32(0xF80B0000), 0xA2BA8086u);
  MmioWrite16(0xF80B0004, 0x0006);  // command register
  MmioWrite8(0xF80B0048, 0xAB);
  EXPECT_EQ(MmioRead16(0xF80B0004), 0x0006);
  EXPECT_EQ(MmioRead8(0xF80B0048), 0xAB);
  EXPECT_TRUE(p.Defects().empty());
}

TEST(PciConfig, MisalignedAccessesAreDefects) {
  Platform p;
  p.Add<PciConfigSpace>(std::vector<PciFunctionSpec>{Lpc()});
  // Four bytes at offset 2 are not aligned. The function is present, but the read still returns
  // all ones and is recorded as a defect.
  EXPECT_EQ(MmioRead32(0xF80F8002), 0xFFFFFFFFu);
  MmioWrite16(0xF80F8041, 0x1234);
  // A byte access is aligned at any address, so it can check that the misaligned write changed
  // nothing without adding a third defect.
  EXPECT_EQ(MmioRead8(0xF80F8041), 0x00);
  ASSERT_EQ(p.Defects().size(), 2u);
  EXPECT_EQ(p.Defects()[0].kind, DefectKind::InvalidArgument);
}

TEST(PciConfig, BadMachineDescriptionsAreRefused) {
  Platform p;
  PciConfigSpace &pci = p.Add<PciConfigSpace>(std::vector<PciFunctionSpec>{Lpc()});
  // The same device and function are already present from the constructor's list, and a duplicate
  // is refused.
  EXPECT_THROW(pci.AddFunction(Lpc()), std::invalid_argument);
  PciFunctionSpec f = Heci();
  // Three bytes from 0xFFE would end at 0x1000, one past the 4096-byte configuration space.
  f.bytes[0xFFE] = {1, 2, 3};
  EXPECT_THROW(pci.AddFunction(f), std::invalid_argument);
  // The description is rebuilt so that the device number is its one fault. Device numbers have
  // five bits, so 31 is the highest.
  f = Heci();
  f.device = 32;
  EXPECT_THROW(pci.AddFunction(f), std::invalid_argument);
}

// ---- Physical memory -------------------------------------------------------

TEST(PhysicalMemory, LegacyBiosAndLowMemoryAreReadable) {
  Platform p;
  PhysicalMemory &mem = p.Add<PhysicalMemory>();
  mem.Load(0xF8000, {0x24, 0x50, 0x4D, 0x42});
  mem.Load(0xF807A, {0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  mem.Load(0x413, {0x80, 0x02});

  uint8_t buf[8];
  PhysicalRead(0xF8000, buf, 4);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x24, 0x50, 0x4D, 0x42}));
  PhysicalRead(0xF807A, buf, 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  PhysicalRead(0x413, buf, 2);
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[1], 0x02);
  // Memory is little-endian, so the bytes 24 50 4D 42 read as 0x424D5024.
  EXPECT_EQ(MmioRead32(0xF8000), 0x424D5024u);  // the same RAM through a plain memory access
  PhysicalRead(0xFFFF8, buf, 8);               // the last bytes of the BIOS region
  // Bytes that were never loaded read as zero inside a region, in contrast to the all ones read
  // outside one.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(EventsIn(p, "device").empty());
}

TEST(PhysicalMemory, BytesOutsideTheModelledRegionsReadAllOnesAndAreNoted) {
  Platform p;
  p.Add<PhysicalMemory>();
  uint8_t buf[4];
  PhysicalRead(0x9FFFE, buf, 4);  // the end of low memory and the start of the VGA window
  // The read is divided at 0xA0000: two zero bytes from low memory, then two bytes of 0xFF from
  // beyond it.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
  PhysicalRead(0x100000, buf, 4);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(4, 0xFF));
  auto notes = EventsIn(p, "device");
  ASSERT_EQ(notes.size(), 2u);
  // The note covers just the part outside the regions, two bytes and not the four requested. Each
  // of the two reads left one note.
  EXPECT_NE(notes[0]->text.find("0x2 bytes from 0xA0000 are not modelled memory"), std::string::npos)
      << notes[0]->text;
  EXPECT_TRUE(p.Defects().empty());
}

TEST(PhysicalMemory, WritesToAProtectedRangeAreDroppedAndReported) {
  Platform p;
  PhysicalMemory &mem = p.Add<PhysicalMemory>();
  // Covers 0x85 bytes, 0xF8000 to 0xF8084, so the byte written at 0xF807A lies inside.
  mem.SetWriteProtected(0xF8000, 0x85, true);
  MmioWrite8(0xF807A, 0x01);
  EXPECT_EQ(mem.Peek(0xF807A, 1)[0], 0x00);
  ASSERT_EQ(p.Defects().size(), 1u);

  mem.SetWriteProtected(0xF8000, 0x85, false);
  MmioWrite8(0xF807A, 0x01);
  MmioWrite32(0xF807B, 0x12345678);
  // The 32-bit write stores its lowest byte first, so 0x12345678 follows the 0x01 as 78 56 34 12.
  EXPECT_EQ(mem.Peek(0xF807A, 5), (std::vector<uint8_t>{0x01, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(p.Defects().size(), 1u);

  // Protection of part of a range leaves the rest as it was.
  mem.SetWriteProtected(0xF8000, 0x85, true);
  // Lifts the protection of 0xF8000 to 0xF800F. The checks sit on both edges of what remains,
  // 0xF8010 to 0xF8084.
  mem.SetWriteProtected(0xF8000, 0x10, false);
  EXPECT_FALSE(mem.IsWriteProtected(0xF800F));
  EXPECT_TRUE(mem.IsWriteProtected(0xF8010));
  EXPECT_TRUE(mem.IsWriteProtected(0xF8084));
  EXPECT_FALSE(mem.IsWriteProtected(0xF8085));
}

TEST(PhysicalMemory, HostSideAccessOutsideTheRegionsIsAMistake) {
  Platform p;
  PhysicalMemory &mem = p.Add<PhysicalMemory>();
  // The second byte would fall on 0x100000, past the end of the BIOS region. Host code gets an
  // exception here, where a firmware read gets all ones and a note.
  EXPECT_THROW(mem.Load(0xFFFFF, {1, 2}), std::out_of_range);
  EXPECT_THROW(mem.Peek(0xA0000, 1), std::out_of_range);
  EXPECT_THROW(mem.AddRegion("overlap", 0xF8000, 0x1000), std::logic_error);
  // The last argument fills the new region, so its final byte reads 0xCC without being loaded.
  mem.AddRegion("extended", 0x100000, 0x1000, 0xCC);
  EXPECT_EQ(mem.Peek(0x100FFF, 1)[0], 0xCC);
  // Bytes in two adjacent regions are one range to every access.
  mem.AddRegion("adjacent", 0xA0000, 0x10, 0x77);
  EXPECT_EQ(mem.Peek(0x9FFFF, 2), (std::vector<uint8_t>{0x00, 0x77}));
  // Writes 1 and 2 to the end of low memory and 3 to the first byte of the new region. The fourth
  // byte read back below is still the fill value 0x77.
  mem.Load(0x9FFFE, {1, 2, 3});
  uint8_t buf[4];
  EXPECT_TRUE(mem.Read(0x9FFFE, buf, 4));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 0x77}));
}

}  // namespace
}  // namespace hostsim
