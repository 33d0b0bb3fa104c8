// The base of every fixture that runs on a host platform: what the tests
// read from the platform (its defects, its trace lines, the protocol
// database), whichever way the fixture made it. PlatformTest is the bare
// platform (pool, events, protocol database, system table) without the
// driver's image, for the tests of the platform's own models and of the
// driver's support code; HostTest (tests/common/host_fixture.h) builds a
// whole platform from a PlatformBuilder.
#ifndef AMTBOOT_TESTS_COMMON_PLATFORM_FIXTURE_H
#define AMTBOOT_TESTS_COMMON_PLATFORM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostsim/core/driver_state_reset.h"
#include "hostsim/core/events.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "tests/common/bytes.h"

namespace host_test {

// How many defects of `kind` the platform recorded.
inline size_t DefectCount(const hostsim::Platform &platform, hostsim::DefectKind kind) {
  size_t n = 0;
  for (const auto &d : platform.Defects()) n += d.kind == kind;
  return n;
}

// GUIDs of the tests' own protocols.
inline constexpr EFI_GUID kGuidA = EFI_GUID_INIT(0x11111111, 0x1111, 0x1111, 0x11, 0x11, 0, 0, 0, 0, 0, 1);
inline constexpr EFI_GUID kGuidB = EFI_GUID_INIT(0x22222222, 0x2222, 0x2222, 0x22, 0x22, 0, 0, 0, 0, 0, 2);
inline constexpr EFI_GUID kGuidC = EFI_GUID_INIT(0x33333333, 0x3333, 0x3333, 0x33, 0x33, 0, 0, 0, 0, 0, 3);

class PlatformFixture : public ::testing::Test {
 protected:
  virtual hostsim::Platform &P() = 0;

  hostsim::ProtocolDb &Db() { return P().Get<hostsim::ProtocolDb>(); }
  size_t LiveBlocks() { return P().Get<hostsim::Pool>().Stats().live_blocks; }
  size_t DefectCount(hostsim::DefectKind kind) { return host_test::DefectCount(P(), kind); }

  // A new handle carrying `interface` under `guid`.
  EFI_HANDLE InstallNew(const EFI_GUID &guid, void *interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(Db().Install(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }

  // Fails the test on every defect the platform recorded that it does not
  // expect.
  void FailOnDefects(const std::vector<hostsim::Defect> &defects) {
    for (const hostsim::Defect &defect : defects) {
      if (ExpectedDefect(defect)) continue;
      ADD_FAILURE() << "platform defect: " << hostsim::DefectKindName(defect.kind) << ": " << defect.message;
    }
  }
  virtual bool ExpectedDefect(const hostsim::Defect &) { return false; }

  // Trace lines containing `text` (of `category` when given).
  size_t TraceCount(const std::string &category, const std::string &text) {
    size_t n = 0;
    for (const auto &e : P().GetTrace().Events())
      n += e.category == category && e.text.find(text) != std::string::npos;
    return n;
  }
  size_t TraceCount(const std::string &text) {
    size_t n = 0;
    for (const auto &e : P().GetTrace().Events()) n += e.text.find(text) != std::string::npos;
    return n;
  }
  bool TraceHas(const std::string &text) { return TraceIndex(text) != std::string::npos; }
  // The index of the first trace line containing `text` at or after `from`;
  // npos when there is none.
  size_t TraceIndex(const std::string &text, size_t from = 0) {
    const auto &events = P().GetTrace().Events();
    for (size_t i = from; i < events.size(); ++i)
      if (events[i].text.find(text) != std::string::npos) return i;
    return std::string::npos;
  }
  // Trace lines of a category, in order.
  std::vector<std::string> TraceLines(const std::string &category) {
    std::vector<std::string> out;
    for (const hostsim::TraceEvent &e : P().GetTrace().Events())
      if (e.category == category) out.push_back(e.text);
    return out;
  }
  // The whole trace, a line an event, for failure messages.
  std::string TraceText() {
    std::string out;
    for (const auto &e : P().GetTrace().Events()) out += e.category + ": " + e.text + "\n";
    return out;
  }
};

class PlatformTest : public PlatformFixture {
 protected:
  hostsim::Platform &P() override { return platform; }

  // Declared first: the driver's globals are at their load-time values
  // before the platform is made.
  struct DriverStateReset {
    DriverStateReset() { hostsim::RestoreDriverState(); }
  } driver_state_reset_;
  hostsim::Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  hostsim::Pool &pool = platform.Get<hostsim::Pool>();
  hostsim::Events &events = platform.Get<hostsim::Events>();
  hostsim::ProtocolDb &db = platform.Get<hostsim::ProtocolDb>();
};

}  // namespace host_test

#endif
