/*
 * Checks two driver helpers through recording substitutes: CMOS writes are seen as port accesses,
 * and the interactive section as calls on an installed protocol. The port test registers its own
 * handler and needs no firmware, while the section tests run on the SupportTest fixture, whose
 * firmware_ installs the protocol and counts lookups. Both recorders keep calls in order, since
 * order is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "platform/amt/driver_guid.h"
#include "platform/hardware_io.h"
#include "platform/protocols/interactive_section.h"
#include "tests/support/support_fixture.h"
#include "support/cmos.h"
#include "support/interactive_section.h"

namespace {

struct PortWrite {
  UINT16 port;
  UINT8 width;
  UINT32 value;
  bool operator==(const PortWrite &o) const { return port == o.port && width == o.width && value == o.value; }
};

class PortRecorder {
 public:
  PortRecorder() {
    // The lambda captures nothing and finds its recorder again through the context argument, so
    // Context must hold this object's address before the handler is registered.
    handler_.PortWrite = [](VOID *context, UINT16 port, UINT8 width, UINT32 value) {
      static_cast<PortRecorder *>(context)->writes.push_back({port, width, value});
    };
    handler_.Context = this;
    HardwareRegister(&handler_);
  }
  ~PortRecorder() { HardwareRegister(nullptr); }
  std::vector<PortWrite> writes;

 private:
  HardwareHandler handler_{};
};

TEST(CmosWrite, WritesIndexThenValueToTheSecondBank) {
  PortRecorder ports;
  CmosWrite(0x6B, 0x5A);
  // The order matters: port 0x72 selects the cell and port 0x73 then carries its value, each as a
  // one-byte access.
  EXPECT_EQ(ports.writes, (std::vector<PortWrite>{{0x72, 1, 0x6B}, {0x73, 1, 0x5A}}));
}

// The platform side of the interactive-section pair: records each call and
// the caller identity it was given.
struct SectionRecorder {
  // Static because Begin and End get only the caller's GUID and no context pointer. The list
  // therefore outlives a test, and the constructor empties it.
  static inline std::vector<std::pair<char, EFI_GUID>> calls;
  static EFI_STATUS EFIAPI Begin(const EFI_GUID *caller) {
    calls.push_back({'B', *caller});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI End(const EFI_GUID *caller) {
    calls.push_back({'E', *caller});
    return EFI_UNSUPPORTED;  // the driver does not act on the result
  }
  INTERACTIVE_SECTION_PROTOCOL protocol{&Begin, &End};
  SectionRecorder() { calls.clear(); }
};

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using InteractiveSectionTest = SupportTest;

TEST_F(InteractiveSectionTest, CallsBeginThenEndWithTheDriverGuid) {
  SectionRecorder platform;
  firmware_.Install(gInteractiveSectionProtocolGuid, &platform.protocol);
  BeginInteractiveSection();
  EndInteractiveSection();
  ASSERT_EQ(SectionRecorder::calls.size(), 2u);
  EXPECT_EQ(SectionRecorder::calls[0].first, 'B');
  EXPECT_EQ(SectionRecorder::calls[1].first, 'E');
  const EFI_GUID driver = EFI_GUID_INIT(0xD77C900D, 0xA1C7, 0x41C5, 0xB9, 0x89, 0x0C, 0x3D, 0x37, 0xFC, 0xA4, 0x32);
  EXPECT_TRUE(SameGuid(SectionRecorder::calls[0].second, driver));
  EXPECT_TRUE(SameGuid(SectionRecorder::calls[1].second, driver));
}

TEST_F(InteractiveSectionTest, LocatesTheProtocolOnlyOnce) {
  SectionRecorder platform;
  firmware_.Install(gInteractiveSectionProtocolGuid, &platform.protocol);
  for (int i = 0; i < 3; ++i) {
    BeginInteractiveSection();
    EndInteractiveSection();
  }
  // Three rounds make six protocol calls but one lookup, so Begin and End share the pointer found
  // first.
  EXPECT_EQ(firmware_.LocateCalls(), 1u);
  EXPECT_EQ(SectionRecorder::calls.size(), 6u);
}

TEST_F(InteractiveSectionTest, DoesNothingWithoutTheProtocolAndFindsItWhenItArrives) {
  SectionRecorder platform;
  BeginInteractiveSection();
  EndInteractiveSection();
  EXPECT_TRUE(SectionRecorder::calls.empty());
  firmware_.Install(gInteractiveSectionProtocolGuid, &platform.protocol);
  BeginInteractiveSection();
  // A failed lookup must not be remembered as final. Only Begin runs after the install, hence one
  // call.
  EXPECT_EQ(SectionRecorder::calls.size(), 1u);
}

}  // namespace
